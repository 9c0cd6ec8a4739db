// fuzz_seeds: writes the large seeds of the targets named (LargeSeeds) into <folder>/<target>/,
// where scripts/fuzz hands them to the fuzz programs beside the kept seeds.
//   fuzz_seeds <folder> <target>...
#include "LargeSeeds.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <folder> <target>...\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    for (int a = 2; a < argc; ++a) {
        const std::filesystem::path into = folder / argv[a];
        std::error_code ec;
        std::filesystem::remove_all(into, ec);
        std::filesystem::create_directories(into, ec);
        for (const LargeSeeds::Seed& seed : LargeSeeds::For(argv[a])) {
            std::ofstream out(into / seed.name, std::ios::binary | std::ios::trunc);
            out.write(seed.bytes.data(), std::streamsize(seed.bytes.size()));
            if (!out.flush()) {
                std::fprintf(stderr, "fuzz_seeds: %s could not be written\n", (into / seed.name).c_str());
                return 1;
            }
        }
    }
    return 0;
}
