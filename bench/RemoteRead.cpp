// Reading a 256 MiB image file in 1 MiB requests through a peer's disk over 127.0.0.1, the host in
// a process of its own, against reading the same image in the same 1 MiB pieces locally: once on
// the main context, once on a fiber inside a blocking-call scope, as Disk > Scan and Copy read. A
// last row without a goal shows the ceiling: a plain TCP transfer of as many bytes.
//   bench_RemoteRead [--runs N] [--only <text in the labels of the rows to run>]
#include "framework/BlockingCall.h"
#include "framework/MemoryBlock.h"
#include "framework/Thread.h"
#include "localdisk/LocalFile.h"

#include "PerfRows.h"
#include "RemotePair.h"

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

// The whole disk in 1 MiB requests; a checksum of what was read, for the check that both sides
// read the same.
std::string ReadAll(DiskAccessor& disk)
{
    MemoryBlock buffer{size_t(kChunkBytes)};
    uint64_t sum = 0;
    for (int64_t offset = 0; offset < kImageBytes; offset += kChunkBytes) {
        if (!disk.ReadData(offset, kChunkBytes, &buffer, 0))
            return "read failed at " + std::to_string(offset) + ": " + disk.LastErrorMsg();
        for (size_t i = 0; i < buffer.Size(); i += 4096)
            sum = sum * 31 + buffer.Data()[i];
    }
    return "checksum " + std::to_string(sum);
}

// The same read on a fiber inside a blocking-call scope, the event loop running meanwhile.
std::string ReadAllOnFiber(DiskAccessor& disk)
{
    std::string result;
    QEventLoop loop;
    Thread reader([&] {
        BlockingCall::Scope scope([] { return false; });
        result = ReadAll(disk);
        loop.quit();
    });
    reader.Run();
    loop.exec();
    return result;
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
        for (int64_t done = 0; done < kImageBytes; done += kChunkBytes)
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
    for (ssize_t n = 1; in >= 0 && n > 0 && received < kImageBytes; received += n > 0 ? n : 0)
        n = ::read(in, chunk.data(), chunk.size());
    if (in >= 0)
        ::close(in);
    int status = 0;
    waitpid(sender, &status, 0);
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
        auto local = std::make_shared<LocalFile>(Image(), false, 512);
        if (!pair.Disk() || !local->Open()) {
            std::printf("Remote read: the peer's disk is not listed\n");
            PerfRows::Miss("Remote read", "no peer");
        } else {
            PerfRows::Row("Read 256 MiB from a peer (host in its own process) over 127.0.0.1 in 1 MiB requests, "
                          "main thread, against the same reads locally",
                          {"Dravik RemoteDisk (main)", [&] { return ReadAll(*pair.Disk()); }},
                          {"Dravik LocalFile (main)", [&] { return ReadAll(*local); }}, 3.0);
            PerfRows::Row("The same on a fiber, as Disk > Scan and Copy read",
                          {"Dravik RemoteDisk (fiber)", [&] { return ReadAllOnFiber(*pair.Disk()); }},
                          {"Dravik LocalFile (fiber)", [&] { return ReadAllOnFiber(*local); }}, 3.0);
            PerfRows::Row("The ceiling of this machine: 256 MiB sent by another process over 127.0.0.1 in 1 MiB "
                          "writes and nothing else, against the local read",
                          {"plain TCP transfer", PlainTransfer}, {"Dravik LocalFile (main)", [&] { return ReadAll(*local); }},
                          0, false);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
    return PerfRows::ExitCode();
}
