#pragma once
// Shared pieces of the raw-device tests: a device read through a plain file with the geometry the
// test chooses, and a fake sysfs tree.

#include "journal/JournalIterator.h"
#include "localdisk/LocalDevice.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// A device whose node is a file of the test; its geometry is what the test says, or the kernel's
// answer for that file when kernelGeometry is set.
class FileBackedDevice : public LocalDevice {
public:
    FileBackedDevice(std::string kernelName, const std::filesystem::path& node, int64_t blockSize)
        : LocalDevice(std::move(kernelName), node.string())
        , node_(node)
        , blockSize_(blockSize)
    {
    }
    bool kernelGeometry = false;
    bool failInquiry = false;
    std::optional<int64_t> totalBytes;

protected:
    bool inquireDiskGeom(int64_t& blockSize, int64_t& bytes) override
    {
        if (kernelGeometry)
            return LocalDevice::inquireDiskGeom(blockSize, bytes);
        if (failInquiry) {
            errno = ENOTTY;
            return false;
        }
        blockSize = blockSize_;
        bytes = totalBytes ? *totalBytes : int64_t(std::filesystem::file_size(node_));
        return true;
    }

private:
    std::filesystem::path node_;
    int64_t blockSize_;
};

// A /sys tree for the sysfs seam.
class FakeSysfs {
public:
    explicit FakeSysfs(std::filesystem::path root)
        : root_(std::move(root))
    {
        std::filesystem::create_directories(root_ / "block");
    }
    const std::filesystem::path& Root() const { return root_; }
    // An attribute file below block/, made with its folders.
    void Set(const std::string& relative, const std::string& text)
    {
        std::filesystem::path file = root_ / "block" / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text << "\n";
    }
    void Remove(const std::string& relative) { std::filesystem::remove_all(root_ / "block" / relative); }

private:
    std::filesystem::path root_;
};

// The block numbers of the disk's journal entries in file order (-1 for a comment entry); empty
// when the disk has no journal.
inline std::vector<int64_t> JournalBlocks(LocalDevice& device)
{
    std::vector<int64_t> blocks;
    auto entries = device.NewJournalIterator(false);
    JournalEntryInfo entry;
    bool error = false;
    while (entries && entries->GetNextEntry(entry, error))
        blocks.push_back(entry.blockNumber);
    return blocks;
}
