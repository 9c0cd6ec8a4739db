// Reading a 256 MiB image file through a peer's disk over 127.0.0.1, the host in a process of its
// own, as users read it: through the disk's container in 1 MiB reads on the main context, and
// through the block iterator on a fiber as Disk > Scan and Copy read. Both are held against the
// plain TCP transfer of as many bytes measured in the same run: the most any client over this
// machine's loopback can do. A run reads the image four times over: one pass takes some 70 ms,
// short enough for a scheduler's hiccup of a few milliseconds to move a run by a tenth. A last row
// without a goal shows the same iterator reading the image locally, for scale.
//   bench_RemoteRead [--runs N] [--only <text in the labels of the rows to run>]
//     [--skip <text in the labels of rows not to run>]...
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "operations/BlockIteratorProcessing.h"
#include "operations/BlockIteratorTask.h"

#include "PerfRows.h"
#include "RemotePair.h"
#include "TaskRun.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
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

// The whole disk through its container in 1 MiB reads on the main context, kPasses times.
std::string ReadThroughContainer(const std::shared_ptr<DiskAccessor>& disk)
{
    const std::shared_ptr<Container> container = Blocks(disk);
    const int32_t perRead = kChunkBytes / kBlockSize;
    for (int pass = 0; pass < kPasses; ++pass) {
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
// Disk > Scan... runs it (1 MiB chunks, the reads handed off the fiber), kPasses times.
std::string ReadThroughIterator(const std::shared_ptr<DiskAccessor>& disk)
{
    const std::shared_ptr<Container> container = Blocks(disk);
    for (int pass = 0; pass < kPasses; ++pass) {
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

// The ceiling: the same bytes sent by a process of their own over 127.0.0.1 in 1 MiB writes from a
// reused buffer and received into a reused buffer, with nothing else done.
std::string PlainTransfer()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return "failed: no listening socket";
    const pid_t sender = fork();
    if (sender == 0) {
        const int out = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            _exit(1);
        std::vector<char> chunk(static_cast<size_t>(kChunkBytes), 'x');
        for (int64_t done = 0; done < kImageBytes * kPasses; done += kChunkBytes)
            for (size_t sent = 0; sent < chunk.size();) {
                const ssize_t n = ::write(out, chunk.data() + sent, chunk.size() - sent);
                if (n <= 0)
                    _exit(1);
                sent += size_t(n);
            }
        _exit(0);
    }
    const int in = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    std::vector<char> chunk(static_cast<size_t>(kChunkBytes));
    int64_t received = 0;
    for (ssize_t n = 1; in >= 0 && n > 0 && received < kImageBytes * kPasses; received += n > 0 ? n : 0)
        n = ::read(in, chunk.data(), chunk.size());
    if (in >= 0)
        ::close(in);
    int status = 0;
    waitpid(sender, &status, 0);
    if (received != kImageBytes * kPasses || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "failed: the plain transfer received " + std::to_string(received) + " bytes";
    return "received " + std::to_string(received) + " bytes";
}

} // namespace

int main(int argc, char** argv)
{
    const int hosted = RemotePair::ServeIfAsked(argc, argv);
    if (hosted >= 0)
        return hosted;
    QCoreApplication app(argc, argv);
    PerfRows::ParseArguments(argc, argv);
    {
        RemotePair pair(Image());
        auto local = std::make_shared<LocalFile>(Image(), false, kBlockSize);
        ImageChecksum();
        if (!pair.Disk() || !local->Open()) {
            std::printf("Remote read: the peer's disk is not listed\n");
            PerfRows::Miss("Remote read", "no peer");
        } else {
            const PerfRows::Side plain{"plain TCP transfer", PlainTransfer};
            PerfRows::Row("Read 256 MiB of a peer's disk (host in its own process, sending each cached reply "
                          "spliced, from the image's mapping or copied, whichever it measured fastest) over 127.0.0.1 "
                          "four times over through its container in 1 MiB reads on the main thread, each received "
                          "into a buffer of its own with 8 MiB asked for ahead, against a plain TCP transfer of as many "
                          "bytes (a process of its own writing 1 MiB at a time from a reused buffer, read 1 MiB at a "
                          "time into a reused buffer)",
                          {"Dravik remote disk (main)", [&] { return ReadThroughContainer(pair.Disk()); }}, plain, 1.1,
                          false);
            PerfRows::Row("The same through the block iterator on a fiber in 1 MiB chunks, the reads handed off the "
                          "fiber, as Disk > Scan and Copy read, against the same plain TCP transfer",
                          {"Dravik remote disk (fiber)", [&] { return ReadThroughIterator(pair.Disk()); }}, plain, 1.1,
                          false);
            PerfRows::Row("For scale: the same image read locally through the block iterator, against the plain TCP "
                          "transfer",
                          {"Dravik local file (fiber)", [&] { return ReadThroughIterator(local); }}, plain, 0, false);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
    return PerfRows::ExitCode();
}
