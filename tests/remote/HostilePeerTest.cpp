// A peer that does not follow the protocol: raw frames against a listening connection, a peer that
// floods the host from a thread of its own, and a slow peer whose replies come after the requester
// gave up.
#include "DialogAnswers.h"
#include "RemoteTestSupport.h"
#include "TestSupport.h"
#include "core/Globals.h"
#include "framework/Seams.h"
#include "LoopDevice.h"
#include "journal/JournalFile.h"
#include "journal/JournalIterator.h"
#include "localdisk/LocalDevice.h"
#include "localdisk/LocalFile.h"
#include "remote/DiskCommandServer.h"
#include "remote/EasyTCPSocket.h"

#include <QSignalSpy>
#include <QTimer>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <thread>

using namespace RemoteTest;

namespace {

// A raw client of a listening host connection.
struct RawClient {
    QTcpSocket socket;
    FrameCodec codec;
    std::vector<std::pair<int32_t, std::string>> received;

    explicit RawClient(int32_t port, const char* from = nullptr)
    {
        if (from)
            socket.bind(QHostAddress(QString(from)));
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

#ifdef DRAVIK_ASAN
// The sanitizer's allocator statistics (its runtime has them; not every compiler ships the header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes this process has allocated and not freed. Not the resident size: the sanitizer keeps
// freed memory in quarantine, and the allocators keep freed pages, both counted there.
int64_t LiveHeapBytes()
{
#ifdef DRAVIK_ASAN
    return int64_t(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = ::mallinfo2();
    return int64_t(info.uordblks + info.hblkhd);
#endif
}

constexpr int64_t MiB = 1024 * 1024;

// A peer on a thread of its own with a blocking socket: it sends its opening bytes, then the same
// bytes again and again until it has sent the limit, blocking whenever TCP holds it back. Its own
// memory stays what it is, whatever the host does.
class FloodingPeer {
public:
    FloodingPeer(int32_t port, std::string opening, std::string repeated, int64_t limit)
        : opening(std::move(opening)), repeated(std::move(repeated)), limit(limit)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    void Start()
    {
        worker = std::thread([this] {
            if (sendAll(opening))
                while (sent < limit && sendAll(repeated))
                    sent += int64_t(repeated.size());
            finished = true;
        });
    }
    ~FloodingPeer()
    {
        ::shutdown(fd, SHUT_RDWR);
        if (worker.joinable())
            worker.join();
        ::close(fd);
    }
    // True once the peer has sent all it meant to, or has been stuck in one send, with TCP holding it
    // back because the host takes nothing more, for a second: no host that still reads keeps a
    // peer on loopback waiting that long.
    bool HeldBackOrDone() const
    {
        return finished || (blocked && Now() - lastProgress >= std::chrono::nanoseconds(std::chrono::seconds(1)).count());
    }
    // The port of the peer's end, by which the host's end of the connection is found.
    int LocalPort() const
    {
        sockaddr_in own{};
        socklen_t length = sizeof own;
        return ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) == 0 ? ntohs(own.sin_port) : -1;
    }
    bool connected = false;
    std::atomic<int64_t> sent{0}; // of the repeated bytes, counted whole
    std::atomic<bool> finished{false};

private:
    static int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
    bool sendAll(const std::string& bytes)
    {
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                blocked = true;
                n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                blocked = false;
            }
            if (n <= 0)
                return false;
            lastProgress = Now();
            done += size_t(n);
        }
        return true;
    }

    int fd = -1;
    std::string opening, repeated;
    int64_t limit;
    std::atomic<bool> blocked{false};
    std::atomic<int64_t> lastProgress{Now()};
    std::thread worker;
};

// The host's end of a connection to 127.0.0.1:hostPort from peerPort, among this process's
// descriptors; -1 when there is none.
int HostEnd(int hostPort, int peerPort)
{
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in own{}, other{};
        socklen_t ownLength = sizeof own, otherLength = sizeof other;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &otherLength) != 0 || own.sin_family != AF_INET)
            continue;
        if (ntohs(own.sin_port) == hostPort && ntohs(other.sin_port) == peerPort) {
            found = fd;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// The bytes the program has taken from its end of the connection: those the system received
// there less those still waiting in it. What the peer counts as sent also holds what the
// system's buffers took, which grow as the system sees fit.
int64_t BytesTakenFrom(int hostEnd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    int waiting = 0;
    if (::getsockopt(hostEnd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || ::ioctl(hostEnd, SIOCINQ, &waiting) != 0)
        return -1;
    return int64_t(info.tcpi_bytes_received) - waiting;
}

// Runs the event loop as fast as it goes (as a dialog's would) until done holds, and returns the
// most heap memory seen allocated meanwhile; none when done does not come within two minutes, or,
// given the host's progress (a count that grows while it works), once that has not grown for
// kStalledTurns turns of the loop in a row, however long the host takes while it moves on. It
// returns early once the peak is above ceiling: a host that takes all will not stop.
constexpr int kStalledTurns = 3000; // turns of up to 10 ms each that find nothing to do
std::optional<int64_t> PeakWhilePumpingUntil(const std::function<bool()>& done,
                                             int64_t ceiling = std::numeric_limits<int64_t>::max(),
                                             const std::function<int64_t()>& progress = {})
{
    int64_t peak = LiveHeapBytes();
    QElapsedTimer timer;
    timer.start();
    int64_t lastProgress = progress ? progress() : 0;
    int stalled = 0;
    while (!done() && peak <= ceiling) {
        if (progress) {
            const int64_t now = progress();
            stalled = now == lastProgress ? stalled + 1 : 0;
            lastProgress = now;
            if (stalled > kStalledTurns)
                return std::nullopt;
        } else if (timer.elapsed() > 120000) {
            return std::nullopt;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        peak = std::max(peak, LiveHeapBytes());
    }
    return peak;
}

// A connection listening on 127.0.0.1 that serves one disk; its user's answers come from answers
// (the action button once they run out).
struct ListeningHost {
    explicit ListeningHost(std::shared_ptr<DiskAccessor> disk, int openingTimeLimitMs = RemoteConnection::kOpeningTimeLimitMs)
    {
        TestSupport::AnswerDialogsFrom(shown, answers);
        disks->disks = {std::move(disk)};
        connection.SetOpeningTimeLimit(openingTimeLimitMs);
        EXPECT_TRUE(connection.Start(false, "", port, QHostAddress::LocalHost));
    }

    std::vector<Seams::DialogRequest> shown;
    std::deque<Seams::DialogAnswer::Button> answers;
    std::shared_ptr<FakeHost> disks = std::make_shared<FakeHost>();
    RemoteConnection connection{disks};
    int32_t port = FreePort();
};

// Asks for the list (the host's user granting it) and waits for it: the answer and the list.
bool GrantedList(RawClient& peer)
{
    peer.Send(FrameCodec::Write(RemoteConnection::MsgAskDiskListPermission, "?") +
              FrameCodec::Write(RemoteConnection::MsgDiskListRequest, ""));
    return PumpUntil([&] { return peer.received.size() == 2; });
}

std::string Request(const std::string& disk, const std::string& command, const std::string& argument,
                    const std::string& data = {})
{
    return FrameCodec::Write(RemoteConnection::MsgDiskRequest,
                             disk + '\r' + command + '\r' + argument + (data.empty() ? "" : "\r" + data));
}

// A peer on threads of its own with a blocking socket: one sends the bytes given it, the test
// takes what has come back without waiting, so that nothing of the peer's runs on the host's thread.
class ThreadedPeer {
public:
    explicit ThreadedPeer(int32_t port, const char* from = "127.0.0.1")
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &own.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~ThreadedPeer()
    {
        Close();
        if (sender.joinable())
            sender.join();
        ::close(fd);
    }
    void Send(std::string bytes)
    {
        if (sender.joinable())
            sender.join();
        sent = false;
        sender = std::thread([this, bytes = std::move(bytes)] {
            for (size_t done = 0; done < bytes.size();) {
                const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += size_t(n);
            }
            sent = true;
        });
    }
    // The frames received so far; ended is set once the host has closed the connection.
    const std::vector<std::pair<int32_t, std::string>>& Received()
    {
        char bytes[65536];
        ssize_t n = 0;
        while ((n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT)) > 0)
            codec.Append(std::string_view(bytes, size_t(n)));
        ended = ended || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        int32_t id = 0;
        std::string payload;
        while (codec.Next(id, payload) == FrameCodec::Cut::Complete)
            frames.emplace_back(id, payload);
        return frames;
    }
    void Close() { ::shutdown(fd, SHUT_RDWR); }
    bool connected = false;
    bool ended = false;
    std::atomic<bool> sent{false};

private:
    int fd = -1;
    FrameCodec codec;
    std::vector<std::pair<int32_t, std::string>> frames;
    std::thread sender;
};

// What the host's thread spent while the event loop ran until done held: the most heap memory
// allocated meanwhile, and the processor time of its longest single turn, which a click on a menu
// made meanwhile would have waited for. reached is false when done did not come within two minutes.
struct HostCost {
    int64_t peakBytes = 0;
    int64_t peakResident = 0; // the process's resident size
    double longestTurnSeconds = 0;
    bool reached = false;
};

int64_t ResidentBytes()
{
    long pages = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm && std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    if (statm)
        std::fclose(statm);
    return int64_t(resident) * ::sysconf(_SC_PAGESIZE);
}

double ThreadSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

HostCost CostUntil(const std::function<bool()>& done)
{
    HostCost cost;
    cost.peakBytes = LiveHeapBytes();
    cost.peakResident = ResidentBytes();
    QElapsedTimer timer;
    timer.start();
    while (!(cost.reached = done()) && timer.elapsed() < 120000) {
        const double before = ThreadSeconds();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        cost.longestTurnSeconds = std::max(cost.longestTurnSeconds, ThreadSeconds() - before);
        cost.peakBytes = std::max(cost.peakBytes, LiveHeapBytes());
        cost.peakResident = std::max(cost.peakResident, ResidentBytes());
    }
    return cost;
}

} // namespace

// The disk ends at its image's last byte, also where that lies inside the last block: a request
// for a byte past it is refused before anything is read or written.
TEST(HostilePeer, NoRequestReachesPastTheEndOfTheSharedDisk)
{
    if (!TestSupport::HaveTool("mkfs.fat"))
        FAIL() << "mkfs.fat is not installed";
    TestSupport::TempDir dir;
    struct Image {
        const char* name;
        int64_t size; // 0: made by mkfs.fat
    } images[] = {{"a FAT volume", 0}, {"1000 bytes", 1000}, {"8 MiB and 300 bytes", (8 << 20) + 300}};
    for (const Image& im : images) {
        SCOPED_TRACE(im.name);
        const std::filesystem::path image = dir / "shared.img";
        std::filesystem::remove(image);
        if (im.size == 0)
            ASSERT_EQ(TestSupport::Run({"mkfs.fat", "-C", image.string(), "256"}), 0);
        else
            TestSupport::WriteFile(image, std::string(size_t(im.size), 'o'));
        const std::string original = TestSupport::ReadFile(image);
        const int64_t size = int64_t(original.size());
        ASSERT_EQ(size, im.size ? im.size : 256 * 1024);
        auto file = std::make_shared<LocalFile>(image, false, 512);
        ASSERT_TRUE(file->Open());
        ListeningHost host(file);

        // The peer, granted the list, reading and modifying, enables writing first.
        RawClient peer(host.port);
        const std::string name = file->LocalName();
        peer.Send(FrameCodec::Write(RemoteConnection::MsgAskDiskListPermission, "?") +
                  FrameCodec::Write(RemoteConnection::MsgDiskListRequest, "") + Request(name, "writ_ena", ""));
        ASSERT_TRUE(PumpUntil([&] { return peer.received.size() == 4; }));
        ASSERT_EQ(peer.received[3], std::make_pair(302, std::string("write enabled")));

        // The reply to the request: the change notices that the host sends beside it are no replies.
        const auto ask = [&](const std::string& request) {
            peer.received.clear();
            peer.Send(request);
            const auto reply = [&] {
                return std::find_if(peer.received.begin(), peer.received.end(),
                                    [](const auto& m) { return m.first == RemoteConnection::MsgDiskReply; });
            };
            EXPECT_TRUE(PumpUntil([&] { return reply() != peer.received.end(); }));
            return reply() == peer.received.end() ? std::string("(no reply)") : reply()->second;
        };
        const auto toldChanged = [&](const std::string& offset, const std::string& length) {
            const auto notice = std::make_pair(int32_t(RemoteConnection::MsgChunkChanged), name + '\r' + offset + '\r' + length);
            return std::find(peer.received.begin(), peer.received.end(), notice) != peer.received.end();
        };
        const std::string block(512, 'W');
        const std::string atSize = std::to_string(size);
        const std::string huge = std::to_string(INT64_MAX - 100);
        // The bytes from the image's end to the end of its last block where it ends inside one
        // (1000 to 1023 for 1000 bytes), else 24.
        const int64_t pastEnd = size % 512 ? 512 - size % 512 : 24;
        const std::pair<const char*, std::string> refused[] = {
            {"unjournaled write straddling the end", Request(name, "writNonJ", std::to_string(size - 256), block)},
            {"unjournaled write at exactly the size", Request(name, "writNonJ", atSize, block)},
            {"unjournaled byte at exactly the size", Request(name, "writNonJ", atSize, "x")},
            {"journaled write straddling the end", Request(name, "writedat", std::to_string(size - 1), "xy")},
            {"journaled write at exactly the size", Request(name, "writedat", atSize, block)},
            {"write whose end overflows", Request(name, "writNonJ", huge, block)},
            {"journaled write of the last block rounded up", Request(name, "writedat", std::to_string(size - 100),
                                                                     std::string(size_t(100 + pastEnd), 'R'))},
            {"unjournaled write ending 24 bytes past the end", Request(name, "writNonJ", std::to_string(size - 50),
                                                                       std::string(74, 'R'))},
            {"read straddling the end", Request(name, "readdata", std::to_string(size - 256), "512")},
            {"read at exactly the size", Request(name, "readdata", atSize, "1")},
            {"read of the rest of the last block", Request(name, "readdata", atSize, std::to_string(pastEnd))},
            {"read whose end overflows", Request(name, "readdata", huge, "512")},
            {"search beyond the end", Request(name, "fndincks",
                                              "ofs:0,case:0,reverse:0,chunkSize:512,atOfs:-1,maxTime:100,lowerBound:0,"
                                              "upperBound:" + std::to_string((size + 511) / 512 * 512 + 1), "x")},
        };
        for (const auto& [what, request] : refused)
            EXPECT_EQ(ask(request), "bad arguments") << what;
        EXPECT_EQ(std::filesystem::file_size(image), uint64_t(size));
        EXPECT_TRUE(TestSupport::ReadFile(image) == original) << "nothing refused was written";

        // A search from the end of the last block, or towards it, finds no zeros past the image's
        // end: a match it reports lies wholly inside the image.
        const std::string blocksEnd = std::to_string((size + 511) / 512 * 512);
        const std::string zeros(16, '\0');
        for (const std::string& keys :
             {"ofs:" + blocksEnd + ",case:1,reverse:1,chunkSize:512,atOfs:-1,maxTime:1000,lowerBound:0,upperBound:" + blocksEnd,
              "ofs:" + blocksEnd + ",case:1,reverse:1,chunkSize:1024,atOfs:-1,maxTime:1000,lowerBound:" +
                  std::to_string(size / 2) + ",upperBound:" + blocksEnd,
              "ofs:" + std::to_string(size - 8) + ",case:1,reverse:0,chunkSize:512,atOfs:-1,maxTime:1000,lowerBound:0,"
                  "upperBound:" + blocksEnd}) {
            const std::string reply = ask(Request(name, "fndincks", keys, zeros));
            const std::map<std::string, std::string> result =
                Globals::DictFromString(reply.substr(std::min(reply.size(), reply.find('\r') + 1)));
            EXPECT_TRUE(reply.rfind("ok\r", 0) == 0 || reply.rfind("notfound", 0) == 0) << keys << ": " << reply;
            if (result.count("found") && result.at("found") == "1") {
                EXPECT_LE(std::stoll(result.at("ofs")) + std::stoll(result.at("chkofs")) + 16, size) << keys;
            }
        }

        // The last bytes themselves are the peer's to read and write, journaled or not.
        const std::string last = std::to_string(size - 512);
        EXPECT_EQ(ask(Request(name, "writNonJ", last, block)), "data written");
        EXPECT_EQ(ask(Request(name, "writedat", last, std::string(512, 'J'))), "data written");
        EXPECT_TRUE(toldChanged(last, "512")) << "the shared image's change was not told to the peer";
        EXPECT_EQ(ask(Request(name, "readdata", last, "512")), "ok-rd\r" + last + "\r" + std::string(512, 'J'));
        EXPECT_EQ(ask(Request(name, "writedat", std::to_string(size - 100), std::string(100, 'E'))), "data written");
        EXPECT_EQ(ask(Request(name, "readdata", std::to_string(size - 1), "1")), "ok-rd\r" + std::to_string(size - 1) + "\rE");
        EXPECT_EQ(std::filesystem::file_size(image), uint64_t(size));
        file->Close();
    }
}

TEST(HostilePeer, FloodsAreHeldBackByTcp)
{
    // Peers that never read what the host answers: small requests before any consent, and reads of
    // 256 KiB each once the list and reading are granted.
    std::string listRequests, reads;
    for (int i = 0; i < 8192; ++i)
        listRequests += FrameCodec::Write(RemoteConnection::MsgDiskListRequest, "");
    for (int i = 0; i < 64; ++i)
        reads += Request("/dev/sda", "readdata", "0", "262144");
    struct Row {
        const char* name;
        std::string opening;
        const std::string& repeated;
        int64_t limit;
        size_t questions;
    };
    const Row rows[] = {
        {"before consent", "", listRequests, 96 * MiB, 0},
        {"answers piling up after consent",
         FrameCodec::Write(RemoteConnection::MsgAskDiskListPermission, "?") +
             FrameCodec::Write(RemoteConnection::MsgDiskListRequest, ""),
         reads, 96 * MiB, 2},
    };
    for (const Row& row : rows) {
        ListeningHost host(FakeDisk::Make(512, 4096, "/dev/sda"));
        FloodingPeer peer(host.port, row.opening, row.repeated, row.limit);
        ASSERT_TRUE(peer.connected) << row.name;
        ASSERT_TRUE(PumpUntil([&] { return host.connection.IsConnected(); })) << row.name;
        const int64_t before = LiveHeapBytes();
        peer.Start();
        const std::optional<int64_t> peak =
            PeakWhilePumpingUntil([&] { return peer.HeldBackOrDone(); }, before + 64 * MiB);
        ASSERT_TRUE(peak) << row.name << ": the peer was neither held back nor done";
        EXPECT_FALSE(peer.finished) << row.name << ": the host took all the peer sent";
        EXPECT_LT(*peak - before, 64 * MiB) << row.name << ": sent " << peer.sent / MiB << " MiB";
        EXPECT_TRUE(host.connection.IsConnected()) << row.name;
        EXPECT_EQ(host.shown.size(), row.questions) << row.name;
    }
}

TEST(HostilePeer, FloodWhileTheConsentQuestionIsOpenIsNotRead)
{
    // The host's user answers the question only once TCP holds the peer back; meanwhile the peer
    // sends 32 MiB frames.
    const std::string large = Request("/dev/sda", "writNonJ", "0", std::string(32 * MiB, 'F'));
    const int64_t frames = 20;
    ListeningHost host(FakeDisk::Make(512, 16, "/dev/sda"));
    std::unique_ptr<FloodingPeer> peer;
    int hostEnd = -1;
    std::optional<int64_t> peakDuringQuestion;
    int64_t takenDuringQuestion = -1;
    int64_t before = 0;
    Seams::SetDialogResponder([&](const Seams::DialogRequest&) {
        const int64_t takenBefore = BytesTakenFrom(hostEnd);
        peakDuringQuestion = PeakWhilePumpingUntil([&] { return peer->HeldBackOrDone(); });
        const int64_t takenAfter = BytesTakenFrom(hostEnd);
        takenDuringQuestion = takenBefore < 0 || takenAfter < 0 ? -2 : takenAfter - takenBefore;
        Seams::DialogAnswer answer;
        answer.button = Seams::DialogAnswer::Button::Cancel;
        return answer;
    });
    peer = std::make_unique<FloodingPeer>(host.port, FrameCodec::Write(RemoteConnection::MsgAskDiskListPermission, "?"),
                                          large, frames * int64_t(large.size()));
    ASSERT_TRUE(peer->connected);
    ASSERT_TRUE(PumpUntil([&] { return host.connection.IsConnected(); }));
    hostEnd = HostEnd(host.port, peer->LocalPort());
    ASSERT_GE(hostEnd, 0) << "the host's end of the connection was not found";
    before = LiveHeapBytes();
    peer->Start();
    ASSERT_TRUE(PumpUntil([&] { return takenDuringQuestion != -1; }, 120000)) << "the question was not asked";
    ASSERT_TRUE(peakDuringQuestion) << "the peer was neither held back nor done while the question was open";
    ASSERT_GE(takenDuringQuestion, 0) << "the host's end of the connection could not be read";
    EXPECT_FALSE(peer->finished) << "the host read on while the question was open";
    // While it is open the host holds the frame it has read and reads at most the next, and its
    // socket layer takes up to its buffer more; what the system's buffers take from the peer
    // meanwhile is theirs, not the host's.
    EXPECT_LE(takenDuringQuestion, 2 * int64_t(large.size()) + EasyTCPSocket::kReadBufferBytes)
        << "the host read on while the question was open";
    EXPECT_LT(*peakDuringQuestion - before, 80 * MiB) << "nothing more is read while the question is open";
    // Answered, the frames are taken one at a time as the host gets through them, all of them, for
    // as long as the host keeps taking them, however loaded the machine.
    const std::optional<int64_t> peakAfter = PeakWhilePumpingUntil(
        [&] { return bool(peer->finished); }, std::numeric_limits<int64_t>::max(), [&] { return BytesTakenFrom(hostEnd); });
    ASSERT_TRUE(peakAfter) << "the host did not read on once the question was answered: sent "
                           << peer->sent / MiB << " MiB";
    EXPECT_EQ(peer->sent, frames * int64_t(large.size()));
    EXPECT_LT(*peakAfter - before, 192 * MiB) << "sent " << peer->sent / MiB << " MiB";
}

// Frames of an id kept queued are neither raised nor answered: only the bound on the queue stops
// the reading, and the rest of the flood stays with TCP.
TEST(HostilePeer, FramesLeftQueuedAreReadOnlyUpToTheQueuesBound)
{
    constexpr int32_t kKept = RemoteConnection::MsgDiskReply;
    const std::string frame = FrameCodec::Write(kKept, std::string(64 * 1024, 'q'));
    const int64_t limit = 128 * MiB;
    EasyTCPSocket host;
    host.KeepQueued(kKept);
    const int32_t port = FreePort();
    host.Listen(port, QHostAddress::LocalHost);
    FloodingPeer peer(port, "", frame, limit);
    ASSERT_TRUE(peer.connected);
    ASSERT_TRUE(PumpUntil([&] { return host.IsConnected(); }));
    peer.Start();
    ASSERT_TRUE(PumpUntil([&] { return peer.HeldBackOrDone(); }, 120000)) << "sent " << peer.sent / MiB << " MiB";
    EXPECT_FALSE(peer.finished) << "the host took the whole flood";
    size_t queuedBytes = 0;
    while (std::optional<std::string> payload = host.TakeQueued(kKept))
        queuedBytes += payload->size();
    EXPECT_GT(queuedBytes, 0u);
    EXPECT_LE(queuedBytes, EasyTCPSocket::kMaxQueuedBytes + frame.size()) << "the queue outgrew its bound";
}

TEST(HostilePeer, PeerThatDoesNotOpenTheConnectionMakesRoomForTheNext)
{
    ListeningHost listening(FakeDisk::Make(512, 16, "/dev/sda"), 300);
    RemoteConnection& host = listening.connection;
    std::vector<Seams::DialogRequest>& shown = listening.shown;
    const int32_t port = listening.port;
    const std::pair<const char*, std::string> openings[] = {
        {"a silent peer", ""},
        {"a peer opening with an unknown message", FrameCodec::Write(999, "")},
        {"a peer opening with a damaged length", Head(3, RemoteConnection::MsgDiskListRequest)},
    };
    // Each intruder from an address of its own: one dropped unopened is held off for a while.
    int from = 3;
    for (const auto& [who, bytes] : openings) {
        const std::string address = "127.0.0." + std::to_string(from++);
        RawClient intruder(port, address.c_str());
        ASSERT_TRUE(PumpUntil([&] { return host.IsConnected(); })) << who;
        if (!bytes.empty())
            intruder.Send(bytes);
        EXPECT_TRUE(intruder.Closed()) << who;
        EXPECT_TRUE(PumpUntil([&] { return host.StatusText() == "waiting..."; })) << who;

        // The next peer is served (from another address: this one is held off for a while now).
        RawClient next(port, "127.0.0.2");
        next.Send(FrameCodec::Write(RemoteConnection::MsgDiskListRequest, "") +
                  FrameCodec::Write(RemoteConnection::MsgAskDiskListPermission, "?"));
        ASSERT_TRUE(PumpUntil([&] { return next.received.size() == 2; })) << who;
        EXPECT_EQ(next.received[1], std::make_pair(203, std::string("yes"))) << who;
        EXPECT_EQ(shown.size(), 1u) << who << ": only the question, no note";
        shown.clear();
        host.Stop();
        ASSERT_TRUE(host.Start(false, "", port, QHostAddress::LocalHost));
    }
}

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
    EXPECT_EQ(again.received[1], std::make_pair(202, std::string("sda\t/dev/sda\t1\ttags\twithdraw")));
    again.Send(Head(-100, 301));
    EXPECT_TRUE(again.Closed());
}

// A peer that knows no tags (an older copy) has its requests answered in the order they came, one
// of a disk whose user is being asked holding up the others; a peer that tags its requests has
// those of another disk answered meanwhile, each reply sent as the message of its tag. A tag that
// is no number from the first tag on names no disk: its request is answered with nothing, in its
// place; a tag used twice is answered twice.
TEST(HostilePeer, TaggedRequestsAreAnsweredByDiskAndUntaggedOnesInOrder)
{
    ListeningHost host(FakeDisk::Make(512, 64, "/dev/sdz"));
    host.disks->disks.push_back(FakeDisk::Make(512, 8, "/dev/sdy"));
    RawClient peer(host.port);
    ASSERT_TRUE(GrantedList(peer));
    ASSERT_EQ(peer.received[1].first, 202);
    for (const char* line : {"/dev/sdz", "/dev/sdy"})
        EXPECT_NE(peer.received[1].second.find(std::string(line) + "\t1\ttags"), std::string::npos) << line;

    // The host's user takes his time over each question, pumping meanwhile.
    std::vector<std::pair<int32_t, std::string>> duringQuestion;
    std::function<bool()> awaited;
    int questionMs = 0;
    Seams::SetDialogResponder([&](const Seams::DialogRequest&) {
        PumpUntil(awaited, questionMs);
        duringQuestion = peer.received;
        Seams::DialogAnswer answer;
        answer.button = Seams::DialogAnswer::Button::Action;
        return answer;
    });
    const auto request = [](const std::string& tag, const std::string& disk, const std::string& command,
                            const std::string& argument = {}) {
        return FrameCodec::Write(RemoteConnection::MsgDiskRequest, (tag.empty() ? "" : "tag:" + tag + "\r") + disk +
                                                                       "\r" + command + (argument.empty() ? "" : "\r" + argument));
    };
    const auto replies = [&](int32_t id) {
        std::vector<std::string> texts;
        for (const auto& [replyId, payload] : peer.received)
            if (replyId == id)
                texts.push_back(payload.substr(0, payload.find('\r')));
        return texts;
    };

    // Untagged: the block count of sdy waits for the read of sdz, whose question is open.
    peer.received.clear();
    awaited = [] { return false; };
    questionMs = 1000;
    peer.Send(request("", "/dev/sdz", "readdata", "0\r512") + request("", "/dev/sdy", "phblkcnt"));
    ASSERT_TRUE(PumpUntil([&] { return peer.received.size() == 2; }));
    EXPECT_TRUE(duringQuestion.empty()) << "an untagged reply overtook the one before it";
    EXPECT_EQ(replies(302), (std::vector<std::string>{"ok-rd", "8"}));

    // Tagged: sdy is answered while the question about modifying sdz is open.
    peer.received.clear();
    awaited = [&] { return !replies(5001).empty(); };
    questionMs = 10000;
    peer.Send(request("5000", "/dev/sdz", "writ_ena") + request("5001", "/dev/sdy", "phblkcnt"));
    ASSERT_TRUE(PumpUntil([&] { return peer.received.size() == 3; }, 20000));
    ASSERT_EQ(duringQuestion.size(), 1u) << "the other disk's request waited for the question";
    EXPECT_EQ(duringQuestion[0], std::make_pair(5001, std::string("8")));
    EXPECT_EQ(replies(5000), (std::vector<std::string>{"wait", "write enabled"}));

    // A disk whose name looks like a tag is that disk.
    host.disks->disks.push_back(FakeDisk::Make(512, 4, "tag:1234"));
    peer.received.clear();
    peer.Send(FrameCodec::Write(RemoteConnection::MsgDiskListRequest, ""));
    ASSERT_TRUE(PumpUntil([&] { return peer.received.size() == 1; }));
    peer.received.clear();
    peer.Send(request("abc", "/dev/sdy", "phblkcnt") + request("999", "/dev/sdy", "phblkcnt") +
              request("2147483648", "/dev/sdy", "phblkcnt") + request("", "/dev/sdy", "phblkcnt") +
              request("5002", "/dev/nothere", "phblkcnt") + request("5003", "/dev/sdy", "phblkcnt") +
              request("5003", "/dev/sdy", "phblkcnt") + request("", "tag:1234", "phblkcnt"));
    ASSERT_TRUE(PumpUntil([&] { return peer.received.size() == 8; }));
    EXPECT_EQ(replies(302), (std::vector<std::string>{"", "", "", "8", "4"}));
    EXPECT_EQ(replies(5002), (std::vector<std::string>{""}));
    EXPECT_EQ(replies(5003), (std::vector<std::string>{"8", "8"}));
    EXPECT_TRUE(replies(999).empty());
    EXPECT_TRUE(host.connection.IsConnected());
}

// The peer withdraws tagged requests it gave up. One still queued behind its disk's question is
// never served; one taken out of its queue while a question about another disk is open is not asked
// about once that question has been answered; a question already open is answered as asked. A
// peer that knows no tags cannot withdraw: its request is not asked about once it has waited here as
// long as its requester waits for it, which it does before its reply is ignored there.
TEST(HostilePeer, RequestsThePeerGaveUpAreNotPutToTheUser)
{
    ListeningHost host(FakeDisk::Make(512, 64, "/dev/sdz"));
    host.disks->disks.push_back(FakeDisk::Make(512, 8, "/dev/sdy"));
    RawClient peer(host.port);
    ASSERT_TRUE(GrantedList(peer));
    ASSERT_EQ(peer.received[1].first, 202);
    EXPECT_NE(peer.received[1].second.find("/dev/sdz\t1\ttags\twithdraw"), std::string::npos) << peer.received[1].second;
    const auto tagged = [](int32_t tag, const std::string& request) {
        return FrameCodec::Write(RemoteConnection::MsgDiskRequest, "tag:" + std::to_string(tag) + "\r" + request);
    };
    const auto withdrawal = [&](int32_t tag, const std::string& disk) { return tagged(tag, disk + "\rwithdraw"); };
    const auto replies = [&] {
        std::vector<std::pair<int32_t, std::string>> texts;
        for (const auto& [id, payload] : peer.received)
            texts.emplace_back(id, payload.substr(0, payload.find('\r')));
        return texts;
    };
    // The user refuses every question; the first of each round stays open while the step runs.
    std::vector<std::string> asked;
    std::function<void()> whileFirstIsOpen;
    Seams::SetDialogResponder([&](const Seams::DialogRequest& request) {
        asked.push_back(request.message);
        if (asked.size() == 1 && whileFirstIsOpen)
            whileFirstIsOpen();
        Seams::DialogAnswer answer;
        answer.button = Seams::DialogAnswer::Button::Cancel;
        return answer;
    });
    const std::string readSdz = "The remote user (127.0.0.1) wants to read from disk /dev/sdz";

    // Tagged: 1001 waits behind the question about 1000, 2001 (another disk) for the asking of it.
    peer.received.clear();
    whileFirstIsOpen = [&] {
        peer.Send(tagged(1001, "/dev/sdz\rreaddata\r512\r512") + tagged(1002, "/dev/sdz\rreaddata\r1024\r512") +
                  tagged(2001, "/dev/sdy\rreaddata\r0\r512"));
        Pump(300);
        peer.Send(withdrawal(1000, "/dev/sdz") + withdrawal(1001, "/dev/sdz") + withdrawal(2001, "/dev/sdy"));
        Pump(300);
    };
    peer.Send(tagged(1000, "/dev/sdz\rreaddata\r0\r512"));
    ASSERT_TRUE(PumpUntil([&] { return peer.received.size() == 3; })) << peer.received.size();
    Pump(300);
    EXPECT_EQ(asked, (std::vector<std::string>{readSdz, readSdz}));
    std::vector<std::pair<int32_t, std::string>> answered = replies();
    std::sort(answered.begin(), answered.end());
    // The withdrawn request in hand is refused unasked; the one still queued is not answered at all.
    EXPECT_EQ(answered, (std::vector<std::pair<int32_t, std::string>>{{1000, "denied"}, {1002, "denied"}, {2001, "denied"}}));

    // Untagged: the write waits behind the question about the read longer than its requester waits.
    asked.clear();
    peer.received.clear();
    const std::string search = "fndincks\rofs:0,case:0,reverse:0,chunkSize:512,atOfs:-1,maxTime:60000,lowerBound:0,"
                               "upperBound:512\rdata";
    whileFirstIsOpen = [&] {
        peer.Send(Request("/dev/sdz", "writedat", "0", "new bytes"));
        Pump(int(DiskCommandServer::RequesterWait("/dev/sdz\rwritedat\r0\rnew bytes")) * 1000 + 500);
        peer.Send(FrameCodec::Write(RemoteConnection::MsgDiskRequest, "/dev/sdz\r" + search));
        Pump(100);
    };
    peer.Send(Request("/dev/sdz", "readdata", "0", "512"));
    ASSERT_TRUE(PumpUntil([&] { return peer.received.size() == 3; }, 20000)) << peer.received.size();
    EXPECT_EQ(asked, (std::vector<std::string>{readSdz, readSdz}))
        << "the write was put to the user after its requester gave it up";
    EXPECT_EQ(replies(), (std::vector<std::pair<int32_t, std::string>>{{302, "denied"}, {302, "denied"}, {302, "denied"}}));
    EXPECT_TRUE(host.connection.IsConnected());
}

// Two disks served side by side each want their first question to the host's user at once: the
// second is asked once the first has been answered, never over it.
TEST(HostilePeer, QuestionsAboutTwoDisksAreAskedOneAtATime)
{
    ListeningHost host(FakeDisk::Make(512, 64, "/dev/sdz"));
    host.disks->disks.push_back(FakeDisk::Make(512, 8, "/dev/sdy"));
    RawClient peer(host.port);
    ASSERT_TRUE(GrantedList(peer));
    int open = 0, mostOpen = 0, asked = 0;
    Seams::SetDialogResponder([&](const Seams::DialogRequest&) {
        ++asked;
        mostOpen = std::max(mostOpen, ++open);
        PumpUntil([&] { return open > 1; }, 500);
        --open;
        Seams::DialogAnswer answer;
        answer.button = Seams::DialogAnswer::Button::Action;
        return answer;
    });
    peer.received.clear();
    peer.Send(FrameCodec::Write(RemoteConnection::MsgDiskRequest, "tag:1000\r/dev/sdz\rreaddata\r0\r512") +
              FrameCodec::Write(RemoteConnection::MsgDiskRequest, "tag:1001\r/dev/sdy\rreaddata\r0\r512"));
    ASSERT_TRUE(PumpUntil([&] { return peer.received.size() == 2; }));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(mostOpen, 1) << "two questions were open at once";
    for (const auto& [id, payload] : peer.received)
        EXPECT_EQ(payload.rfind("ok-rd\r0\r", 0), 0u) << id;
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
    peer.Send(203, "too late");
    peer.Send(203, "too late");
    Pump(200);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].message, "unknown cmd received: 999");
    EXPECT_EQ(shown[1].message, "You waited too long to respond.");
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

// A peer that asks for large reads of an image file and takes nothing for a while: what the system
// does not take of the replies is read out of the host's pipe and follows, in order, through the
// socket's buffer.
TEST(HostilePeer, RepliesToAPeerThatIsNotReadingArriveWholeAndInOrder)
{
    TestSupport::TempDir dir;
    const std::filesystem::path image = dir / "shared.img";
    std::string content(size_t(40) << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 11 + i / 4091);
    TestSupport::WriteFile(image, content);
    auto file = std::make_shared<LocalFile>(image, false, 512);
    ASSERT_TRUE(file->Open());
    ListeningHost host(file);

    QTcpSocket peer;
    peer.setReadBufferSize(4096); // the system's buffers fill while nothing is read here
    peer.connectToHost("127.0.0.1", quint16(host.port));
    ASSERT_TRUE(PumpUntil([&] { return peer.state() == QAbstractSocket::ConnectedState; }));
    const std::string name = file->LocalName();
    // More replies than the system's buffers hold, so that one of them stops half-way, and a few
    // larger ones.
    std::vector<std::pair<int64_t, int32_t>> reads;
    for (int64_t i = 0; i < 40; ++i)
        reads.emplace_back(i << 20, 1 << 20);
    reads.insert(reads.end(), {{5, 3 << 20}, {(20 << 20) + 5, 9 << 20}, {100, 4096}});
    std::string requests = FrameCodec::Write(RemoteConnection::MsgAskDiskListPermission, "?") +
                           FrameCodec::Write(RemoteConnection::MsgDiskListRequest, "");
    for (auto [offset, length] : reads)
        requests += Request(name, "readdata", std::to_string(offset), std::to_string(length));
    peer.write(requests.data(), qint64(requests.size()));
    Pump(500);
    // From here on the peer reads whatever arrives: the test is about what lies in the pipe.
    peer.setReadBufferSize(0);

    FrameCodec codec;
    std::vector<std::pair<int32_t, std::string>> received;
    ASSERT_TRUE(PumpUntil([&] {
        const QByteArray bytes = peer.readAll();
        codec.Append(std::string_view(bytes.constData(), size_t(bytes.size())));
        int32_t id = 0;
        std::string payload;
        while (codec.Next(id, payload) == FrameCodec::Cut::Complete)
            received.emplace_back(id, payload);
        return received.size() == 2 + reads.size();
    }, 20000));
    for (size_t i = 0; i < reads.size(); ++i) {
        const auto [offset, length] = reads[i];
        EXPECT_EQ(received[2 + i].first, RemoteConnection::MsgDiskReply);
        EXPECT_TRUE(received[2 + i].second ==
                    "ok-rd\r" + std::to_string(offset) + "\r" + content.substr(size_t(offset), size_t(length)))
            << "read at " << offset;
    }
}

// A command on a hung medium is given up once its requester no longer waits, which a search's time
// limit tells: a limit beyond what a search may run, or no number, counts as none.
TEST(HostilePeer, HowLongARequesterWaitsIsReadFromItsCommandWithinBounds)
{
    const auto search = [](const std::string& maxTime) {
        return "/dev/sdz\rfndincks\rofs:0,case:0,reverse:0,chunkSize:512,atOfs:-1,maxTime:" + maxTime +
               ",lowerBound:0,upperBound:512\rdata";
    };
    const std::pair<std::string, int32_t> rows[] = {
        {"/dev/sdz\rreaddata\r0\r512", 30},
        {"/dev/sdz\rREADDATA\r0\r512", 30},
        {"/dev/sdz\rdiskinf2", 15},
        {"/dev/sdz\rwrit_ena", 20},
        {"/dev/sdz\rphblkcnt", 5},
        {"/dev/sdz\rlast_err", 2},
        {"/dev/sdz\rno such command", 2},
        {"/dev/sdz", 2},
        {search("3000"), 8},
        {search("60000"), 65},
        {search("60001"), 5},
        {search("99999999999999999"), 5},
        {search("-1000"), 5},
        {search("12junk"), 5},
        {"/dev/sdz\rfndincks\rofs:0\rdata", 5},
        // Keys longer than any search's are not read: their time limit counts as none.
        {"/dev/sdz\rfndincks\rmaxTime:3000,pad:" + std::string(DiskCommandServer::kLongestSearchKeys, '0') + "\rdata", 5},
    };
    for (const auto& [payload, seconds] : rows)
        EXPECT_EQ(DiskCommandServer::RequesterWait(payload), seconds) << payload;
}

// What a peer sends costs the host what it sent and little more, before and after consent: a
// request of the largest frame for a disk not listed, a search whose key text fills the frame with
// keys, an unknown command that fills it on a listed disk, a head announcing the largest frame and
// nothing after it. None of them holds the host's thread for long (a click is answered meanwhile),
// none is kept once answered or once the peer has gone, and every reply fits in a frame.
TEST(HostilePeer, LargestFramesCostTheHostNoMoreThanWasSent)
{
    const size_t room = size_t(FrameCodec::kMaxPayload);
    std::string keys;
    for (int i = 0; keys.size() + 32 < room - 64; ++i)
        keys += "k" + std::to_string(i) + ":" + std::to_string(i) + ",";
    struct Row {
        const char* name;
        bool listed; // the peer has the list first
        std::string frame;
        std::optional<std::string> reply; // none: the host is sent a head alone, and answers nothing
    };
    const Row rows[] = {
        {"a command that fills the frame, for a disk not listed", false,
         Request("/dev/sdz", std::string(room - 16, 'c'), ""), ""},
        {"a search whose keys fill the frame, for a disk not listed", false,
         Request("/dev/sdz", "fndincks", keys, "x"), ""},
        {"a search whose keys fill the frame, on a listed disk", true,
         Request("/dev/sda", "fndincks", keys, "x"), "bad arguments"},
        {"an unknown command that fills the frame, on a listed disk", true,
         Request("/dev/sda", std::string(room - 16, 'u'), ""),
         "unknown command '" + std::string(64, 'u') + "...'"},
        {"a head announcing the largest frame, and nothing after it", false,
         Head(FrameCodec::kHeadSize + FrameCodec::kMaxPayload, RemoteConnection::MsgDiskRequest), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ListeningHost host(FakeDisk::Make(512, 16, "/dev/sda"));
        auto peer = std::make_unique<ThreadedPeer>(host.port);
        ASSERT_TRUE(peer->connected);
        ASSERT_TRUE(PumpUntil([&] { return host.connection.IsConnected(); }));
        size_t replies = 0;
        if (row.listed) {
            peer->Send(FrameCodec::Write(RemoteConnection::MsgAskDiskListPermission, "?") +
                       FrameCodec::Write(RemoteConnection::MsgDiskListRequest, ""));
            ASSERT_TRUE(PumpUntil([&] { return peer->Received().size() == 2; }));
            replies = 2;
        }
        const size_t questions = host.shown.size();
        std::string frame = row.frame; // copied before the count starts: the peer's copy is not the host's
        const int64_t before = LiveHeapBytes();
        const int64_t residentBefore = ResidentBytes();
        peer->Send(std::move(frame));
        // A head alone is answered by nothing: the host has it once it has had turns of reading
        // after the peer's send ended.
        int turns = 0;
        const HostCost cost = CostUntil([&] {
            if (!peer->sent)
                return false;
            return row.reply ? peer->Received().size() > replies : ++turns > 100;
        });
        ASSERT_TRUE(cost.reached) << "no reply";
        const std::vector<std::pair<int32_t, std::string>> received = peer->Received();
        if (row.reply) {
            ASSERT_EQ(received.size(), replies + 1);
            EXPECT_EQ(received.back(), std::make_pair(int32_t(RemoteConnection::MsgDiskReply), *row.reply));
        }
        EXPECT_LT(cost.longestTurnSeconds, 3.0) << "a click would have waited that long";
        // A frame's room is claimed whole once its head is in, but only what is written of it is
        // memory the host holds: the head alone is measured by the resident size.
        const int64_t held = row.reply ? std::max(cost.peakBytes, LiveHeapBytes()) - before
                                       : std::max(cost.peakResident, ResidentBytes()) - residentBefore;
        const int64_t allowed = row.reply ? 2 * int64_t(row.frame.size()) + 16 * MiB : 4 * MiB;
        EXPECT_LT(held, allowed) << "the host held " << held / MiB << " MiB";
        EXPECT_EQ(host.shown.size(), questions) << "the user was asked or told something";
        EXPECT_TRUE(host.connection.IsConnected());
        peer.reset();
        ASSERT_TRUE(PumpUntil([&] { return !host.connection.IsConnected(); }, 120000));
        Pump(50);
        EXPECT_LT(LiveHeapBytes() - before, 4 * MiB) << "kept after the peer left";
    }
}

namespace {

// The blocks the disk's journal has saved, in order.
std::vector<int64_t> JournaledBlocks(DiskAccessor& disk)
{
    std::vector<int64_t> blocks;
    const std::shared_ptr<JournalIterator> iterator = disk.NewJournalIterator(false);
    JournalEntryInfo entry;
    bool error = false;
    while (iterator && iterator->GetNextEntry(entry, error))
        if (entry.blockNumber >= 0)
            blocks.push_back(entry.blockNumber);
    return blocks;
}

// The reply of the host to one request of a peer granted the list (the change notices the host
// sends beside it are no replies, nor is an interim "wait").
std::string Ask(RawClient& peer, const std::string& request)
{
    peer.received.clear();
    peer.Send(request);
    const auto reply = [&] {
        return std::find_if(peer.received.begin(), peer.received.end(), [](const auto& m) {
            return m.first == RemoteConnection::MsgDiskReply && m.second != "wait";
        });
    };
    EXPECT_TRUE(PumpUntil([&] { return reply() != peer.received.end(); }, 120000));
    return reply() == peer.received.end() ? std::string("(no reply)") : reply()->second;
}

// An image's bytes that tell every 16 bytes apart: "block 000000042" and a new line.
std::string NumberedLines(int64_t length)
{
    std::string bytes;
    for (int64_t i = 0; i < length / 16; ++i)
        bytes += "block " + std::string(9 - std::to_string(i).size(), '0') + std::to_string(i) + '\n';
    return bytes;
}

// An image file shared by a listening host, and a peer granted the list of its disks.
struct SharedImage {
    explicit SharedImage(const std::filesystem::path& image)
        : file(std::make_shared<LocalFile>(image, false, 512)), opened(file->Open()), host(file), peer(host.port),
          listed(GrantedList(peer)), name(file->LocalName())
    {
    }
    ~SharedImage() { file->Close(); }
    std::shared_ptr<LocalFile> file;
    bool opened;
    ListeningHost host;
    RawClient peer;
    bool listed;
    std::string name;
};

} // namespace

// Whatever command a peer writes by, journaled or not, the sharing side journals it: its user can
// roll back all that a peer wrote.
TEST(HostilePeer, EveryWriteOfAPeerIsJournaled)
{
    TestSupport::TempDir dir;
    const std::filesystem::path image = dir / "shared.img";
    TestSupport::WriteFile(image, std::string(64 * 1024, 'o'));
    SharedImage shared(image);
    ASSERT_TRUE(shared.opened && shared.listed);
    RawClient& peer = shared.peer;
    const std::string& name = shared.name;
    EXPECT_EQ(Ask(peer, Request(name, "writ_ena", "")), "write enabled");
    EXPECT_EQ(Ask(peer, Request(name, "writNonJ", "1024", std::string(512, 'N'))), "data written");
    EXPECT_EQ(Ask(peer, Request(name, "WRITNONJ", "8192", std::string(3 * 4096, 'M'))), "data written");
    EXPECT_EQ(Ask(peer, Request(name, "writedat", "0", std::string(512, 'J'))), "data written");
    std::vector<int64_t> expected = {2};
    for (int64_t block = 16; block < 40; ++block)
        expected.push_back(block);
    expected.push_back(0);
    EXPECT_EQ(JournaledBlocks(*shared.file), expected);
    EXPECT_EQ(TestSupport::ReadFile(image).substr(1024, 512), std::string(512, 'N'));
}

// A device the system holds read-only is refused writing at once, with its reason, and its user is
// not asked; every failed command of the peer's leaves its reason for "last_err".
TEST(HostilePeer, AReadOnlyDeviceRefusesWritingWithItsReason)
{
    REQUIRE_AVAILABLE(TestSupport::LoopDevice::Unavailable());
    TestSupport::TempDir dir;
    const std::filesystem::path image = dir / "ro.img";
    TestSupport::WriteFile(image, std::string(256 * 1024, 'r'));
    TestSupport::LoopDevice loop(image, false, 512, true);
    ASSERT_FALSE(loop.Node().empty()) << loop.Why();
    auto device = std::make_shared<LocalDevice>(loop.Name());
    ASSERT_TRUE(device->Open()) << device->LastErrorMsg();
    EXPECT_FALSE(device->CanEnableWriting());
    ListeningHost host(device);
    RawClient peer(host.port);
    ASSERT_TRUE(GrantedList(peer));
    const std::string name = device->LocalName();
    EXPECT_NE(peer.received[1].second.find(name + "\t0\t"), std::string::npos) << peer.received[1].second;
    const size_t questions = host.shown.size();
    EXPECT_EQ(Ask(peer, Request(name, "writ_ena", "")), "");
    EXPECT_EQ(host.shown.size(), questions) << "the user was asked about a disk that cannot be written";
    const std::string reason = Ask(peer, Request(name, "last_err", ""));
    EXPECT_NE(reason.find("read-only"), std::string::npos) << reason;
    EXPECT_EQ(Ask(peer, Request(name, "writedat", "0", std::string(512, 'W'))), "write failed");
    EXPECT_EQ(Ask(peer, Request(name, "last_err", "")), "writing is not enabled");
    EXPECT_EQ(Ask(peer, Request(name, "readdata", "0", "512")), "ok-rd\r0\r" + std::string(512, 'r'));
    EXPECT_EQ(Ask(peer, Request(name, "last_err", "")), "");
    EXPECT_EQ(TestSupport::ReadFile(image), std::string(256 * 1024, 'r'));
    device->Close();
}

// A peer that reconnects the moment it is dropped for not opening the connection is held off longer
// each time, and a peer from another address gets in before the first has been let in and held for
// the opening time five times.
TEST(HostilePeer, APeerDroppedUnopenedAgainAndAgainLeavesTheSlotToOthers)
{
    constexpr int kOpeningMs = 300;
    ListeningHost host(FakeDisk::Make(512, 16, "/dev/sda"), kOpeningMs);
    // The intruder: connects again as soon as its connection ends, and sends nothing.
    QTcpSocket intruder;
    QElapsedTimer since;
    int heldForTheOpeningTime = 0;
    QObject::connect(&intruder, &QTcpSocket::connected, [&] { since.start(); });
    QObject::connect(&intruder, &QTcpSocket::disconnected, [&] {
        if (since.isValid() && since.elapsed() >= kOpeningMs)
            ++heldForTheOpeningTime;
        since.invalidate();
        intruder.connectToHost("127.0.0.1", quint16(host.port));
    });
    QObject::connect(&intruder, &QTcpSocket::errorOccurred, [&](QAbstractSocket::SocketError) {
        if (intruder.state() == QAbstractSocket::UnconnectedState)
            QTimer::singleShot(0, &intruder, [&] { intruder.connectToHost("127.0.0.1", quint16(host.port)); });
    });
    intruder.connectToHost("127.0.0.1", quint16(host.port));
    ASSERT_TRUE(PumpUntil([&] { return host.connection.IsConnected(); }));

    // The known peer tries again whenever it is refused, and opens the connection once it is in.
    std::unique_ptr<ThreadedPeer> known;
    bool served = false;
    const bool done = PumpUntil(
        [&] {
            if (heldForTheOpeningTime >= 5)
                return true;
            if (!known || known->ended || !known->connected) {
                known = std::make_unique<ThreadedPeer>(host.port, "127.0.0.2");
                if (known->connected)
                    known->Send(FrameCodec::Write(RemoteConnection::MsgAskDiskListPermission, "?"));
            }
            served = known->connected && !known->Received().empty();
            return served;
        },
        120000);
    ASSERT_TRUE(done);
    EXPECT_TRUE(served) << "the intruder was let in and held " << heldForTheOpeningTime << " times first";
    EXPECT_EQ(known->Received().front(), std::make_pair(int32_t(RemoteConnection::MsgAskDiskListPermission), std::string("yes")));
    intruder.disconnect();
    intruder.abort();
}

// Peers from ever new addresses, each dropped at once for opening with an unknown message, are
// remembered up to a bound: the host's memory does not grow with them.
TEST(HostilePeer, AddressesHeldOffAreRememberedUpToABound)
{
    ListeningHost host(FakeDisk::Make(512, 16, "/dev/sda"));
    const size_t peers = RemoteConnection::kMaxHeldOff + 50;
    for (size_t i = 0; i < peers;) {
        const std::string from = "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
        ASSERT_TRUE(PumpUntil([&] { return host.connection.StatusText() == "waiting..."; }, 120000));
        ThreadedPeer peer(host.port, from.c_str());
        if (!peer.connected)
            continue; // the host was not listening yet after all
        peer.Send(FrameCodec::Write(999, ""));
        ASSERT_TRUE(PumpUntil([&] { return (peer.Received(), peer.ended); }, 120000)) << from;
        ++i;
    }
    EXPECT_LE(host.connection.HeldOffAddresses(), RemoteConnection::kMaxHeldOff);
    EXPECT_GT(host.connection.HeldOffAddresses(), 0u);
}

// A shared image that another program cuts short while a peer reads it: the reads past its new end
// fail with their reason or read zeros, those before it read the image, and the sharing program
// goes on serving (its reads go through the disk, never through a mapping of the file).
TEST(HostilePeer, AnImageCutShortWhileAPeerReadsItIsServedOn)
{
    if (!TestSupport::HaveTool("truncate"))
        FAIL() << "truncate is not installed";
    TestSupport::TempDir dir;
    const std::filesystem::path image = dir / "shared.img";
    constexpr int64_t kPiece = 1024 * 1024;
    const std::string bytes = NumberedLines(4 * kPiece);
    TestSupport::WriteFile(image, bytes);
    SharedImage shared(image);
    ASSERT_TRUE(shared.opened && shared.listed);
    RawClient& peer = shared.peer;
    const std::string& name = shared.name;
    const auto read = [&](int64_t offset) {
        return Ask(peer, Request(name, "readdata", std::to_string(offset), std::to_string(kPiece)));
    };
    for (int64_t offset = 0; offset < 4 * kPiece; offset += kPiece)
        EXPECT_TRUE(read(offset) == "ok-rd\r" + std::to_string(offset) + "\r" + bytes.substr(size_t(offset), kPiece));
    ASSERT_EQ(TestSupport::Run({"truncate", "-s", std::to_string(kPiece + kPiece / 2), image.string()}), 0);
    for (int round = 0; round < 2; ++round) {
        for (int64_t offset = 0; offset < 4 * kPiece; offset += kPiece) {
            SCOPED_TRACE(offset);
            const std::string reply = read(offset);
            if (offset == 0) {
                EXPECT_TRUE(reply == "ok-rd\r0\r" + bytes.substr(0, kPiece));
            } else if (reply.empty()) {
                EXPECT_NE(Ask(peer, Request(name, "last_err", "")), "") << "a failed read left no reason";
            } else {
                const std::string head = "ok-rd\r" + std::to_string(offset) + "\r";
                ASSERT_EQ(reply.size(), head.size() + kPiece);
                const size_t kept = size_t(std::max<int64_t>(0, kPiece + kPiece / 2 - offset));
                EXPECT_TRUE(reply.substr(head.size(), std::min<size_t>(kept, kPiece)) ==
                            bytes.substr(size_t(offset), std::min<size_t>(kept, kPiece)));
                EXPECT_EQ(reply.find_first_not_of('\0', head.size() + std::min<size_t>(kept, kPiece)), std::string::npos)
                    << "bytes past the new end that are not zeros";
            }
        }
    }
    EXPECT_TRUE(shared.host.connection.IsConnected());
}

// An image cut short by another program after a read's bytes were put into the reply's pipe and
// before they go out: the peer gets the bytes the image held when they were read (past the new end
// zeros where the system cleared the cut page), or, where the system can no longer give them, no
// reply and the connection's end; never other bytes. The host goes on serving what is left.
TEST(HostilePeer, AnImageCutShortWhileItsBytesWaitToGoOutNeverSendsOtherBytes)
{
    constexpr int64_t kPiece = 1024 * 1024;
    for (const int64_t kept : {int64_t(0), kPiece / 2 + 100}) {
        SCOPED_TRACE(kept);
        TestSupport::TempDir dir;
        const std::filesystem::path image = dir / "shared.img";
        const std::string bytes = NumberedLines(2 * kPiece);
        TestSupport::WriteFile(image, bytes);
        SharedImage shared(image);
        ASSERT_TRUE(shared.opened && shared.listed);
        int cuts = 0;
        Seams::SetReplySpliced([&] {
            if (cuts++ == 0)
                std::filesystem::resize_file(image, uintmax_t(kept));
        });
        struct Unhook {
            ~Unhook() { Seams::SetReplySpliced({}); }
        } unhook;
        RawClient& peer = shared.peer;
        peer.received.clear();
        peer.Send(Request(shared.name, "readdata", "0", std::to_string(kPiece)));
        const auto replies = [&] {
            return std::count_if(peer.received.begin(), peer.received.end(), [](const auto& m) {
                return m.first == RemoteConnection::MsgDiskReply && m.second != "wait";
            });
        };
        ASSERT_TRUE(PumpUntil([&] { return replies() > 0 || peer.socket.state() == QAbstractSocket::UnconnectedState; }));
        ASSERT_EQ(cuts, 1) << "the read's bytes were not put into a pipe";
        // Past the new end the system zeroes the cut page in place, as a read of the cut image
        // would give zeros there; before it every byte is the image's.
        for (const auto& [id, payload] : peer.received) {
            if (id != RemoteConnection::MsgDiskReply || payload == "wait")
                continue;
            const std::string head = "ok-rd\r0\r";
            ASSERT_EQ(payload.size(), head.size() + kPiece);
            EXPECT_TRUE(payload.compare(0, head.size(), head) == 0);
            EXPECT_TRUE(payload.compare(head.size(), size_t(kept), bytes, 0, size_t(kept)) == 0)
                << "bytes before the new end that are not the image's";
            for (size_t at = size_t(kept); at < size_t(kPiece); ++at)
                if (payload[head.size() + at] != bytes[at] && payload[head.size() + at] != '\0') {
                    ADD_FAILURE() << "a byte past the new end that is neither the image's nor zero at " << at;
                    break;
                }
        }
        std::optional<RawClient> next;
        RawClient* reader = &peer;
        if (replies() == 0) {
            next.emplace(shared.host.port);
            ASSERT_TRUE(GrantedList(*next));
            reader = &*next;
        }
        const std::string reply = Ask(*reader, Request(shared.name, "readdata", "0", "512"));
        if (kept >= 512) {
            EXPECT_TRUE(reply == "ok-rd\r0\r" + bytes.substr(0, 512));
        } else {
            EXPECT_NE(reply.substr(0, 5), "ok-rd") << "bytes of an image cut to nothing";
        }
    }
}
