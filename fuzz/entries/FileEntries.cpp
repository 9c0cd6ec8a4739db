// The readers of files from outside: a journal or backup file, the preferences file, a disc block
// dumped as UDF and ISO 9660 descriptors.
#include "FuzzEntries.h"
#include "FuzzSupport.h"

#include "FakeDisk.h"

#include "blockviewer/DiscDump.h"
#include "framework/MemoryBlock.h"
#include "journal/JournalFile.h"
#include "journal/JournalIterator.h"
#include "platform/PlatformCF.h"
#include "platform/PlistFile.h"

#include <string>
#include <vector>

namespace FuzzEntries {

namespace {

// The entries listed, fetched and rolled back at most: more than a small journal holds, few enough
// that a backup of some megabytes stays within its bound (its check and restore go through all).
constexpr int kMaxListed = 4096;

std::string_view Text(const uint8_t* data, size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace

int Journal(const uint8_t* data, size_t size)
{
    FuzzSupport::Unattended unattended;
    const std::filesystem::path file = FuzzSupport::ScratchFile("Journal for fake0.Tovrin", Text(data, size));
    std::shared_ptr<FakeDisk> disk = FuzzSupport::FreshFakeDisk(FuzzSupport::kJournalDiskBlocks);
    auto journal = std::make_shared<JournalFile>(file, disk);
    std::vector<int64_t> ids;
    if (std::shared_ptr<JournalIterator> cursor = journal->NewIterator()) {
        JournalEntryInfo entry;
        bool error = false;
        while (int(ids.size()) < kMaxListed && cursor->GetNextEntry(entry, error)) {
            if (entry.blockNumber >= 0) {
                ids.push_back(entry.id);
                journal->RetrieveBlock(entry.id);
            }
        }
    }
    journal->Rollback(ids, true);
    journal->Close();
    // A second reader of the file as the rollback left it, restoring every saved block as a
    // restore does: after a check, which lets a sound backup be written as it is read.
    auto again = std::make_shared<JournalFile>(file, disk);
    again->CheckEntries();
    again->WriteBackAll(false);
    return 0;
}

int Preferences(const uint8_t* data, size_t size)
{
    FuzzSupport::Unattended unattended;
    const std::filesystem::path file = FuzzSupport::ScratchFile("preferences.plist", Text(data, size));
    std::string problem;
    PlatformCF::CFTypeRef top = PlistFile::Read(file.string(), problem);
    if (!top)
        return 0;
    // What the program writes back must read again.
    const std::string xml = PlistFile::ToXml(top);
    PlatformCF::CFRelease(top);
    FuzzSupport::ScratchFile("preferences.plist", xml);
    if (PlatformCF::CFTypeRef again = PlistFile::Read(file.string(), problem))
        PlatformCF::CFRelease(again);
    else
        FuzzSupport::Fault("the preferences written out do not read again");
    return 0;
}

int DiscDump(const uint8_t* data, size_t size)
{
    const MemoryBlock block(data, size);
    DiscDump::Udf(block);
    DiscDump::Iso(block);
    return 0;
}

} // namespace FuzzEntries
