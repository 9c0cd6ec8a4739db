// One libFuzzer program: DRAVIK_FUZZ_TARGET names the entry it runs.
#include "FuzzEntries.h"

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

FuzzEntries::Entry theEntry = nullptr;
// The largest input run, told when the run ends (scripts/fuzz puts it in its table): whether the
// inputs grew to the sizes the target reads.
size_t largestInput = 0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Nothing a target does may touch the user's own settings.
    static std::string config = (std::filesystem::temp_directory_path() / "dravik-fuzz-config-XXXXXX").string();
    if (mkdtemp(config.data())) {
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(config, ec);
        });
    }
    // The template view is a widget: the offscreen platform serves it without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static auto app = std::make_unique<QApplication>(*argc, *argv);
    const FuzzEntries::Target* target = FuzzEntries::Find(DRAVIK_FUZZ_TARGET);
    if (!target) {
        std::fprintf(stderr, "no fuzz entry named %s\n", DRAVIK_FUZZ_TARGET);
        std::abort();
    }
    theEntry = target->entry;
    std::atexit([] { std::fprintf(stderr, "stat::largest_input_bytes: %zu\n", largestInput); });
    if (target->prepare)
        target->prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    largestInput = std::max(largestInput, size);
    return theEntry(data, size);
}
