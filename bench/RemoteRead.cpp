// Reading a 256 MiB image file in 1 MiB requests through a peer's disk over 127.0.0.1 (both copies
// in this process), against reading the same image in the same 1 MiB pieces locally.
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "localdisk/LocalDisks.h"
#include "localdisk/LocalFile.h"
#include "remote/RemoteConnection.h"

#include "RatioMain.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace {

constexpr int64_t kImageBytes = int64_t(256) << 20;
constexpr int32_t kChunkBytes = 1 << 20;

std::map<std::string, double> secondsPerRun;

std::filesystem::path Folder()
{
    return std::filesystem::temp_directory_path() / ("dravik-bench-" + std::to_string(getpid()));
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
                chunk[i] = char(done >> 20);
            out.write(chunk.data(), std::streamsize(chunk.size()));
        }
        return path;
    }();
    return image;
}

// Reads the whole disk in 1 MiB pieces; the seconds it took, or a negative value on failure.
double ReadAll(DiskAccessor& disk)
{
    MemoryBlock buffer{size_t(kChunkBytes)};
    const auto start = std::chrono::steady_clock::now();
    for (int64_t offset = 0; offset < kImageBytes; offset += kChunkBytes)
        if (!disk.ReadData(offset, kChunkBytes, &buffer, 0))
            return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Record(benchmark::State& state, const std::string& name, double total)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageBytes);
    secondsPerRun[name] = total / double(std::max<int64_t>(1, state.iterations()));
}

void LocalRead(benchmark::State& state)
{
    auto disk = std::make_shared<LocalFile>(Image(), false, 512);
    if (!disk->Open()) {
        state.SkipWithError("the image does not open");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const double seconds = ReadAll(*disk);
        if (seconds < 0) {
            state.SkipWithError(disk->LastErrorMsg().c_str());
            return;
        }
        total += seconds;
    }
    Record(state, "local", total);
}

void RemoteRead(benchmark::State& state)
{
    Seams::SetDialogResponder([](const Seams::DialogRequest&) { return Seams::DialogAnswer{}; });
    auto localDisks = std::make_shared<LocalDisks>();
    if (!localDisks->AddFile(std::make_shared<LocalFile>(Image(), false, 512))) {
        state.SkipWithError("the image does not open");
        return;
    }
    auto host = std::make_shared<RemoteConnection>(localDisks);
    auto client = std::make_shared<RemoteConnection>(localDisks);
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const int32_t port = probe.serverPort();
    probe.close();
    host->Start(false, "", port, QHostAddress::LocalHost);
    client->Start(true, "127.0.0.1", port);
    for (int i = 0; i < 5000 && !(host->IsConnected() && client->IsConnected()); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    std::vector<std::shared_ptr<DiskAccessor>> disks;
    if (client->AskToSeeDisks(5) == RemoteConnection::ListAnswer::Granted)
        client->FindDisks(disks);
    if (disks.size() != 1) {
        state.SkipWithError("the peer's disk is not listed");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const double seconds = ReadAll(*disks[0]);
        if (seconds < 0) {
            state.SkipWithError(disks[0]->LastErrorMsg().c_str());
            break;
        }
        total += seconds;
    }
    Record(state, "remote", total);
    client->Stop();
}

} // namespace

BENCHMARK(LocalRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(RemoteRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv)
{
    return RatioMain::Run(argc, argv, Folder(), secondsPerRun, "remote", "local",
                          "Reading 256 MiB from a peer over 127.0.0.1 takes %.2fx the time of reading it locally\n");
}
