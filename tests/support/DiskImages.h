#pragma once
// Disk images for the tests of partition maps and volumes: image files opened as containers,
// in-memory disks, the shared sample images unpacked, and the real tools found on this machine.
// Header-only: a test folder that includes it depends on localdisk.

#include "TestSupport.h"
#include "localdisk/BlockMemory.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace DiskImages {

// The container of blockSize-byte blocks over an image file, opened read-only; none when it fails.
inline std::shared_ptr<Container> OpenImage(const std::filesystem::path& file, int32_t blockSize = 512)
{
    auto disk = std::make_shared<LocalFile>(file, false, blockSize);
    const TestSupport::TestsOwnUse own; // the test's set-up
    if (!disk->Open())
        return nullptr;
    return std::make_shared<Container>(disk, blockSize);
}

// The container over bytes held in memory.
inline std::shared_ptr<Container> MemoryDisk(std::shared_ptr<MemoryBlock> bytes, int32_t blockSize = 512)
{
    auto disk = std::make_shared<BlockMemory>("Test", "memory disk", std::move(bytes), blockSize);
    disk->Open();
    return std::make_shared<Container>(disk, blockSize);
}

// The path of a tool in PATH, /sbin or /usr/sbin; "" when it is not installed.
inline std::string Tool(const std::string& name)
{
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        std::filesystem::path p = std::filesystem::path(dir) / name;
        if (std::filesystem::exists(p))
            return p.string();
    }
    return TestSupport::HaveTool(name) ? name : std::string();
}

// Runs a tool found by Tool (argv[0] is its name); its exit code, -1 when it is missing.
inline int RunTool(std::vector<std::string> argv, std::string* output = nullptr)
{
    argv[0] = Tool(argv[0]);
    if (argv[0].empty())
        return -1;
    return TestSupport::Run(argv, output);
}

// Runs a tool with the file as its standard input (sfdisk takes its script so).
inline int RunToolWithInput(std::vector<std::string> argv, const std::filesystem::path& input,
                            std::string* output = nullptr)
{
    argv[0] = Tool(argv[0]);
    if (argv[0].empty())
        return -1;
    return TestSupport::RunWithInput(argv, input, output);
}

// The shared util-linux sample images folder (a test checks it with ASSERT_SAMPLE_EXISTS).
inline std::filesystem::path UtilLinuxDir()
{
    return TestSupport::TestDataDir() / "util-linux";
}

// Unpacks an xz-compressed sample into dir; the unpacked file's path, empty when it fails.
inline std::filesystem::path Unpack(const TestSupport::TempDir& dir, const std::filesystem::path& xzFile)
{
    std::filesystem::path copy = dir / xzFile.filename().string();
    std::error_code ec;
    std::filesystem::copy_file(xzFile, copy, std::filesystem::copy_options::overwrite_existing, ec);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    if (ec || RunTool({"xz", "-d", "-f", copy.string()}) != 0)
        return {};
    return copy.replace_extension();
}

// A new zero-filled file of the given size.
inline std::filesystem::path MakeBlankImage(const TestSupport::TempDir& dir, const std::string& name, int64_t bytes)
{
    std::filesystem::path file = dir / name;
    TestSupport::WriteFile(file, "");
    std::filesystem::resize_file(file, uintmax_t(bytes));
    return file;
}

// A 16 MiB FAT volume made by the real tools, holding BIG.BIN with the given contents (written to
// dir first).
inline void MakeFatImage(const std::filesystem::path& image, const TestSupport::TempDir& dir, const std::string& contents)
{
    ASSERT_FALSE(Tool("mkfs.fat").empty()) << "mkfs.fat is missing (dosfstools)";
    ASSERT_FALSE(Tool("mcopy").empty()) << "mcopy is missing (mtools)";
    ASSERT_EQ(RunTool({"mkfs.fat", "-F", "16", "-C", image.string(), "32768"}), 0);
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    TestSupport::WriteFile(dir / "BIG.BIN", contents);
    ASSERT_EQ(RunTool({"mcopy", "-i", image.string(), (dir / "BIG.BIN").string(), "::/BIG.BIN"}), 0);
}

} // namespace DiskImages
