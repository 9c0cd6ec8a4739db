#pragma once
// An image file of text for the search benchmarks: lines of 63 pseudo-random lower-case letters
// (grep works line by line, so the standard tools can search it too), with patterns written at
// the offsets given.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace TextImage {

// Writes bytes (a multiple of 1 MiB) to path; no pattern may cross a 1 MiB boundary.
inline bool Write(const std::filesystem::path& path, int64_t bytes,
                  const std::vector<std::pair<int64_t, std::string>>& patterns)
{
    constexpr int64_t kChunkBytes = 1 << 20;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string chunk(size_t(kChunkBytes), '\n');
    uint32_t x = 12345;
    for (size_t i = 0; i < chunk.size(); ++i) {
        x = x * 1103515245u + 12345u;
        if (i % 64 != 63)
            chunk[i] = char('a' + (x >> 16) % 26);
    }
    for (int64_t done = 0; done < bytes; done += kChunkBytes) {
        std::string piece = chunk;
        for (const auto& [offset, pattern] : patterns)
            if (offset >= done && offset < done + kChunkBytes)
                piece.replace(size_t(offset - done), pattern.size(), pattern);
        out.write(piece.data(), std::streamsize(piece.size()));
    }
    return bool(out.flush());
}

} // namespace TextImage
