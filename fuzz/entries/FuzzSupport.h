#pragma once
// What the fuzz entries share: the seams set for an unattended run, the input as a disk in memory
// and a scratch folder for readers that take a file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

class Container;
class FakeDisk;
class MemoryBlock;

namespace FuzzSupport {

// For the length of one input: every question answered with its action button (so the paths
// behind a consent run too), the log and the beep silent, the Desktop in the scratch folder.
// Restores the machine's seams at the end.
class Unattended {
public:
    Unattended();
    ~Unattended();
    Unattended(const Unattended&) = delete;
    Unattended& operator=(const Unattended&) = delete;
};

// The bytes, padded with zeros to whole blocks.
std::shared_ptr<MemoryBlock> Blocks(const uint8_t* data, size_t size, int32_t blockSize);
// The bytes as an opened read-only disk in memory with its whole-disk container.
std::shared_ptr<Container> MemoryDisk(const uint8_t* data, size_t size, int32_t blockSize);
// The writable disk in memory of 512-byte blocks that the journal and remote targets write to:
// one of each size for the process, what the last input wrote and its record of calls set back to
// a fresh disk's at every call (made anew for every input, it cost more than the reading; set back
// whole, a disk of megabytes did).
std::shared_ptr<FakeDisk> FreshFakeDisk(int64_t blockCount = 64);
// The journal target's disk: room for a backup long enough that its check and its write-back go
// through it in pieces on workers.
constexpr int64_t kJournalDiskBlocks = 20480;
// A folder of this process for the files the readers take, in memory where the machine allows;
// made once, emptied at exit.
const std::filesystem::path& ScratchFolder();
// Writes the bytes to that name in the scratch folder and returns its path.
std::filesystem::path ScratchFile(const std::string& name, std::string_view bytes);

// Reports a fault the sanitizers cannot see (a hang that was cut short, a reader that cannot read
// what the program itself wrote) and aborts, so the fuzzer keeps the input.
[[noreturn]] void Fault(const char* what);

} // namespace FuzzSupport
