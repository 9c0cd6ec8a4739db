// Speed of the hex view: a full repaint of a 4096-byte block at 1024 x 768, and paging through the
// block numbers of a 1 TiB sparse image with the 64-bit scroll bar (which must reach the last
// block exactly).
#include "hexedit/HexEditCanvas.h"
#include "hexedit/HexEditHost.h"
#include "widgets/ScrollBar64.h"

#include <QApplication>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

class BlockHost : public HexEditHost {
public:
    explicit BlockHost(std::string bytes) : data(std::move(bytes)) {}
    std::string GetData(int32_t length, int32_t start) override
    {
        if (start < 0 || size_t(start) >= data.size() || length <= 0)
            return {};
        return data.substr(size_t(start), size_t(length));
    }
    int32_t GetTotalDataLength() override { return int32_t(data.size()); }
    std::string data;
};

void FullRepaint4096(benchmark::State& state)
{
    std::string bytes(4096, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + i / 13);
    BlockHost host(bytes);
    HexEditCanvas canvas(&host);
    canvas.resize(1024, 768);
    canvas.Event_Open();
    canvas.SetDrawStripes(true);
    canvas.SetSelection(100, 700); // a selection figure in both columns
    for (auto _ : state) {
        canvas.Event_Paint();
        benchmark::DoNotOptimize(canvas.BackingImage().constBits());
    }
}

// The block numbers of a sparse image of 1 TiB in 512-byte blocks (2^31 blocks), paged through
// the way the block viewer's scroller is: page steps of the bar beneath, then the last block.
void ScrollBar64SparseTiB(benchmark::State& state)
{
    const std::filesystem::path image =
        std::filesystem::temp_directory_path() / ("dravik-bench-tib-" + std::to_string(getpid()) + ".img");
    std::ofstream(image).close();
    std::filesystem::resize_file(image, uint64_t(1) << 40);
    const int64_t blocks = int64_t(std::filesystem::file_size(image) / 512);
    std::filesystem::remove(image);

    ScrollBar64 bar(Qt::Vertical);
    bar.SetMinimum(0);
    bar.SetMaximum(blocks - 1);
    bar.setPageStep(1 << 20);
    int64_t steps = 0;
    for (auto _ : state) {
        for (int v = bar.minimum(); v < bar.maximum(); v += bar.pageStep()) {
            bar.setValue(v);
            benchmark::DoNotOptimize(bar.Value());
            ++steps;
        }
        bar.setValue(bar.maximum());
        const int64_t last = std::min(bar.Value(), bar.Maximum());
        if (last != blocks - 1) {
            state.SkipWithError("the last block cannot be reached");
            break;
        }
    }
    state.counters["blocks"] = double(blocks);
    state.counters["divider"] = double(bar.Divider());
    state.SetItemsProcessed(steps);
}

} // namespace

BENCHMARK(FullRepaint4096)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(ScrollBar64SparseTiB)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
