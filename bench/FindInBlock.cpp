// Finding bytes in one large block, against glibc's memmem on the same buffer.
#include "core/Globals.h"
#include "framework/MemoryBlock.h"
#include "core/FindParams.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

// 67108864 bytes, which still fits the int32_t passed to FindInBlock.
constexpr size_t kSize = 64u << 20;

// Built on the first call, ahead of either timed loop, then shared, so both sides search identical
// bytes.
const MemoryBlock& Haystack()
{
    static MemoryBlock block = [] {
        MemoryBlock m(kSize);
        uint32_t x = 12345;
        for (size_t i = 0; i < kSize; ++i) {
            x = x * 1103515245u + 12345u;
            // The low bits of such a generator repeat quickly, hence the shift: the first x,
            // 3554416254, gives 54236 % 26 = 0, an 'a'.
            m.Data()[i] = uint8_t('a' + (x >> 16) % 26);
        }
        // The needle fills the last 16 bytes and shares no character with the lowercase filler, so
        // a forward search must cross the whole buffer.
        m.SetStringValue(kSize - 16, "0123456789ABCDEF");
        return m;
    }();
    return block;
}

void FindInBlockForward(benchmark::State& state)
{
    const MemoryBlock& m = Haystack();
    FindParams p;
    p.atOffset = -1;
    p.caseMatters = true;
    p.dataToFind = "0123456789ABCDEF";
    for (auto _ : state) {
        int32_t found = -1;
        benchmark::DoNotOptimize(Globals::FindInBlock(m, 0, int32_t(kSize), 0, p, found));
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void Memmem(benchmark::State& state)
{
    const MemoryBlock& m = Haystack();
    const char* needle = "0123456789ABCDEF";
    for (auto _ : state)
        benchmark::DoNotOptimize(memmem(m.Data(), kSize, needle, 16));
    // Counting all 64 MiB per iteration is right because the only match ends the buffer.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

} // namespace

BENCHMARK(FindInBlockForward)->Unit(benchmark::kMillisecond);
BENCHMARK(Memmem)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
