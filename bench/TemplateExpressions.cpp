// A compiled match rule and a summary expression of a template, each run a million times through
// the template expression classes over a 512-byte block in a view context, against the same two
// expressions in Lua 5.4 (bench/compare.d/template-expressions.sh runs both and prints the times).
#include "model/DataCache.h"
#include "templates/elements/DataView.h"
#include "templates/elements/TemplateConstants.h"
#include "templates/scripts/BoolExpr.h"
#include "templates/scripts/StrExpr.h"
#include "templates/scripts/ViewContext.h"

#include <benchmark/benchmark.h>

namespace {

using namespace Templates;

// An MBR-like block: a partition entry at 446 and the signature at 510.
Templates::DataViewPtr Block()
{
    MemoryBlock bytes(512);
    for (size_t k = 0; k < 512; ++k)
        bytes.SetUInt8(k, uint8_t(k * 37 + 11));
    bytes.SetUInt8(446, 0x80);
    bytes.SetUInt8(450, 0x0C);
    bytes.SetUInt32(454, 2048);
    bytes.SetUInt32(458, 1953523712);
    bytes.SetUInt8(510, 0x55);
    bytes.SetUInt8(511, 0xAA);
    auto context = std::make_shared<ViewContext>("partition", "Partition", nullptr);
    return DataView::New(context, DataCache::FromMemoryBlock(bytes), nullptr, 0);
}

const char* const kMatchRule =
    "Data_uint16(510) = &HAA55 And (Data_uint8(446) = 0 Or Data_uint8(446) = &H80) And Data_string(3, 8) <> \"NTFS    \"";
const char* const kSummary =
    "\"start \" + IntStr(Data_uint32(454)) + \", \" + IntStr(Data_uint32(458)) + \" blocks, type \" + HexStr(Data_uint8(450), 2)";

void MatchRule(benchmark::State& state)
{
    DataViewPtr cursor = Block();
    BoolExpr rule(kMatchRule, nullptr, EndiannessLittle, "", "", "1");
    bool result = false;
    for (auto _ : state) {
        result = rule.EvalsTrue(cursor.get());
        benchmark::DoNotOptimize(result);
    }
    state.counters["result"] = result;
}
BENCHMARK(MatchRule)->Iterations(1000000);

void Summary(benchmark::State& state)
{
    DataViewPtr cursor = Block();
    StrExpr summary(kSummary, nullptr, EndiannessLittle, "", "", "1");
    std::string text;
    for (auto _ : state) {
        text = summary.StrVal(cursor.get());
        benchmark::DoNotOptimize(text);
    }
    state.SetLabel(text);
}
BENCHMARK(Summary)->Iterations(1000000);

} // namespace

BENCHMARK_MAIN();
