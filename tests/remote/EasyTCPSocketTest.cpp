// The message socket over a real TCP connection on 127.0.0.1, against a peer that writes raw bytes.
#include "RemoteTestSupport.h"
#include "TestSupport.h"
#include "framework/Thread.h"
#include "remote/EasyTCPSocket.h"

#include <QSignalSpy>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <filesystem>
#include <unistd.h>

using namespace RemoteTest;

namespace {

using Message = std::pair<int32_t, std::string>;

struct Connected {
    ScriptedPeer peer;
    EasyTCPSocket socket;
    std::vector<Message> delivered;
    std::vector<int32_t> errors;

    Connected()
    {
        QObject::connect(&socket, &EasyTCPSocket::ReceivedMessage,
                         [this](int32_t id, const std::string& payload) { delivered.emplace_back(id, payload); });
        QObject::connect(&socket, &EasyTCPSocket::Error, [this](int32_t code) { errors.push_back(code); });
        socket.Connect("127.0.0.1", peer.Port());
        PumpUntil([this] { return socket.IsConnected() && peer.Connected(); });
    }
};

// The descriptor of this process's connection to that port on 127.0.0.1; -1 when there is none.
int ConnectionTo(int32_t port)
{
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
            return fd;
    }
    return -1;
}

// How many received bytes the system gathers before it wakes the reader of the descriptor.
int LowWater(int fd)
{
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, &size) == 0 ? value : -1;
}

} // namespace

TEST(EasyTCPSocket, DeliversReceivedMessagesInOrder)
{
    Connected c;
    ASSERT_TRUE(c.socket.IsConnected());
    c.peer.SendRaw(FrameCodec::Write(204, "a") + FrameCodec::Write(205, "") + FrameCodec::Write(302, "late"));
    ASSERT_TRUE(PumpUntil([&] { return c.delivered.size() == 3; }));
    EXPECT_EQ(c.delivered, (std::vector<Message>{{204, "a"}, {205, ""}, {302, "late"}}));
}

TEST(EasyTCPSocket, WaitTakesItsIdAndKeepsTheOthersForAfterwards)
{
    Connected c;
    c.peer.script = [&](int32_t id, const std::string&) -> std::optional<Message> {
        if (id == 301)
            c.peer.SendRaw(FrameCodec::Write(204, "disk\r0\r512") + FrameCodec::Write(205, "disk") +
                           FrameCodec::Write(302, "reply") + FrameCodec::Write(201, ""));
        return std::nullopt;
    };
    c.socket.SendMessage(301, "disk\rphblkcnt");
    EXPECT_EQ(c.socket.WaitForMessage(302, 5), "reply");
    EXPECT_TRUE(c.delivered.empty()) << "nothing is raised during a wait";
    ASSERT_TRUE(PumpUntil([&] { return c.delivered.size() == 3; }));
    EXPECT_EQ(c.delivered, (std::vector<Message>{{204, "disk\r0\r512"}, {205, "disk"}, {201, ""}}));
}

// A wait started on the main context inside another's (an event handled while the first waits) keeps
// to its own answer, and the first one gets its own, whichever comes first: the inner one does not
// take the socket's wait over while the outer one has yet to return.
TEST(EasyTCPSocket, AWaitInsideAnotherOnTheMainContextLeavesItItsAnswer)
{
    Connected c;
    std::optional<std::string> inner;
    QTimer::singleShot(50, [&] {
        c.peer.Send(1001, "outer's");
        QTimer::singleShot(300, [&] { c.peer.Send(1002, "inner's"); });
        inner = c.socket.WaitFor(1002, 10);
    });
    EXPECT_EQ(c.socket.WaitFor(1001, 10), "outer's");
    EXPECT_EQ(inner, "inner's");
    EXPECT_TRUE(c.delivered.empty());
}

TEST(EasyTCPSocket, LateRepliesAreNeverTakenForTheNextWait)
{
    Connected c;
    EXPECT_EQ(c.socket.WaitFor(302, 1), std::nullopt) << "the peer does not answer in time";
    c.socket.ExpectLateReply(302);
    c.socket.ExpectLateReply(302);
    // The first late request had an interim reply; both late answers then arrive before the fresh one.
    c.peer.SendRaw(FrameCodec::Write(302, "WAIT") + FrameCodec::Write(302, "stale 1") + FrameCodec::Write(302, "") +
                   FrameCodec::Write(302, "fresh"));
    EXPECT_EQ(c.socket.WaitForMessage(302, 5), "fresh");
    Pump(50);
    EXPECT_TRUE(c.delivered.empty());
}

TEST(EasyTCPSocket, EmptyPayloadIsAwaitedAndTimeOutIsNot)
{
    Connected c;
    c.peer.Send(202, "");
    EXPECT_EQ(c.socket.WaitFor(202, 5), std::optional<std::string>(""));
    EXPECT_EQ(c.socket.WaitFor(202, 1), std::nullopt);
}

TEST(EasyTCPSocket, DamagedLengthClosesTheConnection)
{
    for (int32_t length : {0, -1, 7, FrameCodec::kMaxPayload + 9}) {
        Connected c;
        std::string head(8, '\0');
        for (int i = 0; i < 4; ++i)
            head[size_t(i)] = char(uint32_t(length) >> (24 - 8 * i));
        c.peer.SendRaw(head + FrameCodec::Write(204, "never raised"));
        ASSERT_TRUE(PumpUntil([&] { return !c.socket.IsConnected(); })) << length;
        Pump(20);
        EXPECT_TRUE(c.delivered.empty()) << length;
        EXPECT_EQ(c.errors, std::vector<int32_t>{EasyTCPSocket::LostConnection}) << length;
    }
}

TEST(EasyTCPSocket, WaitEndsAtOnceWithoutConnectionAndWhenThePeerLeaves)
{
    EasyTCPSocket idle;
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(idle.WaitForMessage(302, 10), "");
    EXPECT_LT(timer.elapsed(), 1000);

    Connected c;
    QTimer::singleShot(100, [&] { c.peer.socket->abort(); });
    timer.restart();
    EXPECT_EQ(c.socket.WaitFor(302, 20), std::nullopt);
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_EQ(c.errors, std::vector<int32_t>{EasyTCPSocket::LostConnection});
}

TEST(EasyTCPSocket, ListeningAcceptsOneConnectionAndStops)
{
    EasyTCPSocket listener;
    const int32_t port = FreePort();
    listener.Listen(port, QHostAddress::LocalHost);
    ASSERT_EQ(listener.LastErrorCode(), 0);
    QTcpSocket first, second;
    first.connectToHost("127.0.0.1", quint16(port));
    ASSERT_TRUE(PumpUntil([&] { return listener.IsConnected(); }));
    EXPECT_FALSE(listener.IsListening());
    EXPECT_EQ(listener.RemoteAddress(), "127.0.0.1");
    second.connectToHost("127.0.0.1", quint16(port));
    EXPECT_TRUE(PumpUntil([&] { return second.state() == QAbstractSocket::UnconnectedState; }))
        << "nobody listens while the connection lasts";

    EasyTCPSocket other;
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    other.Listen(holder.serverPort(), QHostAddress::LocalHost);
    EXPECT_EQ(other.LastErrorCode(), EasyTCPSocket::AddressInUse);
}

TEST(EasyTCPSocket, ANewConnectionStartsWithEmptyBuffers)
{
    ScriptedPeer first;
    EasyTCPSocket socket;
    std::vector<Message> delivered;
    QObject::connect(&socket, &EasyTCPSocket::ReceivedMessage,
                     [&](int32_t id, const std::string& payload) { delivered.emplace_back(id, payload); });
    socket.Connect("127.0.0.1", first.Port());
    ASSERT_TRUE(PumpUntil([&] { return socket.IsConnected() && first.Connected(); }));
    first.SendRaw(FrameCodec::Write(204, "x").substr(0, 6)); // half a frame, then the peer goes
    Pump(50);
    first.socket->abort();
    ASSERT_TRUE(PumpUntil([&] { return !socket.IsConnected(); }));

    ScriptedPeer second;
    socket.Connect("127.0.0.1", second.Port());
    ASSERT_TRUE(PumpUntil([&] { return socket.IsConnected() && second.Connected(); }));
    second.Send(205, "whole");
    ASSERT_TRUE(PumpUntil([&] { return !delivered.empty(); }));
    EXPECT_EQ(delivered, (std::vector<Message>{{205, "whole"}}));
}

TEST(EasyTCPSocket, InterimReplyIsNotTheAnswer)
{
    Connected c;
    // "wait" and the answer in one read, then "WAIT" and an answer that comes later.
    c.peer.SendRaw(FrameCodec::Write(302, "wait") + FrameCodec::Write(302, "write enabled"));
    EXPECT_EQ(c.socket.WaitForMessage(302, 5), "write enabled");
    c.peer.Send(302, "WAIT");
    QTimer::singleShot(300, [&] { c.peer.Send(302, ""); });
    EXPECT_EQ(c.socket.WaitFor(302, 5), std::optional<std::string>(""));
    Pump(20);
    EXPECT_TRUE(c.delivered.empty());
}

TEST(EasyTCPSocket, AWaitOnAFiberSleepsUntilItsAnswerComes)
{
    Connected c;
    std::optional<std::string> answer;
    bool done = false;
    Thread waiter([&] {
        answer = c.socket.WaitFor(302, 20);
        done = true;
    });
    waiter.Run();
    // While no answer comes the waiting fiber sleeps: the event loop waits for the socket instead
    // of running rounds of fibers.
    int sleeping = 0, samples = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 300) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ++samples;
        sleeping += waiter.GetState() == Thread::State::Sleeping;
    }
    EXPECT_FALSE(done);
    EXPECT_GT(sleeping, samples / 2) << "the waiting fiber stayed runnable (" << sleeping << " of " << samples << ")";
    c.peer.Send(302, "reply");
    ASSERT_TRUE(PumpUntil([&] { return done; }));
    EXPECT_EQ(answer, std::optional<std::string>("reply"));
    // The peer leaving ends a wait on a fiber too.
    done = false;
    waiter.Run();
    Pump(50);
    c.peer.socket->abort();
    ASSERT_TRUE(PumpUntil([&] { return done; }));
    EXPECT_EQ(answer, std::nullopt);
}

TEST(EasyTCPSocket, LargeMessagesAndTheOnesAfterThemArriveWholeAndInOrder)
{
    // Large enough that the system takes only part of the first at once: the rest and the
    // messages after it queue behind it.
    Connected c;
    std::string large(size_t(8) << 20, '\0');
    for (size_t i = 0; i < large.size(); i += 4093)
        large[i] = char(i / 4093);
    c.socket.SendMessage(210, large);
    c.socket.SendMessage(211, "small");
    c.socket.SendMessage(212, large.substr(0, 1 << 20));
    ASSERT_TRUE(PumpUntil([&] { return c.peer.received.size() == 3; }, 60000)) << c.peer.received.size();
    ASSERT_EQ(c.peer.received[0].first, 210);
    EXPECT_TRUE(c.peer.received[0].second == large);
    EXPECT_EQ(c.peer.received[1], (Message{211, "small"}));
    ASSERT_EQ(c.peer.received[2].first, 212);
    EXPECT_TRUE(c.peer.received[2].second == large.substr(0, 1 << 20));
}

// The system gathers the rest of a frame under way before it wakes this side, up to kWakeBytes at a
// time: a large reply costs one wake-up, not one for every few packets. Once the frame is in, any
// byte wakes this side again, so that a small message behind it is not held back.
TEST(EasyTCPSocket, TheSystemGathersTheRestOfAFrameBeforeItWakesThisSide)
{
    Connected c;
    const int fd = ConnectionTo(c.peer.Port());
    ASSERT_GE(fd, 0);
    struct Case {
        const char* name;
        size_t payload;
        int gathered; // after the first 1000 bytes of the frame
    };
    const int wakeBytes = int(EasyTCPSocket::kWakeBytes);
    for (const Case& k : {Case{"under the cap", 300000, 300008 - 1000}, Case{"over the cap", 3 << 20, wakeBytes}}) {
        const std::string payload(k.payload, 'p');
        const std::string frame = FrameCodec::Write(204, payload);
        c.delivered.clear();
        c.peer.SendRaw(frame.substr(0, 1000));
        ASSERT_TRUE(PumpUntil([&] { return LowWater(fd) == k.gathered; })) << k.name << ": " << LowWater(fd);
        c.peer.SendRaw(frame.substr(1000) + FrameCodec::Write(205, "small"));
        ASSERT_TRUE(PumpUntil([&] { return c.delivered.size() == 2; })) << k.name;
        EXPECT_TRUE(c.delivered[0] == (Message{204, payload})) << k.name;
        EXPECT_EQ(c.delivered[1], (Message{205, "small"})) << k.name;
        EXPECT_EQ(LowWater(fd), 1) << k.name;
    }
}

TEST(EasyTCPSocket, AReadersNextReplyWaitsInTheSystemForItsNextWaitButNotForever)
{
    // Two read replies of 1 MiB, as a reader's reads ahead bring them, and a notice behind them.
    const std::string text1 = "ok-rd\r0\r", text2 = "ok-rd\r1048576\r";
    std::string data1(size_t(1) << 20, '\0'), data2(size_t(1) << 20, '\0');
    for (size_t i = 0; i < data1.size(); i += 4093) {
        data1[i] = char(i / 4093);
        data2[i] = char(i / 4093 + 1);
    }
    std::string room1(data1.size(), '-'), room2(data2.size(), '-');
    for (int pauseMs : {60000, 20}) {
        SCOPED_TRACE(pauseMs);
        Connected c;
        c.socket.SetReaderPause(pauseMs);
        c.socket.KeepQueued(302); // the replies belong to reads ahead
        c.peer.SendRaw(FrameCodec::Write(302, text1 + data1) + FrameCodec::Write(302, text2 + data2) +
                       FrameCodec::Write(204, "notice"));
        EasyTCPSocket::Landing first{text1, room1};
        EXPECT_EQ(c.socket.TakeOrWaitFor(302, 10, {}, &first), text1);
        ASSERT_TRUE(first.landed);
        EXPECT_TRUE(room1 == data1);
        EasyTCPSocket::Landing second{text2, room2};
        if (pauseMs > 1000) {
            // The event loop runs between the reads: the next reply stays where it is, and the
            // notice behind it too.
            Pump(200);
            EXPECT_TRUE(c.delivered.empty());
            EXPECT_EQ(c.socket.TakeOrWaitFor(302, 10, {}, &second), text2);
            EXPECT_TRUE(second.landed) << "the next reply was received before its reader asked for it";
            EXPECT_TRUE(room2 == data2);
            ASSERT_TRUE(PumpUntil([&] { return !c.delivered.empty(); }));
        } else {
            // A reader that does not come back: the reply is received as any message, and the
            // notice behind it is raised.
            ASSERT_TRUE(PumpUntil([&] { return !c.delivered.empty(); })) << "the notice is held back for good";
            EXPECT_EQ(c.socket.TakeOrWaitFor(302, 10, {}, &second), text2 + data2);
            EXPECT_FALSE(second.landed);
        }
        EXPECT_EQ(c.delivered, (std::vector<Message>{{204, "notice"}}));
    }
}
