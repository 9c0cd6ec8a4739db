// The script engine against the same programs in Lua 5.4 (bench/compare.d/script-engine.sh runs
// both and prints the ratios): a template-style integer expression over a host's data reads,
// compiled once and run a million times, and a ten-million-turn integer loop.
#include "framework/RuntimeException.h"
#include "framework/script/HostBinding.h"
#include "framework/script/VxScript.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The object the scripts run against: it gives them little-endian reads from a fixed 512-byte
// block and takes their result in p_resultInt.
class BenchHost : public ScriptHost {
public:
    BenchHost() : block(512)
    {
        // The cast keeps the low eight bits, so the pattern is the same in every run: byte 8 is 8
        // * 37 + 11 = 307, stored as 51.
        for (size_t k = 0; k < block.size(); ++k)
            block[k] = static_cast<uint8_t>(k * 37 + 11);
    }
    const HostBinding& ScriptBinding() const override
    {
        // Built on the first call and shared by every BenchHost; it holds member pointers, not the
        // state of one host.
        static const HostBinding binding = HostBinding()
            .Method("Data_uint8", &BenchHost::Data_uint8)
            .Method("Data_uint16le", &BenchHost::Data_uint16le)
            .Method("Data_uint32le", &BenchHost::Data_uint32le)
            .Property("p_resultInt", &BenchHost::p_resultInt)
            .Property("p_HadRuntimeError", &BenchHost::p_HadRuntimeError);
        return binding;
    }

    int32_t Data_uint8(int32_t ofs) { return at(ofs, 1)[0]; }
    int32_t Data_uint16le(int32_t ofs)
    {
        const uint8_t* p = at(ofs, 2);
        return p[0] | (p[1] << 8);
    }
    // Returns 64 bits because a top byte of 128 or more would not fit a signed 32-bit result.
    int64_t Data_uint32le(int32_t ofs)
    {
        const uint8_t* p = at(ofs, 4);
        return int64_t(p[0]) | (int64_t(p[1]) << 8) | (int64_t(p[2]) << 16) | (int64_t(p[3]) << 24);
    }

    std::vector<uint8_t> block;
    int64_t p_resultInt = 0;
    bool p_HadRuntimeError = false;

private:
    const uint8_t* at(int32_t ofs, int32_t n)
    {
        // The sum is widened to 64 bits so that a large offset cannot overflow past the check.
        // With n = 4, offset 508 passes and 509 throws.
        if (ofs < 0 || int64_t(ofs) + n > int64_t(block.size()))
            throw OutOfBoundsException("outside the block");
        return block.data() + ofs;
    }
};

class BenchScript : public VxScript {
protected:
    void CompilerError(int line, int, const std::string& message) override
    {
        throw RuntimeException("line " + std::to_string(line) + ": " + message);
    }
    void RuntimeError(int, const RuntimeException& error) override { throw RuntimeException(error.Message()); }
};

// With the block's pattern this gives 2726123571 + 60615 * 2 + (122 And 31 = 26) = 2726244827,
// which needs the 64-bit p_resultInt.
const char* const kExpression =
    "try\n"
    " p_resultInt = Data_uint32le(8) + Data_uint16le(12) * 2 + (Data_uint8(3) And &H1F)\n"
    "catch\n"
    " p_HadRuntimeError = true\n"
    "end";

// The sum soon outgrows 32 bits, hence Int64; each turn depends on the s of the turn before.
const char* const kLoop =
    "Dim s As Int64 = 0\n"
    "For i As Int64 = 1 To 10000000\n"
    "  s = (s + i * 7) Xor (i Shr 3)\n"
    "Next\n"
    "p_resultInt = s";

// Compiles once, then runs once per benchmark iteration, as the template code runs.
void RunCompiled(benchmark::State& state, const char* source)
{
    BenchHost host;
    BenchScript script;
    script.SetSource(source);
    script.SetContext(&host);
    // Stands before the state loop, so compiling is not part of the measured time.
    script.Precompile();
    for (auto _ : state) {
        script.Reset();
        script.Run();
        benchmark::DoNotOptimize(host.p_resultInt);
    }
    // Shows the last run's value beside the timing; both programs' results stay below 2^53, so the
    // double holds them exactly.
    state.counters["result"] = static_cast<double>(host.p_resultInt);
}

void TemplateExpression(benchmark::State& state)
{
    RunCompiled(state, kExpression);
}
BENCHMARK(TemplateExpression)->Iterations(1000000);

void IntegerLoop(benchmark::State& state)
{
    RunCompiled(state, kLoop);
}
// Each iteration is a whole ten-million-turn loop, so three are run and reported in milliseconds.
BENCHMARK(IntegerLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
