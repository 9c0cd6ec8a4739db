// Reading 1 GiB through a container in 1 MiB chunks from a disk held in memory, against a plain
// memcpy of the same bytes in the same chunks. bench/compare.sh prints the ratio.
#include "FakeDisk.h"
#include "model/BlockPartition.h"
#include "model/Container.h"
#include "model/DataCache.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Three benchmarks go over one shared in-memory disk, built on first use and kept until the
// process ends. The two container benchmarks run the same timed loop and differ only in the
// container they hand to it, while the plain copy reads the disk's bytes directly as the baseline.
constexpr int64_t kDiskBytes = int64_t(1) << 30;
constexpr int32_t kChunkBytes = 1 << 20;
constexpr int32_t kBlockSize = 512;

const std::shared_ptr<FakeDisk>& Disk()
{
    static std::shared_ptr<FakeDisk> disk = [] {
        auto d = FakeDisk::Make(kBlockSize, kDiskBytes / kBlockSize, "/dev/membench");
        d->SetPostNotices(false);
        return d;
    }();
    return disk;
}

void ReadAllChunks(benchmark::State& state, const std::shared_ptr<Container>& c)
{
    // Counted in the container's own blocks so that a read stays 1 MiB: 512-byte blocks give 2048
    // per read, and 1024 reads cover the 1 GiB disk.
    const int32_t blocksPerChunk = kChunkBytes / int32_t(c->BlockSize());
    for (auto _ : state) {
        for (int64_t block = 0; block < c->BlockCount(); block += blocksPerChunk) {
            std::shared_ptr<DataCache> chunk = c->ReadBlocks(block, blocksPerChunk);
            if (!chunk) {
                // The return must follow, since marking the run as failed does not leave the loop
                // by itself.
                state.SkipWithError("read failed");
                return;
            }
            benchmark::DoNotOptimize(chunk->Data());
        }
        // Emptied after each pass so that entries do not pile up over the iterations.
        Disk()->calls.clear();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * c->BlockCount() * c->BlockSize());
}

void ContainerRead(benchmark::State& state)
{
    ReadAllChunks(state, std::make_shared<Container>(Disk(), kBlockSize));
}

// The same bytes through a partition, so every chunk walks one mapping level.
void PartitionRead(benchmark::State& state)
{
    auto whole = std::make_shared<Container>(Disk(), kBlockSize);
    ReadAllChunks(state, std::make_shared<BlockPartition>(whole, 0, kDiskBytes, 4096));
}

void Memcpy(benchmark::State& state)
{
    const uint8_t* source = Disk()->Bytes().data();
    std::vector<uint8_t> chunk(kChunkBytes);
    for (auto _ : state) {
        for (int64_t offset = 0; offset < kDiskBytes; offset += kChunkBytes) {
            std::memcpy(chunk.data(), source + offset, kChunkBytes);
            benchmark::DoNotOptimize(chunk.data());
            // Makes the compiler treat the copied bytes as read, so it cannot drop a copy that the
            // next one overwrites.
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kDiskBytes);
}

} // namespace

BENCHMARK(ContainerRead)->Unit(benchmark::kMillisecond);
BENCHMARK(PartitionRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
