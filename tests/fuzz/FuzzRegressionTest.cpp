// Every input the fuzzers found a fault with (fuzz/regressions/<target>) and every seed of their
// corpora (fuzz/corpus/<target>), run through the fuzz targets' own entry functions: each must be
// read to its end without a crash, an escaping exception or, in the sanitizer build, a report.

#include "FuzzEntries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace FuzzEntries {

void PrintTo(const Target& target, std::ostream* out)
{
    *out << target.name;
}

} // namespace FuzzEntries

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs(const fs::path& folder)
{
    std::vector<fs::path> files;
    if (fs::is_directory(folder))
        for (const auto& item : fs::directory_iterator(folder))
            if (item.is_regular_file())
                files.push_back(item.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string Bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzInputs : public ::testing::TestWithParam<FuzzEntries::Target> {};

TEST_P(FuzzInputs, SavedInputsAndSeedsAreReadSafely)
{
    const fs::path root = DRAVIK_FUZZ_DIR;
    const std::string name(GetParam().name);
    const std::vector<fs::path> seeds = Inputs(root / "corpus" / name);
    ASSERT_FALSE(seeds.empty()) << "no seeds in " << (root / "corpus" / name);
    std::vector<fs::path> inputs = Inputs(root / "regressions" / name);
    inputs.insert(inputs.end(), seeds.begin(), seeds.end());
    for (const fs::path& input : inputs) {
        SCOPED_TRACE(input.string());
        const std::string bytes = Bytes(input);
        EXPECT_EQ(GetParam().entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

std::string TargetName(const ::testing::TestParamInfo<FuzzEntries::Target>& info)
{
    return std::string(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(FuzzEntries::All()), TargetName);

} // namespace
