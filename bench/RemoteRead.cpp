// Reading a 256 MiB image file through a peer's disk over 127.0.0.1, the host in a process of its
// own, as users read it: through the disk's container in 1 MiB reads on the main context, and
// through the block iterator on a fiber as Disk > Scan and Copy read. Both are held against the
// plain TCP transfer of as many bytes measured in the same run: the most any client over this
// machine's loopback can do. A run reads the image four times over: one pass takes some 70 ms,
// short enough for a scheduler's hiccup of a few milliseconds to move a run by a tenth. A row holds
// the container's read against a plain transfer of the image's own bytes, sent from its mapping as
// a host must send a disk's; a row without a goal shows the same iterator reading the image
// locally, for scale.
// Then the same two reads across a link of 1 ms and of 10 ms round trip held to 1 Gbit/s, played by
// a relay of the benchmark's own (LinkRelay), against a plain transfer through the same relay: a
// reader that waits for each reply before it asks for the next loses there what loopback hides;
// and across a fast link of the same round trips whose rate the relay does not hold: a reader that
// keeps fewer bytes asked for than the link carries in a round trip loses there what a slow link
// hides.
// Every result tells what the work cost: processor time and wake-ups per MiB of this process's
// main thread (the reader, or the plain transfer's receiver) and of the sending side (the host's
// process, or the plain transfer's sender).
//   bench_RemoteRead [--runs N] [--only <text in the labels of the rows to run>]
//     [--skip <text in the labels of rows not to run>]...
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "operations/BlockIteratorProcessing.h"
#include "operations/BlockIteratorTask.h"

#include "PerfRows.h"
#include "LinkRelay.h"
#include "RemotePair.h"
#include "TaskRun.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t kImageBytes = int64_t(256) << 20;
constexpr int32_t kChunkBytes = 1 << 20;
constexpr int kPasses = 4; // over the image in a run

std::filesystem::path Folder()
{
    return std::filesystem::temp_directory_path() / ("dravik-bench-remote-" + std::to_string(getpid()));
}

std::filesystem::path Image()
{
    static std::filesystem::path image = [] {
        std::filesystem::path path = Folder() / "remote.img";
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        std::string chunk(size_t(kChunkBytes), '\0');
        for (int64_t done = 0; done < kImageBytes; done += kChunkBytes) {
            for (size_t i = 0; i < chunk.size(); i += 4096)
                chunk[i] = char((done >> 20) + int64_t(i >> 12));
            out.write(chunk.data(), std::streamsize(chunk.size()));
        }
        return path;
    }();
    return image;
}

constexpr int32_t kBlockSize = 512;

// What threads cost the machine: processor time and wake-ups (the times they went to sleep to wait,
// each a switch away and a wake-up back).
struct Usage {
    double cpuSeconds = 0;
    int64_t wakeups = 0;
    Usage operator-(const Usage& other) const { return {cpuSeconds - other.cpuSeconds, wakeups - other.wakeups}; }
    Usage operator+(const Usage& other) const { return {cpuSeconds + other.cpuSeconds, wakeups + other.wakeups}; }
};

// Of one thread of a process.
Usage ThreadUsage(pid_t pid, pid_t tid)
{
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    Usage usage;
    std::ifstream statFile(task + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis, from the state on; user and system time
    // are the 12th and 13th of them.
    std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
    std::string field;
    double ticks = 0;
    for (int k = 0; k < 13 && fields >> field; ++k)
        if (k >= 11)
            ticks += std::atof(field.c_str());
    usage.cpuSeconds = ticks / double(sysconf(_SC_CLK_TCK));
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            usage.wakeups = std::atoll(line.c_str() + line.find(':') + 1);
    return usage;
}

// Of every thread of a process.
Usage ProcessUsage(pid_t pid)
{
    Usage usage;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        usage = usage + ThreadUsage(pid, pid_t(std::atoi(task.path().filename().c_str())));
    return usage;
}

// The usage of this process's main thread, where every read and the plain transfer's receiving
// run, and of the sending process, as a result's text: per MiB moved.
std::string UsageText(const Usage& here, const Usage& sender, int64_t bytes)
{
    const double mib = double(bytes) / double(1 << 20);
    char text[200];
    std::snprintf(text, sizeof text,
                  "receiving %.2f ms and %.1f wake-ups per MiB, sending %.2f ms and %.1f wake-ups per MiB",
                  here.cpuSeconds * 1e3 / mib, double(here.wakeups) / mib, sender.cpuSeconds * 1e3 / mib,
                  double(sender.wakeups) / mib);
    return text;
}

// Folds every 4096th byte of the image, in order, into the checksum.
void Fold(uint64_t& sum, const uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; i += 4096)
        sum = sum * 31 + bytes[i];
}

// The image's checksum, read directly once: the check that every read got the image's bytes.
uint64_t ImageChecksum()
{
    static const uint64_t sum = [] {
        std::ifstream in(Image(), std::ios::binary);
        std::vector<char> chunk(static_cast<size_t>(kChunkBytes));
        uint64_t s = 0;
        while (in.read(chunk.data(), std::streamsize(chunk.size())))
            Fold(s, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        return s;
    }();
    return sum;
}

std::string Verdict(uint64_t sum)
{
    return sum == ImageChecksum() ? "the image's bytes" : "failed: the bytes read differ from the image's";
}

// The disk as a disk window opens it: a container of 512-byte blocks.
std::shared_ptr<Container> Blocks(const std::shared_ptr<DiskAccessor>& disk)
{
    return std::make_shared<Container>(disk, kBlockSize);
}

// The whole disk through its container in 1 MiB reads on the main context, passes times.
std::string ReadThroughContainer(const std::shared_ptr<DiskAccessor>& disk, int passes)
{
    const std::shared_ptr<Container> container = Blocks(disk);
    const int32_t perRead = kChunkBytes / kBlockSize;
    for (int pass = 0; pass < passes; ++pass) {
        uint64_t sum = 0;
        for (int64_t block = 0; block < container->BlockCount(); block += perRead) {
            const std::shared_ptr<DataCache> data = container->ReadBlocks(block, perRead);
            if (!data)
                return "failed: read at block " + std::to_string(block) + ": " + container->LastErrorMsg();
            Fold(sum, data->Data(), data->Size());
        }
        if (sum != ImageChecksum())
            return Verdict(sum);
    }
    return Verdict(ImageChecksum());
}

// Folds what the iterator hands on, as a scan looks at every chunk.
class Checksum : public BlockIteratorProcessing {
public:
    void CheckBlock(const std::shared_ptr<Container>&, int64_t, int64_t, const std::shared_ptr<DataCache>& data, bool,
                    bool&) override
    {
        Fold(sum, data->Data(), data->Size());
    }
    void ScanFinished(const std::shared_ptr<Container>&, int64_t, bool) override {}
    int32_t BlocksPerChunk() override { return 0; }
    uint64_t sum = 0;
};

// The whole disk through the block iterator on its fiber, run to its end in the event loop, as
// Disk > Scan... runs it (1 MiB chunks, the reads handed off the fiber), passes times.
std::string ReadThroughIterator(const std::shared_ptr<DiskAccessor>& disk, int passes)
{
    const std::shared_ptr<Container> container = Blocks(disk);
    for (int pass = 0; pass < passes; ++pass) {
        auto checksum = std::make_shared<Checksum>();
        auto task = std::make_shared<BlockIteratorTask>(container, IntRange(0, container->BlockCount()), nullptr,
                                                        nullptr, 0, checksum, false, true);
        task->Start();
        if (!TaskRun::ToEnd(task) || task->ErrorCount() != 0)
            return "failed: the read did not finish: " + task->Message();
        if (checksum->sum != ImageChecksum())
            return Verdict(checksum->sum);
    }
    return Verdict(ImageChecksum());
}

// A read of the peer's disk, its result followed by what it cost this process's main thread and
// the host's process.
std::string Counted(const RemotePair& pair, int passes, const std::function<std::string()>& read)
{
    const Usage hereBefore = ThreadUsage(getpid(), getpid());
    const Usage hostBefore = ProcessUsage(pair.HostPid());
    const std::string result = read();
    const Usage here = ThreadUsage(getpid(), getpid()) - hereBefore;
    const Usage host = ProcessUsage(pair.HostPid()) - hostBefore;
    return result + "; " + UsageText(here, host, kImageBytes * passes);
}

// The peer's disk read through its container or through the block iterator, passes times, with its counts.
PerfRows::Side ThroughContainer(const RemotePair& pair, int passes)
{
    return {"Dravik remote disk (main)", [&pair, passes] {
                return Counted(pair, passes, [&pair, passes] { return ReadThroughContainer(pair.Disk(), passes); });
            }};
}

PerfRows::Side ThroughIterator(const RemotePair& pair, int passes)
{
    return {"Dravik remote disk (fiber)", [&pair, passes] {
                return Counted(pair, passes, [&pair, passes] { return ReadThroughIterator(pair.Disk(), passes); });
            }};
}

// The ceiling: the same bytes sent by a process of their own in 1 MiB writes and received into a
// reused buffer, with nothing else done; over 127.0.0.1, or across a link of that shape. The
// sender writes them from a reused buffer, which stays in its processor's cache, or, as a host of a
// disk must, the image's own bytes from its mapping, which come from memory (the system's cache).
enum class Source { ReusedBuffer, ImageMapping };
std::string PlainTransfer(int passes, Source source, const std::optional<LinkRelay::Shape>& link = std::nullopt)
{
    const int64_t bytes = kImageBytes * passes;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return "failed: no listening socket";
    std::optional<LinkRelay> relay;
    if (link) {
        relay.emplace(ntohs(address.sin_port), *link);
        address.sin_port = htons(relay->Port());
    }
    const Usage hereBefore = ThreadUsage(getpid(), getpid());
    const pid_t sender = fork();
    if (sender == 0) {
        const int out = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            _exit(1);
        std::vector<char> chunk(static_cast<size_t>(kChunkBytes), 'x');
        const int image = source == Source::ImageMapping ? ::open(Image().c_str(), O_RDONLY) : -1;
        const char* mapped = image < 0 ? nullptr
                                       : static_cast<const char*>(::mmap(nullptr, size_t(kImageBytes), PROT_READ,
                                                                         MAP_SHARED, image, 0));
        if (source == Source::ImageMapping && (!mapped || mapped == MAP_FAILED))
            _exit(1);
        for (int64_t done = 0; done < bytes; done += kChunkBytes) {
            const char* from = mapped ? mapped + done % kImageBytes : chunk.data();
            for (size_t sent = 0; sent < chunk.size();) {
                const ssize_t n = ::write(out, from + sent, chunk.size() - sent);
                if (n <= 0)
                    _exit(1);
                sent += size_t(n);
            }
        }
        _exit(0);
    }
    const int in = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    std::vector<char> chunk(static_cast<size_t>(kChunkBytes));
    int64_t received = 0;
    for (ssize_t n = 1; in >= 0 && n > 0 && received < bytes; received += n > 0 ? n : 0)
        n = ::read(in, chunk.data(), chunk.size());
    const Usage here = ThreadUsage(getpid(), getpid()) - hereBefore;
    if (in >= 0)
        ::close(in);
    int status = 0;
    rusage senderUsage{};
    wait4(sender, &status, 0, &senderUsage);
    if (received != bytes || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "failed: the plain transfer received " + std::to_string(received) + " bytes";
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    const Usage sent{seconds(senderUsage.ru_utime) + seconds(senderUsage.ru_stime), senderUsage.ru_nvcsw};
    return "received " + std::to_string(received) + " bytes; " + UsageText(here, sent, bytes);
}

} // namespace

int main(int argc, char** argv)
{
    const int hosted = RemotePair::ServeIfAsked(argc, argv);
    if (hosted >= 0)
        return hosted;
    QCoreApplication app(argc, argv);
    PerfRows::ParseArguments(argc, argv);
    ImageChecksum();
    {
        RemotePair pair(Image());
        auto local = std::make_shared<LocalFile>(Image(), false, kBlockSize);
        if (!pair.Disk() || !local->Open()) {
            std::printf("Remote read: the peer's disk is not listed\n");
            PerfRows::Miss("Remote read", "no peer");
        } else {
            const PerfRows::Side plain{"plain TCP transfer", [] { return PlainTransfer(kPasses, Source::ReusedBuffer); }};
            const PerfRows::Side mapped{"plain TCP of the image", [] { return PlainTransfer(kPasses, Source::ImageMapping); }};
            PerfRows::Row("Read 256 MiB of a peer's disk (host in its own process, a worker splicing each reply's "
                          "bytes from the image into a pipe and the main thread splicing them on to the socket) over 127.0.0.1 "
                          "four times over through its container in 1 MiB reads on the main thread, each received "
                          "into a buffer of its own with at least 8 MiB asked for ahead, against a plain TCP transfer "
                          "of as many bytes (a process of its own writing 1 MiB at a time from a reused buffer, read "
                          "1 MiB at a time into a reused buffer)",
                          ThroughContainer(pair, kPasses),
                          plain, 1.1, false);
            PerfRows::Row("The same through the block iterator on a fiber in 1 MiB chunks, the reads handed off the "
                          "fiber, as Disk > Scan and Copy read, against the same plain TCP transfer",
                          ThroughIterator(pair, kPasses),
                          plain, 1.1, false);
            PerfRows::Row("The same through its container on the main thread against a plain TCP transfer of the image's "
                          "own bytes, its process writing them 1 MiB at a time from the image's mapping (the system's "
                          "cache), as a host of a disk must take them: the reused buffer of the rows above stays in "
                          "its processor's cache, which a disk's bytes never are",
                          ThroughContainer(pair, kPasses),
                          mapped, 1.1, false);
            PerfRows::Row("For scale: the same image read locally through the block iterator, against the plain TCP "
                          "transfer",
                          {"Dravik local file (fiber)", [&] { return ReadThroughIterator(local, kPasses); }}, plain, 0,
                          false);
        }
    }
    // Across a link: held to 1 Gbit/s the image is read once per run (a pass takes some 2.2 s);
    // across a fast link whose rate nothing holds (what the ends and the relay reach, some 1.5 GB/s
    // here) four times over, as over loopback. There a reader must keep as many bytes asked for as
    // the link carries in a round trip: 8 MiB in flight across 10 ms is some 800 MB/s at most.
    struct Across {
        int milliseconds;
        double bitsPerSecond; // 0: none held
    };
    for (const Across a : {Across{1, 1e9}, Across{10, 1e9}, Across{1, 0}, Across{10, 0}}) {
        const LinkRelay::Shape link{std::chrono::milliseconds(a.milliseconds), a.bitsPerSecond};
        const bool rated = a.bitsPerSecond > 0;
        const int passes = rated ? 1 : kPasses;
        const std::string across =
            "Across a " + std::string(rated ? "" : "fast ") + "link of " + std::to_string(a.milliseconds) +
            " ms round trip " + (rated ? "held to 1 Gbit/s" : "with no rate held") +
            " (a relay of the benchmark's own on 127.0.0.1): ";
        const std::string containerRow = across + "read 256 MiB of a peer's disk " + (rated ? "once" : "four times over") +
                                         " through its container in 1 MiB reads on the main thread, against a plain "
                                         "TCP transfer of as many bytes through the same relay";
        const std::string iteratorRow = across + "the same through the block iterator on a fiber in 1 MiB chunks, as "
                                                 "Disk > Scan and Copy read, against the same plain TCP transfer";
        if (!PerfRows::Wanted(containerRow) && !PerfRows::Wanted(iteratorRow))
            continue;
        RemotePair pair(Image(), link);
        if (!pair.Disk()) {
            std::printf("Remote read across a link: the peer's disk is not listed\n");
            PerfRows::Miss(across, "no peer");
            continue;
        }
        const PerfRows::Side plain{"plain TCP transfer",
                                   [&link, passes] { return PlainTransfer(passes, Source::ReusedBuffer, link); }};
        PerfRows::Row(containerRow, ThroughContainer(pair, passes), plain, 1.1, false);
        PerfRows::Row(iteratorRow, ThroughIterator(pair, passes), plain, 1.1, false);
    }
    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
    return PerfRows::ExitCode();
}
