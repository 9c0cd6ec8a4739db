// A peer that does not follow the protocol: raw frames against a listening connection, and a slow
// peer whose replies come after the requester gave up.
#include "DialogAnswers.h"
#include "RemoteTestSupport.h"
#include "framework/Seams.h"

#include <QSignalSpy>
#include <QTimer>

#include <deque>

using namespace RemoteTest;

namespace {

// A raw client of a listening host connection.
struct RawClient {
    QTcpSocket socket;
    FrameCodec codec;
    std::vector<std::pair<int32_t, std::string>> received;

    explicit RawClient(int32_t port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
            const QByteArray bytes = socket.readAll();
            codec.Append(std::string_view(bytes.constData(), size_t(bytes.size())));
            int32_t id = 0;
            std::string payload;
            while (codec.Next(id, payload) == FrameCodec::Cut::Complete)
                received.emplace_back(id, payload);
        });
        socket.connectToHost("127.0.0.1", quint16(port));
        PumpUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; });
    }
    void Send(const std::string& bytes)
    {
        socket.write(bytes.data(), qint64(bytes.size()));
        socket.flush();
    }
    bool Closed() { return PumpUntil([this] { return socket.state() == QAbstractSocket::UnconnectedState; }); }
};

std::string Head(int32_t length, int32_t id)
{
    return FrameCodec::Write(id, "").replace(0, 4, std::string{char(uint32_t(length) >> 24), char(uint32_t(length) >> 16),
                                                                  char(uint32_t(length) >> 8), char(length)});
}

} // namespace

TEST(HostilePeer, AnswersNothingBeforeConsentAndSurvivesDamagedFrames)
{
    std::vector<Seams::DialogRequest> shown;
    std::deque<Seams::DialogAnswer::Button> answers;
    TestSupport::AnswerDialogsFrom(shown, answers);
    auto disks = std::make_shared<FakeHost>();
    auto disk = FakeDisk::Make(512, 16, "/dev/sda");
    disks->disks = {disk};
    RemoteConnection host(disks);
    const int32_t port = FreePort();
    ASSERT_TRUE(host.Start(false, "", port, QHostAddress::LocalHost));

    {
        RawClient peer(port);
        ASSERT_TRUE(host.IsConnected());
        peer.Send(FrameCodec::Write(RemoteConnection::MsgDiskListRequest, "") +
                  FrameCodec::Write(RemoteConnection::MsgDiskRequest, "/dev/sda\rdiskinf2") +
                  FrameCodec::Write(RemoteConnection::MsgDiskRequest, "/dev/sda\rreaddata\r0\r512") +
                  FrameCodec::Write(RemoteConnection::MsgDiskRequest, "/dev/sda\rphblkcnt"));
        ASSERT_TRUE(PumpUntil([&] { return peer.received.size() == 4; }));
        EXPECT_EQ(peer.received, (std::vector<std::pair<int32_t, std::string>>{
                                     {202, ""}, {302, ""}, {302, ""}, {302, ""}}));
        EXPECT_TRUE(shown.empty());
        EXPECT_TRUE(disk->calls.empty());

        // An oversized frame ends the connection; what follows it is never served.
        peer.Send(Head(FrameCodec::kMaxPayload + 9, RemoteConnection::MsgDiskRequest) +
                  FrameCodec::Write(RemoteConnection::MsgDiskListRequest, ""));
        EXPECT_TRUE(peer.Closed());
        EXPECT_EQ(peer.received.size(), 4u);
    }
    ASSERT_TRUE(PumpUntil([&] { return host.IsIdle(); }));

    // Started again, the host serves a well-behaved peer, and a negative length ends that one too.
    ASSERT_TRUE(host.Start(false, "", port, QHostAddress::LocalHost));
    RawClient again(port);
    ASSERT_TRUE(PumpUntil([&] { return host.IsConnected(); }));
    again.Send(FrameCodec::Write(RemoteConnection::MsgAskDiskListPermission, "?") +
               FrameCodec::Write(RemoteConnection::MsgDiskListRequest, ""));
    ASSERT_TRUE(PumpUntil([&] { return again.received.size() == 2; }));
    EXPECT_EQ(again.received[0], std::make_pair(203, std::string("yes")));
    EXPECT_EQ(again.received[1], std::make_pair(202, std::string("sda\t/dev/sda\t1")));
    again.Send(Head(-100, 301));
    EXPECT_TRUE(again.Closed());
}

TEST(HostilePeer, UnknownMessagesAreNotedOncePerConnection)
{
    std::vector<Seams::DialogRequest> shown;
    std::deque<Seams::DialogAnswer::Button> answers;
    TestSupport::AnswerDialogsFrom(shown, answers);
    ScriptedPeer peer;
    peer.script = [](int32_t id, const std::string&) -> std::optional<std::pair<int32_t, std::string>> {
        if (id == RemoteConnection::MsgGoodbye)
            return std::make_pair(102, std::string("ack"));
        return std::nullopt;
    };
    auto client = peer.ConnectClient();
    ASSERT_TRUE(client->IsConnected());
    peer.Send(999, "");
    peer.Send(-1, "x");
    peer.Send(999, "");
    Pump(200);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "unknown cmd received: 999");
    EXPECT_TRUE(client->IsConnected());
    client->Stop();
}

TEST(HostilePeer, SlowRepliesNeverAnswerALaterRequest)
{
    // The peer answers in order, but its answer to the first request comes after 1.5 seconds; when
    // a second request arrives before that, its answer follows the late one.
    ScriptedPeer peer;
    int requests = 0;
    int64_t lateAnswerAt = 0;
    QElapsedTimer clock;
    clock.start();
    peer.script = [&](int32_t id, const std::string&) -> std::optional<std::pair<int32_t, std::string>> {
        if (id == RemoteConnection::MsgGoodbye)
            return std::make_pair(102, std::string("ack"));
        if (id != RemoteConnection::MsgDiskRequest)
            return std::nullopt;
        const std::string answer = "fresh " + std::to_string(++requests);
        if (requests == 1) {
            lateAnswerAt = clock.elapsed() + 1500;
            QTimer::singleShot(1500, [&] { peer.Send(302, "stale"); });
            return std::nullopt;
        }
        if (clock.elapsed() < lateAnswerAt) {
            QTimer::singleShot(int(lateAnswerAt - clock.elapsed() + 100), [&peer, answer] { peer.Send(302, answer); });
            return std::nullopt;
        }
        return std::make_pair(302, answer);
    };
    auto client = peer.ConnectClient();
    auto disk = std::make_shared<RemoteDisk>("d", "/dev/d", true, client);

    EXPECT_EQ(client->SendRequest(*disk, 1, "phblkcnt"), "");
    Pump(700); // the late answer arrives while nobody waits
    EXPECT_EQ(client->SendRequest(*disk, 5, "phblkcnt"), "fresh 2");

    requests = 0;
    EXPECT_EQ(client->SendRequest(*disk, 1, "phblkcnt"), "");
    EXPECT_EQ(client->SendRequest(*disk, 5, "phblkcnt"), "fresh 2") << "the late answer came during this wait";
    EXPECT_EQ(client->SendRequest(*disk, 5, "phblkcnt"), "fresh 3");
    client->Stop();
}
