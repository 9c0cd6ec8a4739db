/*
 * Reads a container's partition map (MBR with logical partitions, GPT with both copies, Apple map)
 * into a list of entries, checks them, and writes MBR and GPT maps back. Reading classifies block
 * 0 and fills entries and problems; verification then flags bad entries and has to precede an
 * automatic fix. Map changes share one path: refuse what cannot be written, settle which GPT copy
 * counts, ask the user, write, read the disk again and compare both states as sorted text lines.
 * The public operations hold a busy scope and return false when called while another one runs.
 */
#include "partitions/DiskPartitions.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "core/Logging.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "model/BlockPartition.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/DiskAccessor.h"
#include "model/GlobalsDisks.h"
#include "core/DiskText.h"
#include "journal/JournalLocation.h"
#include "partitions/PartitionDesc.h"
#include "partitions/PartitionTypes.h"
#include "filesystems/FATFS.h"
#include "filesystems/FileSystem.h"
#include "filesystems/NTFS.h"

#include <QString>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <set>

namespace {

// Why the write of the block failed; or, when the disk cannot tell whether it took place (a peer
// that did not answer in time), that it may or may not have been written, and why.
std::string WriteFailure(Container& container, int64_t block)
{
    const std::shared_ptr<DiskAccessor> disk = container.BaseDisk();
    const bool uncertain = disk && disk->LastWriteUncertain();
    return "Block " + Globals::IntStr(block) + (uncertain ? " may or may not have been written: " : " can't be written: ") +
           container.LastErrorMsg();
}

// Handed to each entry that addPart makes, whatever the block size of the map's container.
constexpr int32_t kSubDeviceBlockSize = 512;

using DiskText::EqualsIgnoringCase;

// Whether the problem is new for the disk. Every refresh of the disks window reads each map again;
// the debug log gets what is wrong with a disk once, not at every reading.
bool FirstReport(const std::shared_ptr<DiskAccessor>& disk, const std::string& text)
{
    // The key is an address, which a later disk object can get again once the first is gone. The
    // weak pointer tells whether the remembered disk still lives; expired entries are erased
    // before the lookup, so a new disk does not inherit the texts of an old one.
    static std::map<const DiskAccessor*, std::pair<std::weak_ptr<DiskAccessor>, std::set<std::string>>> logged;
    std::erase_if(logged, [](const auto& entry) { return entry.second.first.expired(); });
    auto& [owner, texts] = logged[disk.get()];
    owner = disk;
    return texts.insert(text).second;
}

// Takes views with explicit lengths, so a needle with zero bytes inside is compared in full and
// not cut at the first zero.
bool Contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

// start + count − 1 style values from disk, kept inside signed 64 bits.
int64_t ClampedSigned(__int128 v)
{
    // A GPT entry from block 0 to block 2^64 − 1 has a count of 2^64. It comes out as INT64_MAX,
    // which verification still finds too long, where a plain cast would wrap to 0.
    if (v > INT64_MAX)
        return INT64_MAX;
    if (v < INT64_MIN)
        return INT64_MIN;
    return int64_t(v);
}

// A volume's boot record ends in 55 AA like a master boot record: it is one when a file system
// claims it (FAT, NTFS, exFAT), or when a boot indicator is neither 0 nor $80, where the four
// "entries" are boot code.
bool IsVolumeBootRecord(const MemoryBlock& block0)
{
    int32_t ntfsKind = 0;
    std::string unusedLabel;
    if (FATFS::TypeTextKind(block0) != 0 || NTFS::ProbeBlock0(&block0, ntfsKind, unusedLabel)
        || block0.StringValue(3, 8) == "EXFAT   ")
        return true;
    // One odd indicator in any of the four slots is enough, so a table with a single damaged
    // status byte is taken for a volume and not for a map.
    for (int n = 0; n < 4; ++n) {
        const uint8_t status = DiskPartitions::MBR_Entry::Read(block0, n).status;
        if (status != 0 && status != 0x80)
            return true;
    }
    return false;
}

} // namespace

// --- GPT_Header -------------------------------------------------------------------------------------

std::string DiskPartitions::GPT_Header::StringValue(bool littleEndian) const
{
    // The same bytes serve as the header on disk and as the input of its checksum, so the offsets
    // here and in SetStringValue have to agree. The substr calls keep an overlong signature or
    // GUID from running into the next field.
    MemoryBlock m(kSize, littleEndian);
    m.SetStringValue(0, signature.substr(0, 8));
    m.SetUInt32(8, revision);
    m.SetUInt32(12, headerSize);
    m.SetUInt32(16, headerCRC32);
    m.SetUInt32(20, reserved);
    m.SetUInt64(24, myLBA);
    m.SetUInt64(32, alternateLBA);
    m.SetUInt64(40, firstUsableLBA);
    m.SetUInt64(48, lastUsableLBA);
    m.SetStringValue(56, diskGUID.substr(0, 16));
    m.SetUInt64(72, partitionEntryLBA);
    m.SetUInt32(80, numberOfPartitionEntries);
    m.SetUInt32(84, sizeOfPartitionEntry);
    m.SetUInt32(88, partitionEntryArrayCRC32);
    return m.ToString();
}

void DiskPartitions::GPT_Header::SetStringValue(bool littleEndian, std::string_view bytes)
{
    // The counterpart of StringValue: it fills the fields from the first kSize bytes and checks
    // nothing. Whether the signature, sizes and checksum make sense is decided in readGPTCopy.
    MemoryBlock m(kSize, littleEndian);
    m.SetStringValue(0, bytes.substr(0, kSize));
    signature = m.StringValue(0, 8);
    revision = m.UInt32(8);
    headerSize = m.UInt32(12);
    headerCRC32 = m.UInt32(16);
    reserved = m.UInt32(20);
    myLBA = m.UInt64(24);
    alternateLBA = m.UInt64(32);
    firstUsableLBA = m.UInt64(40);
    lastUsableLBA = m.UInt64(48);
    diskGUID = m.StringValue(56, 16);
    partitionEntryLBA = m.UInt64(72);
    numberOfPartitionEntries = m.UInt32(80);
    sizeOfPartitionEntry = m.UInt32(84);
    partitionEntryArrayCRC32 = m.UInt32(88);
}

uint32_t DiskPartitions::GPT_Header::ComputedCRC32() const
{
    // The checksum is defined over the header with its own checksum field set to zero. Working on
    // a copy leaves the stored value in place for comparison. A writer has to call this after all
    // other fields are set, since a later change makes the result stale.
    GPT_Header copy = *this;
    copy.headerCRC32 = 0;
    return Globals::CRC32(copy.StringValue(true));
}

// --- GPT_Entry --------------------------------------------------------------------------------------

std::string DiskPartitions::GPT_Entry::StringValue(bool littleEndian) const
{
    MemoryBlock m(kSize, littleEndian);
    m.SetStringValue(0, typeGUID.substr(0, 16));
    m.SetStringValue(16, uniqueGUID.substr(0, 16));
    m.SetUInt64(32, startingLBA);
    m.SetUInt64(40, endingLBA);
    m.SetUInt64(48, attributes);
    m.SetStringValue(56, mName);
    return m.ToString();
}

void DiskPartitions::GPT_Entry::SetStringValue(bool littleEndian, std::string_view bytes)
{
    MemoryBlock m(kSize, littleEndian);
    m.SetStringValue(0, bytes.substr(0, kSize));
    typeGUID = m.StringValue(0, 16);
    uniqueGUID = m.StringValue(16, 16);
    startingLBA = m.UInt64(32);
    endingLBA = m.UInt64(40);
    attributes = m.UInt64(48);
    mName = m.StringValue(56, 72);
}

std::string DiskPartitions::GPT_Entry::name() const
{
    // Strips zero bytes from the end and not zero units, so the last character can lose its high
    // byte: the name "A", stored as 41 00, comes back as the single byte 41. Zeros inside the name
    // stay.
    size_t end = mName.find_last_not_of('\0');
    return end == std::string::npos ? std::string() : mName.substr(0, end + 1);
}

void DiskPartitions::GPT_Entry::setName(std::string_view bytes)
{
    // Cuts at 72 bytes, which is 36 UTF-16 units, and pads a shorter name with zeros to the full
    // field. The padding makes the name end where it should and removes what a longer former name
    // would leave behind.
    mName = std::string(bytes.substr(0, 72));
    mName.resize(72, '\0');
}

bool DiskPartitions::GPT_Entry::IsEmpty() const
{
    // The type GUID alone decides: a slot whose type is all zero is unused, even if its blocks or
    // its name hold something.
    return typeGUID.find_first_not_of('\0') == std::string::npos;
}

std::string DiskPartitions::GPT_Entry::NameText() const
{
    std::string bytes = name();
    // Puts back the high byte that name() may have stripped: the single byte 41 becomes 41 00
    // again and forms one whole unit.
    if (bytes.size() % 2)
        bytes.push_back('\0');
    std::u16string units(bytes.size() / 2, u'\0');
    // The casts to uint8_t matter: a byte from 80 hex upward could otherwise be sign-extended and
    // spill into the other half of the unit.
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = char16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
    // A name shorter than 36 units ends at its first zero unit.
    size_t zero = units.find(u'\0');
    if (zero != std::u16string::npos)
        units.resize(zero);
    return QString::fromUtf16(units.data(), qsizetype(units.size())).toStdString();
}

// --- MBR_Entry, APM_Entry ---------------------------------------------------------------------------

DiskPartitions::MBR_Entry DiskPartitions::MBR_Entry::Read(const MemoryBlock& block0, int slot)
{
    // Slots run from 0 to 3; slot 2 is the 16 bytes from 478 on (446 + 32). The record is cut out
    // first and gets its own little-endian setting, so the byte order of the caller's block is
    // left alone.
    MemoryBlock m = block0.Mid(446 + 16 * size_t(slot), 16);
    m.SetLittleEndian(true);
    MBR_Entry e;
    e.status = m.UInt8(0);
    e.firstCHS = m.UInt24(1);
    e.type = m.UInt8(4);
    e.lastCHS = m.UInt24(5);
    e.firstLBA = m.UInt32(8);
    e.sectorCount = m.UInt32(12);
    return e;
}

void DiskPartitions::MBR_Entry::Write(MemoryBlock& block0, int slot) const
{
    // Changes a cut-out record and puts it back at the same place. The rest of the block, with the
    // boot code before the table and the 55 AA after it, is not touched.
    MemoryBlock m = block0.Mid(446 + 16 * size_t(slot), 16);
    m.SetLittleEndian(true);
    m.SetUInt8(0, status);
    m.SetUInt24(1, firstCHS);
    m.SetUInt8(4, type);
    m.SetUInt24(5, lastCHS);
    m.SetUInt32(8, firstLBA);
    m.SetUInt32(12, sectorCount);
    block0.SetStringValue(446 + 16 * size_t(slot), m.ToString());
}

DiskPartitions::APM_Entry DiskPartitions::APM_Entry::Read(const MemoryBlock& block)
{
    MemoryBlock m = block.Mid(0, kSize);
    // Apple maps are big-endian, whatever byte order the block passed in is set to.
    m.SetLittleEndian(false);
    APM_Entry e;
    e.pmSig = m.StringValue(0, 2);
    e.pmMapBlkCnt = m.Int32(4);
    e.pmPyPartStart = m.UInt32(8);
    e.pmPartBlkCnt = m.UInt32(12);
    // The 32-byte field is cut out before it is read as a C string, so a name that fills it
    // without a closing zero cannot run on into the type field.
    e.pmPartName = MemoryBlock::FromString(m.StringValue(16, 32)).CString(0);
    e.pmParType = MemoryBlock::FromString(m.StringValue(48, 32)).CString(0);
    return e;
}

bool DiskPartitions::APM_Entry::IsMapEntry() const
{
    // Compares the first 19 characters, the length of the name, without regard to case. A longer
    // type that begins the same way counts as a map entry too.
    return pmParType.size() >= 19 && EqualsIgnoringCase(std::string_view(pmParType).substr(0, 19), "Apple_partition_map");
}

// --- DiskPartitions ---------------------------------------------------------------------------------

DiskPartitions::DiskPartitions(std::shared_ptr<Container> container)
    : cont(std::move(container))
{
}

DiskPartitions::~DiskPartitions() = default;

// Marks the map as in use for as long as the object lives, also when the work ends in an
// exception. Public operations take a scope and then call their private twins, such as writeBack,
// which call one another without asking Busy() again. Copying is forbidden because a copy would
// decrement the counter a second time.
class DiskPartitions::BusyScope {
public:
    explicit BusyScope(DiskPartitions& map)
        : map_(map)
    {
        ++map_.mBusy;
    }
    ~BusyScope() { --map_.mBusy; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    DiskPartitions& map_;
};

bool DiskPartitions::Read()
{
    // A refused call leaves the entries and problems of the running operation untouched, so false
    // alone does not say that the disk is unreadable.
    if (Busy())
        return false;
    BusyScope busy(*this);
    return read();
}

bool DiskPartitions::read()
{
    // Makes the next needsFix verify the new entries. After a successful read mOriginalPartType
    // records the kind that stands on the disk, while partType may be changed later by a
    // conversion; the writer compares the two. After a failed read both are −1.
    mVerified = false;
    mProblems.clear();
    mProblemKinds.clear();
    if (readPartitionTable()) {
        mOriginalPartType = partType;
        return true;
    }
    partType = -1;
    mOriginalPartType = -1;
    return false;
}

void DiskPartitions::problem(const std::string& text)
{
    problem(ProblemKind::Other, text);
}

void DiskPartitions::problem(ProblemKind kind, const std::string& text)
{
    // The two lists run in parallel: entry k of one belongs to entry k of the other, so both have
    // to grow and be cleared together.
    mProblems.push_back(text);
    mProblemKinds.push_back(kind);
    if (FirstReport(cont->BaseDisk(), text))
        Logging::LogProblem(text);
}

bool DiskPartitions::HasProblem(ProblemKind kind) const
{
    return std::find(mProblemKinds.begin(), mProblemKinds.end(), kind) != mProblemKinds.end();
}

bool DiskPartitions::MapDamaged() const
{
    // Note never counts as damage. Other counts only when a map could be read, because an
    // unreadable block 0 is recorded as Other as well, and an empty drive is not a damaged map.
    const bool mapProblem = std::any_of(mProblemKinds.begin(), mProblemKinds.end(), [](ProblemKind kind) {
        return kind != ProblemKind::Other && kind != ProblemKind::Note;
    });
    const bool other = std::find(mProblemKinds.begin(), mProblemKinds.end(), ProblemKind::Other) != mProblemKinds.end();
    return mapProblem || (partType >= 0 && other);
}

void DiskPartitions::addPart(int64_t start, int64_t count, const std::string& typeText,
                             std::shared_ptr<MemoryBlock> mapData)
{
    // The entry gets the map kind of this moment, so callers have to set partType before they add
    // entries.
    parts.push_back(std::make_shared<PartitionDesc>(cont, partType, start, count, typeText, kSubDeviceBlockSize,
                                                    std::move(mapData)));
}

bool DiskPartitions::readPartitionTable()
{
    // Everything derived from the disk is reset first, so a failed read leaves no entries of the
    // reading before. The container is not reset: a view adopted for larger GPT sectors or for an
    // Apple map stays in use for later readings of this object.
    parts.clear();
    mMapCapacity = 0;
    mActivePartIdx = -1;
    mBootLBA = 0;
    mBootLoader = BootLoaderUnknown;
    mHasRoomForGPTAtStart = false;
    mHasRoomForGPTAtEnd = false;
    mSectorFactor = 1;
    mGPTSource = nullptr;
    Exceptions::Assert(cont != nullptr, "no container");

    mBlock0.clear();
    std::shared_ptr<DataCache> block0 = cont->ReadBlockAt(0);
    if (!block0) {
        // Empty drives are common here; the reason is kept for the caller, not logged.
        mProblems.push_back("Block 0 of disk " + cont->LocalName() + " can't be read: " + cont->LastErrorMsg());
        mProblemKinds.push_back(ProblemKind::Other);
        return false;
    }
    // Kept for readLines, which compares block 0 of a GPT with what was written.
    mBlock0 = block0->StringValue(0, std::min<size_t>(block0->Size(), 512));
    if (block0->Size() < 512) {
        problem("Block 0 of disk " + cont->LocalName() + " is too short for a partition map");
        partType = MapTypeNone;
        addPart(0, cont->BlockCount(), "single", nullptr);
        return true;
    }

    // The 55 AA test comes first, so a block that carries both marks is not read as an Apple map.
    // With 55 AA present, the block is either a master boot record or the start of a volume that
    // fills the whole disk without a map.
    if (block0->UInt8(510) == 0x55 && block0->UInt8(511) == 0xAA) {
        partType = IsVolumeBootRecord(*block0) ? MapTypeNone : MapTypeMBR;
    } else if (EqualsIgnoringCase(block0->StringValue(0, 2), "ER")) {
        partType = MapTypeAPM;
    } else {
        partType = MapTypeNone;
    }

    switch (partType) {
    case MapTypeMBR:
        return readMBR(*block0);
    case MapTypeAPM:
        return readAPM(*block0);
    default:
        // Counted in blocks of the container like every other entry, so it fits the container exactly.
        addPart(0, cont->BlockCount(), "single", nullptr);
        return true;
    }
}

bool DiskPartitions::readMBR(const MemoryBlock& block0)
{
    int64_t factor = 1;
    if (EqualsIgnoringCase(block0.StringValue(430, 10), "Apple iPod")) {
        partType = MapTypeMBRiPod;
        // The unit of an iPod's map is the sector size stored at byte 11. With 2048-byte sectors
        // read in 512-byte blocks the factor is 4, so a first sector of 63 becomes block 252. A
        // stored size of zero, or one below the container's block size, gives 1.
        factor = std::max<int64_t>(1, int64_t(block0.UInt16(11)) / cont->BlockSize());
    }
    mSectorFactor = factor;
    for (int n = 0; n < 4; ++n) {
        MBR_Entry e = MBR_Entry::Read(block0, n);
        bool isActive = (e.status & 0x80) != 0;
        // The first slot marked active wins; a second one keeps its flag in the entry but does not
        // move the index.
        if (isActive && mActivePartIdx < 0)
            mActivePartIdx = n;
        addPart(int64_t(e.firstLBA) * factor, int64_t(e.sectorCount) * factor, PartitionTypes::MBRTypeText(e.type), nullptr);
        parts.back()->active = isActive;
        parts.back()->mapSlot = n;
        Thread::YieldNow();
    }
    // All four slots were added above so that index and slot number agree here. Going backward
    // keeps the indexes still to be visited valid. With slots 0 and 2 in use and slot 2 active,
    // removing slot 3 changes nothing, and removing slot 1 moves the active index from 2 to 1.
    for (int n = 3; n >= 0; --n) {
        if (parts[size_t(n)]->allocatedBlocks == 0) {
            parts.erase(parts.begin() + n);
            if (mActivePartIdx == n)
                mActivePartIdx = -1;
            else if (mActivePartIdx > n)
                --mActivePartIdx;
        }
        Thread::YieldNow();
    }
    // A protective entry standing alone leads to the GPT at once. Beside other entries, as in a
    // hybrid MBR, the MBR entries are shown unless the GPT is preferred. If no GPT copy can be
    // used then, the reading fails and does not fall back to the protective entry.
    if (CanReloadAsGPT() && (parts.size() == 1 || mPreferGPToverMBR)) {
        if (!readGPT())
            return false;
    } else if (partType == MapTypeMBR) {
        // Taken before the loop because readLogicalPartitions appends to parts. The logical
        // partitions it adds must not be visited as if they were primaries.
        const size_t primaries = parts.size();
        for (size_t i = 0; i < primaries; ++i)
            if (isExtendedContainer(*parts[i]))
                readLogicalPartitions(i);
    }
    // Runs once the entries are complete, since a loader with a fixed block number is matched
    // against their start blocks.
    detectBootLoader(block0);
    return true;
}

// Follows the chain of extended boot records, where entry 0 describes a logical partition and
// entry 1 links to the next record. The two count from different places. With the extended
// partition at block 1000, an entry at 63 in the first record gives a partition at 1063; a link of
// 5000 leads to the record at 6000, whose own entry at 63 gives 6063.
void DiskPartitions::readLogicalPartitions(size_t extended)
{
    const int64_t first = parts[extended]->startBlk;
    const int64_t end = std::min<int64_t>(first + parts[extended]->allocatedBlocks, cont->BlockCount());
    const std::string where = "Extended partition #" + Globals::IntStr(int64_t(extended) + 1) + " of disk "
        + cont->LocalName() + ": ";
    std::set<int64_t> seen;
    int64_t record = first;
    for (int count = 0;; ++count) {
        if (count == kMaxLogicalPartitions) {
            problem(ProblemKind::EntriesLeftOut, where + "more than " + Globals::IntStr(int64_t(kMaxLogicalPartitions))
                    + " extended boot records; the rest are not read");
            return;
        }
        // Records already visited are remembered, so a loop of any length is noticed, also one
        // that does not lead back to the first record. Without this the same partitions would be
        // listed again until the limit is reached.
        if (!seen.insert(record).second) {
            problem(ProblemKind::ExtendedChainLoop, where + "the chain of extended boot records loops back to block " + Globals::IntStr(record));
            return;
        }
        if (record < first || record >= end) {
            problem(ProblemKind::EntriesLeftOut, where + "an extended boot record at block " + Globals::IntStr(record)
                    + " lies outside the extended partition");
            return;
        }
        std::shared_ptr<DataCache> ebr = cont->ReadBlockAt(record);
        if (!ebr || ebr->Size() < 512 || ebr->UInt8(510) != 0x55 || ebr->UInt8(511) != 0xAA)
            return; // an empty extended partition, or the end of its chain
        const MBR_Entry logicalEntry = MBR_Entry::Read(*ebr, 0);
        const MBR_Entry next = MBR_Entry::Read(*ebr, 1);
        if (logicalEntry.type != 0 && logicalEntry.sectorCount != 0) {
            addPart(record + logicalEntry.firstLBA, logicalEntry.sectorCount, PartitionTypes::MBRTypeText(logicalEntry.type),
                    nullptr);
            // Counted before the new entry is flagged as logical, so it does not count itself: the
            // first logical partition gets slot 4, shown as number 5, and the second gets slot 5.
            const auto logicals = std::count_if(parts.begin(), parts.end(), [](const auto& p) { return p->logical; });
            parts.back()->active = (logicalEntry.status & 0x80) != 0;
            parts.back()->logical = true;
            // Numbered after the four primary slots, in chain order (the 5 of /dev/sdX5).
            parts.back()->mapSlot = int32_t(4 + logicals);
        }
        Thread::YieldNow();
        // An empty link ends the chain. A link of relative block 0 is no end mark: it leads back to
        // the first record, a loop that the walk names like any other.
        if (next.type == 0 || next.sectorCount == 0)
            return;
        // The next record counts from the start of the extended partition, not from this record.
        record = first + next.firstLBA;
    }
}

std::string DiskPartitions::gptHeaderProblem(const GPT_Header& h) const
{
    std::string where = "GPT header of disk " + cont->LocalName() + ": ";
    // Checks the numbers that the reading of the entry array relies on, before they are used for
    // an allocation or a disk read. An empty result means that the array has a plausible size and
    // lies on the disk; it says nothing about checksums.
    if (h.sizeOfPartitionEntry < GPT_Entry::kSize || h.sizeOfPartitionEntry % 8 != 0)
        return where + "partition entry size " + Globals::IntStr(h.sizeOfPartitionEntry)
            + " is not a multiple of 8 of at least 128";
    // Two 32-bit factors multiplied in 64 bits cannot overflow, so absurd numbers from the disk
    // are compared with the limit as they are.
    uint64_t arrayBytes = uint64_t(h.numberOfPartitionEntries) * h.sizeOfPartitionEntry;
    if (arrayBytes > kMaxGPTEntryArrayBytes)
        return where + "partition entry array of " + Globals::IntStr(h.numberOfPartitionEntries) + " entries of "
            + Globals::IntStr(h.sizeOfPartitionEntry) + " bytes is larger than " + Globals::IntStr(kMaxGPTEntryArrayBytes)
            + " bytes";
    uint64_t arrayBlocks = (arrayBytes + uint64_t(cont->BlockSize()) - 1) / uint64_t(cont->BlockSize());
    uint64_t blocks = uint64_t(cont->BlockCount());
    // The order of the tests matters: the subtraction is reached only when the array's first block
    // lies on the disk, so it cannot wrap below zero. Adding the two values from the disk instead
    // could overflow.
    if (h.partitionEntryLBA < 2 || h.partitionEntryLBA >= blocks || arrayBlocks > blocks - h.partitionEntryLBA)
        return where + "partition entry array at block " + Globals::IntStr(h.partitionEntryLBA)
            + " does not lie on the disk";
    return {};
}

// Gathers what can be learned about one copy instead of stopping at a yes or no. A missing
// signature, an unknown format or impossible sizes end the reading early with the flags still
// false. A wrong checksum or block number clears headerOK, but the array is read all the same, so
// the entries of a damaged copy are at hand when the user has to choose.
DiskPartitions::GPTCopy DiskPartitions::readGPTCopy(int64_t lba, bool primary) const
{
    GPTCopy c;
    c.lba = lba;
    const std::string name = cont->LocalName();
    const std::string header = (primary ? "GPT header of disk " : "Backup GPT header of disk ") + name;
    const std::string entries = (primary ? "GPT partition entries of disk " : "Backup GPT partition entries of disk ") + name;
    if (lba < 1 || lba >= cont->BlockCount()) {
        c.why.push_back(header + ": its block " + Globals::IntStr(lba) + " is not on the disk");
        return c;
    }
    std::shared_ptr<DataCache> block = cont->ReadBlockAt(lba);
    if (!block || block->Size() < GPT_Header::kSize) {
        c.why.push_back(header + ": block " + Globals::IntStr(lba) + " can't be read: " + cont->LastErrorMsg());
        return c;
    }
    GPT_Header& h = c.header;
    h.SetStringValue(true, block->StringValue(0, GPT_Header::kSize));
    if (!EqualsIgnoringCase(h.signature, "EFI PART")) {
        c.why.push_back(header + ": block " + Globals::IntStr(lba) + " holds no GPT header");
        return c;
    }
    c.found = true;
    if (h.headerSize != GPT_Header::kSize || h.revision != 0x00010000) {
        c.why.push_back(header + " has unsupported format");
        return c;
    }
    if (std::string why = gptHeaderProblem(h); !why.empty()) {
        c.why.push_back(primary ? why : "Backup " + why);
        return c;
    }
    c.headerOK = true;
    if (uint32_t crc = h.ComputedCRC32(); crc != h.headerCRC32) {
        c.headerOK = false;
        c.why.push_back(header + ": header checksum is " + Globals::HexStr(h.headerCRC32, 8) + ", computed "
                        + Globals::HexStr(crc, 8));
    }
    // A header can carry a correct checksum and still stand in the wrong place, for instance when
    // the backup was copied over block 1. Its other positions would then describe the wrong copy.
    if (h.myLBA != uint64_t(lba)) {
        c.headerOK = false;
        c.why.push_back(header + ": it gives its own block as " + Globals::IntStr(h.myLBA) + " instead of "
                        + Globals::IntStr(lba));
    }
    const uint64_t arrayBytes = uint64_t(h.numberOfPartitionEntries) * h.sizeOfPartitionEntry;
    // Rounded up to whole blocks: 128 entries of 128 bytes are 16384 bytes, or 32 blocks of 512
    // and 4 blocks of 4096.
    const int32_t blocks = int32_t((arrayBytes + uint64_t(cont->BlockSize()) - 1) / uint64_t(cont->BlockSize()));
    if (blocks <= 0) {
        c.arrayOK = true; // an array of no entries
        return c;
    }
    std::shared_ptr<DataCache> array = cont->ReadBlocks(int64_t(h.partitionEntryLBA), blocks);
    if (!array || array->Size() < arrayBytes) {
        c.why.push_back(entries + " can't be read: " + cont->LastErrorMsg());
        return c;
    }
    // Cut to the bytes of the entries: the checksum covers these alone and not the remainder of
    // the last block.
    c.array = array->StringValue(0, size_t(arrayBytes));
    c.arrayOK = true;
    if (uint32_t crc = Globals::CRC32(c.array); crc != h.partitionEntryArrayCRC32) {
        c.arrayOK = false;
        c.why.push_back(entries + ": array checksum is " + Globals::HexStr(h.partitionEntryArrayCRC32, 8) + ", computed "
                        + Globals::HexStr(crc, 8));
    }
    return c;
}

namespace {

// The entry slots (1-based) in which two arrays of the same layout differ.
std::vector<uint32_t> DifferingSlots(const std::string& a, const std::string& b, uint32_t entrySize)
{
    std::vector<uint32_t> diffSlots;
    // Goes by the longer array; a slot that lies beyond the end of the other one is compared with
    // an empty view and so counts as different. The lower bound of 1 avoids a division by zero.
    // With 128-byte entries a difference at byte 300 is in slot 3.
    const size_t n = std::max(a.size(), b.size()) / std::max<uint32_t>(entrySize, 1);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = i * entrySize;
        std::string_view x = at < a.size() ? std::string_view(a).substr(at, entrySize) : std::string_view();
        std::string_view y = at < b.size() ? std::string_view(b).substr(at, entrySize) : std::string_view();
        if (x != y)
            diffSlots.push_back(uint32_t(i + 1));
    }
    return diffSlots;
}

std::string SlotList(const std::vector<uint32_t>& diffSlots)
{
    std::string s;
    // Names at most 16 slots and counts the others, so 20 differing slots end in "and 4 more".
    for (size_t i = 0; i < diffSlots.size() && i < 16; ++i)
        s += (i ? ", " : "") + Globals::IntStr(int64_t(diffSlots[i]));
    return diffSlots.size() > 16 ? s + " and " + Globals::IntStr(int64_t(diffSlots.size() - 16)) + " more" : s;
}

// Whether both copies describe the same map (the fields a backup repeats, and the entries).
bool SameGPT(const DiskPartitions::GPT_Header& a, const std::string& arrayA, const DiskPartitions::GPT_Header& b,
             const std::string& arrayB)
{
    // The fields left out differ between two sound copies: own block, other copy's block, position
    // of the entry array and, following from these, the header checksum.
    return a.diskGUID == b.diskGUID && a.firstUsableLBA == b.firstUsableLBA && a.lastUsableLBA == b.lastUsableLBA
        && a.numberOfPartitionEntries == b.numberOfPartitionEntries && a.sizeOfPartitionEntry == b.sizeOfPartitionEntry
        && arrayA == arrayB;
}

} // namespace

// Reads both copies and returns the one to work with, or null when neither can be used. The result
// points into the primary or backup passed in, so these have to outlive it. Without report the
// copies are only read and ranked, and no problem is recorded; chooseGPTCopy uses it that way just
// before a write.
const DiskPartitions::GPTCopy* DiskPartitions::inspectGPT(GPTCopy& primary, GPTCopy& backup, bool report)
{
    const int64_t n = cont->BlockCount();
    primary = readGPTCopy(1, true);
    // An intact primary says where its backup is; otherwise the backup is sought in the last block.
    int64_t backupLBA = n - 1;
    bool cut = false;
    bool grown = false;
    // On a disk of 1000 blocks the backup belongs in block 999. A primary that names block 1999
    // was made on a larger disk (cut). One that names 499, with 466 as its last usable block, was
    // made on a smaller one (grown), and its backup is sought at 499. A value that is neither
    // leaves the search at the last block.
    if (primary.headerOK && primary.header.alternateLBA != uint64_t(n - 1)) {
        const uint64_t alternate = primary.header.alternateLBA;
        cut = alternate >= uint64_t(n);
        grown = !cut && alternate > 1 && alternate > primary.header.lastUsableLBA;
        if (grown)
            backupLBA = int64_t(alternate);
    }
    backup = GPTCopy();
    // After a cut the named block no longer exists. The backup then stays neither found nor
    // explained, and chooseGPTCopy recognizes a cut disk by just that combination.
    if (!cut)
        backup = readGPTCopy(backupLBA, false);
    backup.lba = backupLBA;

    const GPTCopy* source = nullptr;
    // Intact copies go before merely usable ones, and the primary goes before the backup within
    // each rank. An intact backup is therefore preferred to a damaged primary.
    if (primary.Intact())
        source = &primary;
    else if (backup.Intact())
        source = &backup;
    else if (primary.Usable())
        source = &primary;
    else if (backup.Usable())
        source = &backup;
    if (!report)
        return source;
    // No GPT header anywhere: the protective MBR stands alone, which is no damage to tell.
    if (!primary.found && !backup.found)
        return nullptr;

    const std::string disk = cont->LocalName();
    if (!primary.Intact())
        for (const std::string& why : primary.why)
            problem(ProblemKind::PrimaryDamaged, why);
    if (!cut && !backup.Intact())
        for (const std::string& why : backup.why)
            problem(ProblemKind::BackupDamaged, why);
    if (cut || grown)
        problem(ProblemKind::DiskResized,
                "GPT of disk " + disk + ": its backup header is at block " + Globals::IntStr(primary.header.alternateLBA)
                    + ", but the disk's last block is " + Globals::IntStr(n - 1) + " (the disk was "
                    + (cut ? "cut" : "grown") + "); Fix Partition Size moves the backup to the disk's end");
    // Two intact copies can still disagree, when a writer changed only one of them. With different
    // entry sizes no slots are compared, and the message speaks of the headers.
    if (primary.Intact() && backup.Intact() && !SameGPT(primary.header, primary.array, backup.header, backup.array)) {
        std::vector<uint32_t> diffSlots = primary.header.sizeOfPartitionEntry == backup.header.sizeOfPartitionEntry
            ? DifferingSlots(primary.array, backup.array, primary.header.sizeOfPartitionEntry)
            : std::vector<uint32_t>();
        problem(ProblemKind::CopiesDiffer,
                "GPT of disk " + disk + ": the primary and the backup copy differ"
                    + (diffSlots.empty() ? std::string(" in their headers") : " in entries " + SlotList(diffSlots)));
    }
    if (source == &backup)
        problem(ProblemKind::PrimaryDamaged, "GPT of disk " + disk + ": the partitions shown come from the backup copy");
    if (!source)
        problem(ProblemKind::EntriesLeftOut,
                "GPT of disk " + disk + ": neither copy can be used, so none of its partitions is listed");
    return source;
}

void DiskPartitions::addGPTEntries(const GPTCopy& copy)
{
    const GPT_Header& h = copy.header;
    for (uint32_t i = 0; i < h.numberOfPartitionEntries; ++i) {
        const size_t at = size_t(i) * h.sizeOfPartitionEntry;
        // The array may be shorter than the header promises, or empty when it could not be read;
        // the walk ends with the last complete entry.
        if (at + GPT_Entry::kSize > copy.array.size())
            break;
        std::string bytes = copy.array.substr(at, GPT_Entry::kSize);
        GPT_Entry e;
        e.SetStringValue(true, bytes);
        if (!e.IsEmpty()) {
            int64_t start = ClampedSigned(__int128(e.startingLBA));
            // The last block of a GPT entry is inclusive, hence the added 1: blocks 2048 to 4095
            // are 2048 blocks. The sum is made in 128 bits, since both values come unchecked from
            // the disk.
            int64_t count = ClampedSigned(__int128(e.endingLBA) - __int128(e.startingLBA) + 1);
            // The raw bytes stay with the entry. Writing uses them to leave an unedited entry
            // exactly as it was, and endAsRead takes the original last block from them after the
            // entry has been edited.
            addPart(start, count, e.NameText(), std::make_shared<MemoryBlock>(MemoryBlock::FromString(bytes)));
            PartitionDesc& p = *parts.back();
            p.gptAttr = e.attributes;
            p.gptUniqueID = GUID(e.uniqueGUID);
            p.gptTypeID = GUID(e.typeGUID);
            // The position in the array including its unused slots, so the number survives when
            // empty entries are skipped here.
            p.mapSlot = int32_t(i);
        }
        Thread::YieldNow();
    }
}

bool DiskPartitions::readGPT()
{
    partType = MapTypeGPT;
    // Drops the MBR entries read so far, the protective one among them. The index of the active
    // entry referred to that list and goes with it.
    parts.clear();
    mActivePartIdx = -1;
    mGPTSource = inspectGPT(mGPTPrimary, mGPTBackup, true);
    // Another sector size is tried only when neither place held a GPT header at all. A header that
    // is present but damaged stays a matter of this block size. If the view was adopted, the
    // second inspection reads block 1 and the last block in the new unit.
    if (!mGPTSource && !mGPTPrimary.found && !mGPTBackup.found && viewInGPTSectors())
        mGPTSource = inspectGPT(mGPTPrimary, mGPTBackup, true);
    if (!mGPTSource)
        return false;
    // Told at every reading, also once the object reads through the view from the start.
    if (!mSectorNote.empty())
        problem(ProblemKind::Note, mSectorNote);
    addGPTEntries(*mGPTSource);
    return true;
}

bool DiskPartitions::viewInGPTSectors()
{
    // An image of a disk of 4096-byte sectors, opened in 512-byte blocks: its protective MBR is
    // read, and its GPT header lies at byte 4096, not in block 1.
    const int64_t blockSize = cont->BlockSize();
    // Only sizes that are larger multiples of the container's block size come into question. With
    // 512-byte blocks the header is looked for in block 8, then 4, then 2.
    for (const int64_t sectorSize : {int64_t(4096), int64_t(2048), int64_t(1024)}) {
        if (blockSize <= 0 || sectorSize <= blockSize || sectorSize % blockSize != 0
            || sectorSize / blockSize >= cont->BlockCount())
            continue;
        std::shared_ptr<DataCache> block = cont->ReadBlockAt(sectorSize / blockSize);
        if (!block || block->Size() < 8 || !EqualsIgnoringCase(block->StringValue(0, 8), "EFI PART"))
            continue;
        const std::string size = Globals::IntStr(sectorSize);
        mSectorNote = "GPT of disk " + cont->LocalName() + ": its header lies at byte " + size
            + ", so the map counts sectors of " + size + " bytes (the disk it was made on had them); its partitions "
            + "are listed in " + size + "-byte blocks";
        // Kept for every later reading of this object, as the view of an Apple map in its own block size.
        cont = std::make_shared<BlockPartition>(cont, 0, cont->BlockCount() * blockSize, int32_t(sectorSize));
        return true;
    }
    return false;
}

void DiskPartitions::detectBootLoader(const MemoryBlock& block0)
{
    // The texts searched for below contain zero bytes, so their lengths are given explicitly. The
    // standard loader is recognized by its three messages in one run, 24 + 31 + 25 bytes including
    // the closing zeros. The code area ends at byte 446, where the partition table begins.
    std::string code = block0.StringValue(0, 446);
    if (block0.Int32(0) == 0) {
        mBootLoader = BootLoaderNone;
    } else if (code.compare(2, 4, "LBA:") == 0) {
        mBootLoader = BootLoaderFixedLBA;
        // The loader keeps the block it boots from as a little-endian number at byte 6, right
        // after its "LBA:" mark.
        MemoryBlock le = block0.Mid(0, 10);
        le.SetLittleEndian(true);
        mBootLBA = le.UInt32(6);
        // For this loader the stored block number counts and not the active flag of the MBR. The
        // index now names the entry that starts at this block, or none when no entry does.
        mActivePartIdx = -1;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (parts[i]->startBlk == int64_t(mBootLBA)) {
                mActivePartIdx = int32_t(i);
                break;
            }
            Thread::YieldNow();
        }
    } else if (Contains(code, std::string_view("GPT\0", 4))) {
        mBootLoader = BootLoaderChameleon;
    } else if (Contains(code, std::string_view("Chain booting error\0", 20))) {
        mBootLoader = BootLoaderChainBoot;
    } else if (Contains(code, std::string_view("Invalid partition table\0Error loading operating system\0"
                                               "Missing operating system\0",
                                               24 + 31 + 25))) {
        mBootLoader = BootLoaderStandardMBR;
    }
}

bool DiskPartitions::readAPM(MemoryBlock& block0)
{
    // The block size of an Apple map is a big-endian number. The byte order is switched only for
    // this one read and set back for later users of the block.
    block0.SetLittleEndian(false);
    int64_t sbBlkSize = block0.UInt16(2);
    block0.SetLittleEndian(true);
    // Any other size is read through a view in the map's own block size (below); only a size that
    // cannot hold an entry is refused.
    if (sbBlkSize < int64_t(APM_Entry::kSize)) {
        problem("Apple partition map of disk " + cont->LocalName() + " gives the block size "
                + Globals::IntStr(sbBlkSize) + ", too small for its entries");
        return false;
    }
    // A map in 2048-byte blocks on a container of 512-byte blocks has the factor 4, so its entries
    // lie in blocks 4, 8, 12 and so on. A map in 512-byte blocks on a container of 2048 gives 0,
    // which fails the test below; the container is then seen through a view in the map's own size.
    int64_t factor = sbBlkSize / cont->BlockSize();
    if (factor * cont->BlockSize() != sbBlkSize) {
        cont = std::make_shared<BlockPartition>(cont, 0, cont->BlockCount() * cont->BlockSize(), int32_t(sbBlkSize));
        factor = 1;
    }
    int64_t entryCount = -1;
    int64_t block = 0;
    // The first readable entry tells how many there are. Until then the count is −1, so the loop
    // ends after one round if that block cannot be read. Afterwards it runs from entry 1 to the
    // last one, and an unreadable block in between is passed over.
    do {
        block += factor;
        std::shared_ptr<DataCache> entryBlock = cont->ReadBlockAt(block);
        if (entryBlock && entryBlock->Size() >= APM_Entry::kSize) {
            entryBlock->SetLittleEndian(false);
            APM_Entry e = APM_Entry::Read(*entryBlock);
            if (entryCount < 0) {
                entryCount = e.pmMapBlkCnt;
                if (entryCount > kMaxAPMEntries) {
                    Seams::Log(Seams::LogLevel::Warning, "Disk '" + cont->LocalName()
                                                             + "' appears to have too many partition map entries: "
                                                             + Globals::IntStr(e.pmMapBlkCnt));
                    // Limits the walk when the count on the disk is implausibly high, so a damaged
                    // map cannot cause endless reading.
                    entryCount = kMaxAPMEntries;
                }
            }
            addPart(int64_t(e.pmPyPartStart) * factor, int64_t(e.pmPartBlkCnt) * factor, e.pmParType, entryBlock);
            if (e.IsMapEntry()) {
                if (int32_t(e.pmPyPartStart) != 1)
                    Seams::Log(Seams::LogLevel::Warning, "Partition map of disk '" + cont->LocalName()
                                                             + "' does not start at blk 1 but at "
                                                             + Globals::IntStr(int32_t(e.pmPyPartStart)));
                else
                    mMapCapacity = int32_t(e.pmPartBlkCnt);
            }
            // The firmware entry itself still carries the plain kind; later entries the iPod's.
            if (block == 2 * factor && EqualsIgnoringCase(e.pmPartName, "firmware")
                && EqualsIgnoringCase(e.pmParType, "Apple_MDFW"))
                partType = MapTypeAPMiPod;
        }
        Thread::YieldNow();
    } while (block < entryCount * factor);
    return true;
}

// --- verification -----------------------------------------------------------------------------------

bool DiskPartitions::isExtendedContainer(const PartitionDesc& p) const
{
    return partType == MapTypeMBR && p.IsExtended();
}

// Flags entries whose start or length cannot be right and records the problems in words. The flags
// are only set here and not cleared, so a fresh check needs freshly read entries. mOrderIdx ends
// up with the entries in order of their start blocks, without extended partitions.
void DiskPartitions::verify()
{
    const int64_t n = cont->BlockCount();
    mOrderIdx.resize(parts.size());
    std::iota(mOrderIdx.begin(), mOrderIdx.end(), 0);
    // An extended partition holds its logical partitions: it is checked against the disk alone.
    std::erase_if(mOrderIdx, [&](int32_t i) {
        PartitionDesc& e = *parts[size_t(i)];
        if (!isExtendedContainer(e))
            return false;
        e.badStart = e.badStart || e.startBlk < 1 || e.startBlk >= n;
        e.badLength = e.badLength || e.allocatedBlocks < 0 || __int128(e.startBlk) + e.allocatedBlocks > n;
        return true;
    });
    // Stable, so entries with the same start keep the order they have in the map.
    std::stable_sort(mOrderIdx.begin(), mOrderIdx.end(),
                     [&](int32_t a, int32_t b) { return parts[size_t(a)]->startBlk < parts[size_t(b)]->startBlk; });
    // Block 0 belongs to the map, so the first partition may start at block 1 at the earliest; a
    // volume without a map does start at block 0. The sums are made in 128 bits because starts and
    // lengths come from the disk and could overflow together.
    __int128 prevEnd = partType != MapTypeNone ? 1 : 0;
    for (size_t k = 0; k < mOrderIdx.size(); ++k) {
        PartitionDesc& e = *parts[size_t(mOrderIdx[k])];
        if (e.startBlk >= n || e.startBlk < 0) {
            e.badStart = true;
        } else if (e.startBlk < prevEnd) {
            // An overlap is blamed on the partition before: with one of 200 blocks from block 100
            // and the next from block 250, the first is too long. The first entry has no
            // predecessor, so its own start is marked bad when it lies in the map's block.
            if (k == 0)
                e.badStart = true;
            else
                parts[size_t(mOrderIdx[k - 1])]->badLength = true;
        }
        if (e.allocatedBlocks < 0)
            e.badLength = true;
        prevEnd = __int128(e.startBlk) + e.allocatedBlocks;
        if (prevEnd > n)
            e.badLength = true;
        Thread::YieldNow();
    }
    // Entries that the disk cuts are read as far as they lie on it; say what is left out.
    for (size_t i = 0; i < parts.size() && partType != MapTypeNone; ++i) {
        const PartitionDesc& e = *parts[i];
        // An entry of 200 blocks from block 900 on a disk of 1000 is reported as blocks 900 to
        // 1099, of which only 100 are on the disk. A volume without a map is skipped by the loop
        // condition.
        const std::string entry = "Partition #" + Globals::IntStr(int64_t(i) + 1) + " of disk " + cont->LocalName();
        if (e.startBlk < 0 || e.startBlk >= n)
            problem(ProblemKind::EntriesLeftOut, entry + " starts at block " + Globals::IntStr(e.startBlk)
                                                     + ", not on the disk (blocks 0 to " + Globals::IntStr(n - 1)
                                                     + "): it is left out");
        else if (e.allocatedBlocks < 1)
            problem(ProblemKind::EntriesLeftOut, entry + " has " + Globals::IntStr(e.allocatedBlocks)
                                                     + " blocks: it is left out");
        else if (__int128(e.startBlk) + e.allocatedBlocks > n)
            problem(ProblemKind::EntriesLeftOut,
                    entry + " (blocks " + Globals::IntStr(e.startBlk) + " to "
                        + Globals::IntStr(ClampedSigned(__int128(e.startBlk) + e.allocatedBlocks - 1))
                        + ") runs past the disk's last block " + Globals::IntStr(n - 1) + ": only "
                        + Globals::IntStr(n - e.startBlk) + " of its blocks are on the disk");
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        PartitionDesc& e = *parts[i];
        std::shared_ptr<FileSystem> fs = e.GetFS();
        if (fs && fs->IsValid()) {
            // The volume counts its own container's blocks, which may be smaller than the map's.
            const double bytes = fs->VolumeSizeInBlocks() * double(fs->Partition()->BlockSize());
            const int32_t blockSize = int32_t(cont->BlockSize());
            // Sizes are compared in bytes, since file system and map may count different blocks.
            // The calculation is in double because a damaged volume can claim any size; the limit
            // of 9e18 in the message keeps the conversion to int64_t in range.
            if (bytes >= 0 && bytes > double(e.allocatedBlocks) * blockSize) {
                e.badLength = true;
                problem("Partition #" + Globals::IntStr(int64_t(i) + 1) + " of disk " + cont->LocalName() + " holds a "
                        + e.KnownFSInfo() + " volume of " + Globals::SizeStr(int64_t(std::min(bytes, 9e18)), blockSize)
                        + ", larger than the partition's " + Globals::SizeBlkStr(e.allocatedBlocks, blockSize));
            }
        }
        Thread::YieldNow();
    }
    if (!mOrderIdx.empty()) {
        const PartitionDesc& first = *parts[size_t(mOrderIdx.front())];
        const PartitionDesc& last = *parts[size_t(mOrderIdx.back())];
        // The numbers hold for 512-byte blocks and an entry array of 32 blocks. In front go the
        // protective MBR, the header and the array, 34 blocks in all; at the end go the array and
        // the header, 33 blocks.
        mHasRoomForGPTAtStart = first.startBlk >= 34;
        mHasRoomForGPTAtEnd = __int128(n) - (__int128(last.startBlk) + last.allocatedBlocks) >= 33;
    }
}

bool DiskPartitions::NeedsFix()
{
    if (Busy())
        return false;
    BusyScope busy(*this);
    return needsFix();
}

bool DiskPartitions::needsFix()
{
    // Verification runs once per reading, however often this is asked. That also keeps its
    // problems from being recorded twice, since verify appends to the list.
    if (!mVerified) {
        mVerified = true;
        verify();
    }
    // A volume without a map (its one entry stands for the whole disk) has no partition to size: a
    // volume larger than its disk is told among the problems, and no map is written for it.
    if (partType == MapTypeNone)
        return false;
    for (const auto& e : parts) {
        if (e->badStart || e->badLength)
            return true;
        Thread::YieldNow();
    }
    // A GPT whose backup is not at the disk's end: Fix Partition Size moves it there.
    return partType == MapTypeGPT && HasProblem(ProblemKind::DiskResized);
}

bool DiskPartitions::NeedsChecksumFix() const
{
    return partType == MapTypeGPT
        && (HasProblem(ProblemKind::PrimaryDamaged) || HasProblem(ProblemKind::BackupDamaged)
            || HasProblem(ProblemKind::CopiesDiffer));
}

bool DiskPartitions::CanConvertToGPT() const
{
    // The room at the start is found out by verification, so after a reading this stays false
    // until needsFix has run.
    return partType == MapTypeMBR && mHasRoomForGPTAtStart;
}

bool DiskPartitions::CanEditPartitions() const
{
    return partType == MapTypeMBR || partType == MapTypeMBRiPod || partType == MapTypeGPT;
}

bool DiskPartitions::CanReloadAsGPT() const
{
    // A protective entry in any slot marks the GPT behind a hybrid MBR, as the kernel reads it.
    if (partType != MapTypeMBR && partType != MapTypeMBRiPod)
        return false;
    return std::any_of(parts.begin(), parts.end(), [](const auto& p) {
        // The type is recovered from the text the entry carries. Logical partitions are left out
        // because the protective type has its meaning only in one of the four primary slots.
        return !p->logical && PartitionTypes::MBRTypeFromText(p->typeStr) == std::optional<uint8_t>(0xEE);
    });
}

bool DiskPartitions::ReloadAsGPT()
{
    if (Busy())
        return false;
    BusyScope busy(*this);
    return reloadAsGPT();
}

bool DiskPartitions::reloadAsGPT()
{
    // Stays set, so later readings of this object go for the GPT as well, even when other entries
    // stand beside the protective one.
    mPreferGPToverMBR = true;
    mProblems.clear();
    mProblemKinds.clear();
    if (!readPartitionTable())
        return false;
    // Entries, names and identifiers now come from the GPT on the disk: a write keeps them.
    mOriginalPartType = partType;
    return true;
}

std::string DiskPartitions::Description() const
{
    std::string s = "Type: ";
    switch (partType) {
    case MapTypeNone:
        s += "-";
        break;
    case MapTypeMBR:
    case MapTypeMBRiPod:
        s += "MBR";
        break;
    case MapTypeGPT:
        s += "GPT";
        break;
    case MapTypeAPM:
        s += "APM";
        break;
    default:
        break;
    }
    // Compares by the order of the kinds: those outside the range from MapTypeMBR to MapTypeGPT
    // return here without a word on the PC boot loader.
    if (partType < MapTypeMBR || partType > MapTypeGPT)
        return s;
    // The stored block number counts as positive only below 2^31, as the loader reads it signed.
    bool bootLBAPositive = int32_t(mBootLBA) > 0;
    switch (mBootLoader) {
    case BootLoaderChameleon:
        return s + ". PC BIOS boot loader: Chameleon";
    case BootLoaderStandardMBR:
    case BootLoaderChainBoot:
    case BootLoaderFixedLBA:
        // With an active entry its number is named, and the stored block only as an addition. A
        // stored block that matches no partition is shown with a warning.
        if (mActivePartIdx >= 0) {
            s += ". PC BIOS boot from: #" + Globals::IntStr(mActivePartIdx + 1);
            if (bootLBAPositive)
                s += " (fixed LBA: " + Globals::IntStr(mBootLBA) + ")";
            return s;
        }
        if (bootLBAPositive)
            return s + ". PC BIOS boot LBA: " + Globals::IntStr(mBootLBA) + " (won't boot, probably!)";
        return s + ". PC BIOS boot is undefined";
    case BootLoaderNone:
        return s + ". PC BIOS boot loader: None";
    default:
        return s + ". PC BIOS boot loader: Unknown";
    }
}

// --- changing the map on disk -------------------------------------------------------------------------

namespace {

std::string EntryName(size_t index)
{
    return "Partition #" + Globals::IntStr(int64_t(index) + 1);
}

std::string Utf16LE(const std::string& utf8)
{
    // A character outside the basic plane becomes two units, so the 36 units of a GPT name can
    // hold fewer than 36 characters.
    std::u16string units = QString::fromStdString(utf8).toStdU16String();
    std::string bytes;
    for (char16_t u : units) {
        bytes.push_back(char(u & 0xFF));
        bytes.push_back(char(u >> 8));
    }
    return bytes;
}

bool Agreed(const Seams::DialogRequest& request, bool& cancelled)
{
    // Anything but the action button counts as a refusal. The flag is written in both cases, so an
    // earlier cancellation does not linger.
    cancelled = Seams::AskUser(request).button != Seams::DialogAnswer::Button::Action;
    return !cancelled;
}

std::string KindName(int32_t kind)
{
    // The iPod variants share the name of the plain kind. The name goes into the written and the
    // read-back lines alike, so it has to come from this one function for the two to match.
    switch (kind) {
    case DiskPartitions::MapTypeMBR:
    case DiskPartitions::MapTypeMBRiPod:
        return "an MBR";
    case DiskPartitions::MapTypeGPT:
        return "a GPT";
    case DiskPartitions::MapTypeAPM:
    case DiskPartitions::MapTypeAPMiPod:
        return "an Apple partition map";
    case DiskPartitions::MapTypeNone:
        return "no partition map";
    default:
        return "no readable partition map";
    }
}

std::string GPTLine(size_t slot, const DiskPartitions::GPT_Entry& e)
{
    // The read-back check compares these lines, so a field left out here would go unchecked after
    // a write. The slot is counted from 1, and block numbers too large for signed numbers are
    // shown clamped.
    return "GPT entry " + Globals::IntStr(int64_t(slot) + 1) + ": blocks " + Globals::IntStr(ClampedSigned(e.startingLBA))
        + " to " + Globals::IntStr(ClampedSigned(e.endingLBA)) + ", type " + PartitionTypes::GPTTypeName(GUID(e.typeGUID))
        + ", name \"" + e.NameText() + "\", attributes " + Globals::HexStr(int64_t(e.attributes), 1) + ", id "
        + GUID(e.uniqueGUID).Text();
}

std::string MBRLine(size_t slot, const DiskPartitions::MBR_Entry& e, bool logical)
{
    // The sum is made in 64 bits, since first block and count together can exceed 32. First block
    // 2048 with 1000 sectors ends at 3047.
    return std::string(logical ? "logical partition " : "MBR slot ") + Globals::IntStr(int64_t(slot) + 1) + ": blocks "
        + Globals::IntStr(int64_t(e.firstLBA)) + " to " + Globals::IntStr(int64_t(e.firstLBA) + e.sectorCount - 1)
        + ", type " + PartitionTypes::MBRTypeText(e.type) + ((e.status & 0x80) ? ", active" : "");
}

// Block 0 of a GPT as written or read: its four MBR records whole (the protective or hybrid
// entries, CHS fields and status included) and a checksum of the rest of the block.
std::vector<std::string> GPTBlock0Lines(const std::string& block0)
{
    if (block0.size() < 512)
        return {"block 0: " + Globals::IntStr(int64_t(block0.size())) + " bytes"};
    const MemoryBlock table = MemoryBlock::FromString(block0.substr(0, 512), true);
    std::vector<std::string> lines;
    for (int slot = 0; slot < 4; ++slot) {
        const DiskPartitions::MBR_Entry e = DiskPartitions::MBR_Entry::Read(table, slot);
        lines.push_back("block 0, MBR slot " + Globals::IntStr(slot + 1) + ": first block "
                        + Globals::IntStr(int64_t(e.firstLBA)) + ", " + Globals::IntStr(int64_t(e.sectorCount))
                        + " blocks, type " + PartitionTypes::MBRTypeText(e.type) + ", status "
                        + Globals::HexStr(e.status, 2) + ", CHS " + Globals::HexStr(e.firstCHS, 6) + " to "
                        + Globals::HexStr(e.lastCHS, 6));
    }
    // Covers bytes 0 to 445 and the two bytes of the 55 AA mark. The table between them is left
    // out, as the four lines above show it field by field.
    lines.push_back("block 0 outside the MBR records: CRC-32 "
                    + Globals::HexStr(Globals::CRC32(block0.substr(0, 446) + block0.substr(510, 2)), 8));
    return lines;
}

// GPT attribute bit 2: the partition a legacy BIOS boots, the MBR's active flag.
constexpr uint64_t kLegacyBIOSBootable = uint64_t(1) << 2;

// Used for new headers; readGPTCopy accepts the same value only, so the two have to change
// together.
constexpr uint32_t kGPTRevision = 0x00010000;

} // namespace

// The fields of an entry that restoreEntries puts back after a failed write. The type and id are
// optional, since an MBR entry has none.
struct DiskPartitions::EntryState {
    int64_t startBlk;
    int64_t allocatedBlocks;
    std::string typeStr;
    std::optional<GUID> gptTypeID;
    std::optional<GUID> gptUniqueID;
};

std::vector<DiskPartitions::EntryState> DiskPartitions::entryStates() const
{
    std::vector<EntryState> states;
    for (const auto& p : parts)
        states.push_back({p->startBlk, p->allocatedBlocks, p->typeStr, p->gptTypeID, p->gptUniqueID});
    return states;
}

void DiskPartitions::restoreEntries(int32_t kind, const std::vector<EntryState>& states)
{
    partType = kind;
    // States and entries are matched by index, so parts must not be reordered, shortened or read
    // anew between entryStates and this call.
    for (size_t i = 0; i < states.size() && i < parts.size(); ++i) {
        PartitionDesc& p = *parts[i];
        p.startBlk = states[i].startBlk;
        p.allocatedBlocks = states[i].allocatedBlocks;
        p.typeStr = states[i].typeStr;
        p.gptTypeID = states[i].gptTypeID;
        p.gptUniqueID = states[i].gptUniqueID;
    }
}

int64_t DiskPartitions::GPTArrayBlocks(int64_t blockSize)
{
    // Rounds up, so a partly filled last block counts: 16384 bytes take 32 blocks of 512 or 4 of
    // 4096. A block size of zero or less is handled without a division by it.
    return blockSize > 0 ? (kGPTArrayBytes + blockSize - 1) / blockSize : kGPTArrayBytes;
}

int64_t DiskPartitions::gptFirstUsable() const
{
    // Block 0 holds the protective MBR and block 1 the header, and the entry array follows. With
    // 32 array blocks the first usable block is 34.
    return 2 + GPTArrayBlocks(cont->BlockSize());
}

int64_t DiskPartitions::gptLastUsable() const
{
    // Counted from the end: the header takes the last block and the array the blocks before it. On
    // a disk of 1000 blocks with an array of 32, the header is in block 999, the array in 967 to
    // 998, and the last usable block is 966.
    return cont->BlockCount() - GPTArrayBlocks(cont->BlockSize()) - 2;
}

// With an array of 32 blocks this makes 68: first and last usable block are then both 34.
int64_t DiskPartitions::gptMinBlocks() const
{
    // Protective MBR, header and entries in front, entries and header at the end, one block to use.
    return 2 * (GPTArrayBlocks(cont->BlockSize()) + 1) + 2;
}

int32_t DiskPartitions::lastByStart() const
{
    return LastByStart(parts);
}

// Finds the entry that lies furthest back on the disk, which need not be the last one in the list.
// Of several with the same start the later one wins; an empty list gives −1.
int32_t DiskPartitions::LastByStart(const std::vector<std::shared_ptr<PartitionDesc>>& entries)
{
    int32_t last = -1;
    for (size_t i = 0; i < entries.size(); ++i)
        if (last < 0 || entries[i]->startBlk >= entries[size_t(last)]->startBlk)
            last = int32_t(i);
    return last;
}

bool DiskPartitions::AutoFix()
{
    if (Busy())
        return false;
    BusyScope busy(*this);
    return autoFix();
}

bool DiskPartitions::autoFix()
{
    // badLength and badStart are set by verification, so without it the tests below would find
    // nothing to fix.
    Exceptions::Assert(mVerified, "part has not been verified yet!");
    mWriteError.clear();
    mCancelled = false;
    mWriteNote.clear();
    if (partType == MapTypeGPT)
        return gptAutoFix();
    if (partType == MapTypeNone) {
        mWriteError = "The disk has no partition map: there is no partition size to fix.";
        return false;
    }
    PartitionDesc* last = parts.empty() ? nullptr : parts.back().get();
    // There is something to do only when the last entry starts well, is too long, and fewer blocks
    // are available than it claims. Other faults are not cured by shortening it.
    if (!last || last->badStart || !last->badLength || last->availableBlocks >= last->allocatedBlocks) {
        mWriteError = "The last partition of the map ends on the disk: shortening it would change nothing.";
        return false;
    }
    Seams::DialogRequest question;
    question.icon = "ask";
    question.message = "Warning: Unsafe shrinking";
    question.explanation = "Shrinking this last partition is unsafe as it can not be determined if the contents get "
                           "damaged by this operation";
    question.actionCaption = "Shrink";
    question.cancelCaption = "Cancel";
    question.defaultIsCancel = true;
    if (!Agreed(question, mCancelled))
        return false;
    // Taken before the length is changed, so a refused or failed write gives the old length back
    // to the list.
    const std::vector<EntryState> before = entryStates();
    last->allocatedBlocks = last->availableBlocks;
    // The user has just agreed to a write: writing is enabled without a second question, once
    // the shortened map is known to be writable.
    mWriteError = writeRefusal();
    bool written = mWriteError.empty() && Globals::ManageEnableWriting(*cont->BaseDisk(), false, nullptr);
    if (written) {
        mShrinkingAgreed = true;
        written = writeBack();
        mShrinkingAgreed = false;
    }
    // If the write went through but the read-back differed, parts already holds entries newly read
    // from the disk. The old values must not be laid over those, hence the test that the shortened
    // entry is still the one in the list.
    if (!written && !parts.empty() && parts.back().get() == last)
        restoreEntries(partType, before);
    return written;
}

bool DiskPartitions::gptAutoFix()
{
    // A GPT is not shortened: either every partition fits once the backup sits at the disk's
    // end, or nothing is done and nothing asked.
    const int64_t limit = gptLastUsable();
    std::string outside;
    for (size_t i = 0; i < parts.size(); ++i) {
        const PartitionDesc& p = *parts[i];
        // With a limit of 966, a partition from block 500 of 467 blocks ends exactly there and
        // fits; one of 468 blocks does not.
        if (p.startBlk + p.allocatedBlocks - 1 > limit)
            outside += (outside.empty() ? "" : ", ") + EntryName(i) + " (blocks " + Globals::IntStr(p.startBlk) + " to "
                + Globals::IntStr(p.startBlk + p.allocatedBlocks - 1) + ")";
    }
    if (!outside.empty()) {
        mWriteError = outside + (outside.find(',') == std::string::npos ? " does" : " do")
            + " not fit the disk: with the backup GPT in the disk's last blocks, partitions may use blocks up to "
            + Globals::IntStr(limit) + ". Nothing was changed.";
        return false;
    }
    // Only a backup in the wrong place is cured here. Overlaps and volumes that are too large also
    // lead to this command through needsFix, so they get an explanation instead of silence.
    if (!HasProblem(ProblemKind::DiskResized)) {
        std::string marked;
        for (size_t i = 0; i < parts.size(); ++i)
            if (parts[i]->badLength)
                marked += (marked.empty() ? "" : ", ") + EntryName(i);
        mWriteError = marked.empty()
            ? "Every partition fits the disk and the backup GPT is at the disk's end: there is nothing to fix."
            : marked
                + (marked.find(',') == std::string::npos ? " runs into the next partition or holds a volume larger than itself"
                                                         : " run into the next partition or hold volumes larger than themselves")
                + " (the note above the list says which); on a GPT this command only moves the backup to the disk's "
                  "end, which is where it is. Nothing was changed.";
        return false;
    }
    // Set just for this one write. gptBaseHeader then takes the last usable block from the present
    // size of the disk, and writeBack leaves mWriteNote in place, which autoFix has already
    // cleared.
    mRelocateBackup = true;
    const bool written = writeBack();
    mRelocateBackup = false;
    // Appended, because the choice of the copy may have left a note of its own about a rebuilt
    // GPT.
    if (written)
        mWriteNote += std::string(mWriteNote.empty() ? "" : " ") + "The backup GPT was moved to the disk's last blocks; "
            "partitions may now use blocks up to " + Globals::IntStr(limit) + ".";
    return written;
}

bool DiskPartitions::WriteBack()
{
    if (Busy())
        return false;
    BusyScope busy(*this);
    return writeBack();
}

// Nothing on the disk changes until writePartitionTable: all refusals and questions come before
// it, the cheap tests ahead of the questions. On false, mCancelled tells that the user declined,
// and otherwise mWriteError says why. After the write the disk is read again, so the entries
// listed are then those of the disk.
bool DiskPartitions::writeBack()
{
    mWriteError.clear();
    mCancelled = false;
    if (!mRelocateBackup)
        mWriteNote.clear();
    if (std::string why = writeRefusal(); !why.empty()) {
        mWriteError = why;
        return false;
    }
    // Only a GPT that was also read as a GPT has copies to choose from; a map being converted gets
    // a new header.
    if (partType == MapTypeGPT && mOriginalPartType == MapTypeGPT) {
        const GPTCopy* shown = mGPTSource;
        if (!chooseGPTCopy(mRepairing))
            return false;
        // If the choice moved to the other copy, the header and perhaps the entries are different
        // ones now, and the refusal tested above no longer speaks for them.
        if (std::string why = mGPTSource != shown ? writeRefusal() : std::string(); !why.empty()) {
            mWriteError = why;
            return false;
        }
    }
    if (partType == MapTypeGPT && !confirmShrinking())
        return false;
    if (!Globals::ManageEnableWriting(*cont->BaseDisk(), true, nullptr)) {
        mCancelled = true;
        return false;
    }
    const int32_t kind = partType;
    // The writer changes entries in memory: it may shorten the last one, and on a conversion it
    // sets new types, ids and names. A failure puts the old values back.
    const std::vector<EntryState> before = entryStates();
    mWritten.clear();
    if (!writePartitionTable()) {
        restoreEntries(kind, before);
        return false;
    }
    return verifyReadBack(mWritten);
}

// Describes the map as it was read, one line per entry, for comparison with mWritten. GPT lines
// come from the raw bytes kept with each entry and not from its editable fields. Sorting makes the
// comparison independent of the order in the list.
std::vector<std::string> DiskPartitions::readLines() const
{
    std::vector<std::string> lines{"map: " + KindName(partType)};
    for (const auto& p : parts) {
        const size_t slot = size_t(std::max(p->mapSlot, 0));
        if (partType == MapTypeGPT && p->mapData && p->mapData->Size() >= GPT_Entry::kSize) {
            GPT_Entry e;
            e.SetStringValue(true, p->mapData->StringValue(0, GPT_Entry::kSize));
            lines.push_back(GPTLine(slot, e));
        } else if (partType == MapTypeMBR || partType == MapTypeMBRiPod) {
            lines.push_back(MBRLine(slot, mbrRecord(*p, p->active), p->logical));
        }
    }
    if (partType == MapTypeGPT)
        for (std::string& line : GPTBlock0Lines(mBlock0))
            lines.push_back(std::move(line));
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string DiskPartitions::Layout() const
{
    std::string text;
    for (const std::string& line : readLines())
        text += line + '\n';
    // The lines name the entries of MBR and GPT maps; of the others, where they lie and their type.
    if (partType != MapTypeGPT && partType != MapTypeMBR && partType != MapTypeMBRiPod)
        for (const auto& p : parts)
            text += Globals::IntStr(p->startBlk) + "+" + Globals::IntStr(p->allocatedBlocks) + " " + p->typeStr + '\n';
    return text;
}

std::vector<ExtentsCollection> DiskPartitions::MapExtents(const Container& container)
{
    const int64_t n = container.BlockCount();
    const int64_t arrayBlocks = GPTArrayBlocks(container.BlockSize());
    // Head and tail are the areas the two copies of a GPT can take, whatever map the disk has now.
    // The tail gets only what the head leaves, so the two do not overlap on a tiny disk: of 40
    // blocks with an array of 32, the head takes 34 and the tail 6.
    const int64_t head = std::min<int64_t>(n, 2 + arrayBlocks);
    const int64_t tail = std::min<int64_t>(n - head, arrayBlocks + 1);
    std::vector<ExtentsCollection> extents;
    if (head > 0)
        extents.push_back(container.PhysExtents(0, head));
    if (tail > 0)
        extents.push_back(container.PhysExtents(n - tail, tail));
    return extents;
}

void DiskPartitions::NotifyMapChanged(const Container& container)
{
    const std::shared_ptr<DiskAccessor> disk = container.BaseDisk();
    if (!disk)
        return;
    for (const ExtentsCollection& blocks : MapExtents(container))
        for (int32_t i = 1; i <= blocks.Count(); ++i)
            DataCache::NotifyChunkChange(*disk, blocks.ExtentAtIdx(i));
}

DiskPartitions::MBR_Entry DiskPartitions::mbrRecord(const PartitionDesc& p, bool active) const
{
    MBR_Entry e;
    e.status = active ? 0x80 : 0x00;
    // The old cylinder, head and sector values are not carried over: each record gets the fixed
    // value for a position beyond their reach, and the block numbers below tell the place.
    e.firstCHS = MBR_Entry::kCHSBeyond;
    e.lastCHS = MBR_Entry::kCHSBeyond;
    // A text that is no MBR type gives 0. For primary entries mbrRefusal turns such a text away
    // before a write.
    e.type = PartitionTypes::MBRTypeFromText(p.typeStr).value_or(0);
    // In the map's own units: an iPod's map counts in its sectors.
    e.firstLBA = uint32_t(p.startBlk / mSectorFactor);
    e.sectorCount = uint32_t(p.allocatedBlocks / mSectorFactor);
    return e;
}

bool DiskPartitions::verifyReadBack(const std::vector<std::string>& written)
{
    // Replaces the entries and problems with what the disk holds now, also when the comparison
    // fails afterwards. The list passed in is not touched by reading.
    if (!read()) {
        std::string why;
        for (const std::string& problem : mProblems)
            why += (why.empty() ? ": " : "; ") + problem;
        mWriteError = "The map was written, but it can't be read back from the disk" + why + "." + journalHint();
        return false;
    }
    const std::vector<std::string> asRead = readLines();
    if (asRead == written)
        return true;
    // Both lists are sorted: what was written and is missing, and what is there instead.
    std::vector<std::string> missing;
    std::vector<std::string> found;
    // set_difference needs both ranges sorted in the same way. readLines sorts its result, and the
    // writers sort mWritten after the last line is added.
    std::set_difference(written.begin(), written.end(), asRead.begin(), asRead.end(), std::back_inserter(missing));
    std::set_difference(asRead.begin(), asRead.end(), written.begin(), written.end(), std::back_inserter(found));
    std::string s = "The map read back from the disk is not the one that was written.";
    for (size_t k = 0; k < missing.size() && k < 8; ++k)
        s += "\nWritten: " + missing[k] + ".";
    for (size_t k = 0; k < found.size() && k < 8; ++k)
        s += "\nRead back: " + found[k] + ".";
    mWriteError = s + journalHint();
    return false;
}

std::string DiskPartitions::journalHint() const
{
    std::shared_ptr<DiskAccessor> disk = cont->BaseDisk();
    if (!disk)
        return {};
    // A disk of another host has its journal there, so only the host is named. For a local disk
    // the hint is given only when a journal file is located.
    if (!disk->IsLocal())
        return "\nThe blocks the change replaced are kept in the journal of " + disk->LocalName() + " on "
            + disk->HostName() + ", whose journal window restores them.";
    const std::optional<std::filesystem::path> file = Globals::LocateJournalFile(*disk, false);
    if (!file)
        return {};
    return "\nThe blocks the change replaced are kept in the journal \"" + file->string()
        + "\"; Show Journal restores them.";
}

bool DiskPartitions::ConvertToGPT()
{
    if (Busy())
        return false;
    BusyScope busy(*this);
    return convertToGPT();
}

bool DiskPartitions::convertToGPT()
{
    // The condition includes the room found by verification, so callers have to verify the map
    // first; otherwise this throws even for a map that could be converted.
    if (!CanConvertToGPT())
        throw RuntimeException("ConvertToGPT: the map can't be converted");
    mWriteError.clear();
    mCancelled = false;
    if (needsFix()) {
        Seams::DialogRequest note;
        note.icon = "note";
        note.message = "Partition Map appears to need repair first";
        Seams::AskUser(note);
        return false;
    }
    // The extended partition does not become an entry; its logical partitions do, at their own
    // start and size.
    const std::vector<std::shared_ptr<PartitionDesc>> asRead = parts;
    std::erase_if(parts, [this](const auto& p) { return isExtendedContainer(*p); });
    // Tested on the list without extended partitions, while the list as read supplies the numbers
    // for the message.
    mWriteError = conversionRefusal(parts, asRead);
    const int32_t kind = partType;
    // From here partType and mOriginalPartType differ. This difference makes the writer build a
    // new header and give each entry a GPT type and id of its own.
    partType = MapTypeGPT;
    // Lets messages use the numbers the user sees. If the extended partition was number 2, the
    // logical partition after it has moved up to place 2, but is still called number 3.
    mListed = asRead;
    const bool written = mWriteError.empty() && writeBack();
    mListed.clear();
    if (written)
        return true;
    partType = kind;
    parts = asRead;
    return false;
}

std::string DiskPartitions::blockSizeRefusal() const
{
    if (cont->BlockSize() == 512)
        return {};
    return "A GPT is written only on disks of 512-byte blocks; this disk is read in " + Globals::IntStr(cont->BlockSize())
        + "-byte blocks. Nothing was changed.";
}

std::string DiskPartitions::ConversionRefusal() const
{
    if (std::string why = blockSizeRefusal(); !why.empty())
        return why;
    // Works on a copy of the list, so the question can be asked without changing the map;
    // convertToGPT makes the same test on its own shortened list.
    std::vector<std::shared_ptr<PartitionDesc>> entries = parts;
    std::erase_if(entries, [this](const auto& p) { return isExtendedContainer(*p); });
    return conversionRefusal(entries, parts);
}

std::string DiskPartitions::conversionRefusal(const std::vector<std::shared_ptr<PartitionDesc>>& entries,
                                             const std::vector<std::shared_ptr<PartitionDesc>>& asRead) const
{
    if (entries.size() > kGPTEntries)
        return "The map has " + Globals::IntStr(int64_t(entries.size())) + " partitions; a GPT holds "
            + Globals::IntStr(kGPTEntries) + ".";
    const int64_t n = cont->BlockCount();
    if (n < gptMinBlocks())
        return {}; // the writer says why
    // Only the partition with the highest start may be shortened, after the user agrees; any
    // other partition in the blocks of the GPT's two copies would be overwritten.
    const int64_t firstUsable = gptFirstUsable();
    const int64_t lastUsable = gptLastUsable();
    const int32_t last = LastByStart(entries);
    std::string names;
    for (size_t i = 0; i < entries.size(); ++i) {
        const PartitionDesc& p = *entries[i];
        const int64_t end = p.startBlk + p.allocatedBlocks - 1;
        // On a disk of 1000 blocks with usable blocks 34 to 966, a last partition of blocks 500 to
        // 999 passes, since it can be shortened. One that starts at 33 is refused, and so is one
        // that starts at 970, because nothing of it would remain.
        const bool shortenable = int32_t(i) == last && p.startBlk <= lastUsable;
        if (p.startBlk < firstUsable || (end > lastUsable && !shortenable))
            names += (names.empty() ? "" : ", ")
                + EntryName(size_t(std::find(asRead.begin(), asRead.end(), entries[i]) - asRead.begin())) + " (blocks " + Globals::IntStr(p.startBlk) + " to "
                + Globals::IntStr(end) + ")";
    }
    if (names.empty())
        return {};
    return "The GPT needs blocks 0 to " + Globals::IntStr(firstUsable - 1) + " and " + Globals::IntStr(lastUsable + 1)
        + " to " + Globals::IntStr(n - 1) + "; converting would overwrite " + names + ". Nothing was written.";
}

bool DiskPartitions::FixChecksums()
{
    if (Busy())
        return false;
    BusyScope busy(*this);
    // The write is the same as for WriteBack. The flag only allows chooseGPTCopy to ask which copy
    // to keep, where an ordinary write stops with a message.
    mRepairing = true;
    const bool written = writeBack();
    mRepairing = false;
    return written;
}

// Reads both copies again right before a write and settles which one the new map is based on. Two
// intact copies that agree need no decision. With one intact copy the other is rebuilt from it and
// a note tells so. In the remaining cases the user decides, and only when repairing.
bool DiskPartitions::chooseGPTCopy(bool repairing)
{
    GPTCopy primary;
    GPTCopy backup;
    const GPTCopy* found = inspectGPT(primary, backup, false);
    const GPTCopy* shown = mGPTSource;
    // The disk must still hold the map the entries were read from.
    if (!found || !shown || found->array != shown->array || found->header.diskGUID != shown->header.diskGUID) {
        mWriteError = "The GPT on the disk is no longer the one that was read; refresh the list.";
        return false;
    }
    // inspectGPT does not read the backup of a cut disk, so it has neither a header nor a reason.
    // A backup that was read and not found has at least one reason.
    const bool backupCut = !backup.found && backup.why.empty(); // the disk ends before the backup's block
    auto state = [](const GPTCopy& c) {
        if (c.Intact())
            return std::string("intact");
        std::string s;
        for (const std::string& why : c.why)
            s += (s.empty() ? "" : "; ") + why;
        return s.empty() ? std::string("missing") : s;
    };
    if (primary.Intact() && (backup.Intact() || backupCut)) {
        if (backupCut || SameGPT(primary.header, primary.array, backup.header, backup.array))
            return true;
    } else if (primary.Intact() != backup.Intact()) {
        const bool fromPrimary = primary.Intact();
        // The copies move into the members first and the source then points there. A pointer to
        // the local copies would dangle after the return.
        mGPTPrimary = primary;
        mGPTBackup = backup;
        mGPTSource = fromPrimary ? &mGPTPrimary : &mGPTBackup;
        mWriteNote = std::string("The ") + (fromPrimary ? "backup" : "primary") + " GPT was damaged ("
            + state(fromPrimary ? backup : primary) + "); it was rebuilt from the " + (fromPrimary ? "primary" : "backup")
            + " copy.";
        return true;
    }
    // Both copies damaged, or both intact but different: only the user can tell which to keep.
    const bool differ = primary.Intact() && backup.Intact();
    if (!repairing) {
        mWriteError = std::string("The two copies of the GPT ") + (differ ? "differ" : "are both damaged")
            + ". Disk > Update GPT checksums lets you choose the copy to keep; nothing was written.";
        return false;
    }
    std::string explanation = "Primary copy (block 1): " + state(primary) + ".\nBackup copy (block "
        + Globals::IntStr(backup.lba) + "): " + state(backup) + ".";
    if (primary.Usable() && backup.Usable()) {
        // Slots can be set against each other only when both copies use the same entry size.
        const uint32_t size = primary.header.sizeOfPartitionEntry;
        std::vector<uint32_t> diffSlots = size == backup.header.sizeOfPartitionEntry
            ? DifferingSlots(primary.array, backup.array, size)
            : std::vector<uint32_t>();
        auto describe = [](const std::string& array, size_t at) {
            if (at + GPT_Entry::kSize > array.size())
                return std::string("none");
            GPT_Entry e;
            e.SetStringValue(true, std::string_view(array).substr(at, GPT_Entry::kSize));
            if (e.IsEmpty())
                return std::string("empty");
            return "\"" + e.NameText() + "\", blocks " + Globals::IntStr(e.startingLBA) + " to "
                + Globals::IntStr(e.endingLBA);
        };
        if (diffSlots.empty())
            explanation += "\nBoth copies hold the same entries.";
        for (size_t k = 0; k < diffSlots.size() && k < 8; ++k) {
            // Slot numbers count from 1, offsets from 0: slot 5 with entries of 128 bytes begins
            // at byte 512.
            const size_t at = size_t(diffSlots[k] - 1) * size;
            explanation += "\nEntry " + Globals::IntStr(int64_t(diffSlots[k])) + ": primary " + describe(primary.array, at)
                + "; backup " + describe(backup.array, at) + ".";
        }
        if (diffSlots.size() > 8)
            explanation += "\n... and " + Globals::IntStr(int64_t(diffSlots.size() - 8)) + " more entries differ.";
    }
    explanation += "\nThe copy you keep is written to both places with new checksums.";
    Seams::DialogRequest question;
    question.icon = "ask";
    question.cancelCaption = "Cancel";
    // The primary comes first, so with two offers the action button belongs to it and the
    // alternate button to the backup. With one offer the alternate answer is not accepted.
    std::vector<const GPTCopy*> offered;
    for (const GPTCopy* c : {&primary, &backup})
        if (c->Usable())
            offered.push_back(c);
    if (offered.size() == 2) {
        question.message = "Which copy of the GPT should be kept?";
        question.actionCaption = "Keep Primary";
        question.alternateCaption = "Keep Backup";
    } else {
        question.message = std::string("Keep the damaged ") + (offered[0] == &primary ? "primary" : "backup")
            + " GPT and write new checksums over it?";
        question.actionCaption = "Keep It";
    }
    question.explanation = explanation;
    const Seams::DialogAnswer answer = Seams::AskUser(question);
    const GPTCopy* chosen = answer.button == Seams::DialogAnswer::Button::Action ? offered[0]
        : answer.button == Seams::DialogAnswer::Button::Alternate && offered.size() == 2 ? offered[1]
                                                                                          : nullptr;
    if (!chosen) {
        mCancelled = true; // nothing written, nothing to report
        return false;
    }
    const bool fromPrimary = chosen == &primary;
    mGPTPrimary = primary;
    mGPTBackup = backup;
    mGPTSource = fromPrimary ? &mGPTPrimary : &mGPTBackup;
    // The list is built anew from the chosen copy, so the write takes its entries from there and
    // not from the copy shown before.
    parts.clear();
    addGPTEntries(*mGPTSource);
    mVerified = false;
    needsFix(); // the entries of the chosen copy are checked as any read entries are
    mWriteNote = std::string("The GPT was rewritten from its ") + (fromPrimary ? "primary" : "backup")
        + " copy, as chosen, with new checksums.";
    return true;
}

// Gives the last block an entry had on the disk, even if its length has been edited since. This
// tells a partition that already reached into the backup's blocks from one that the user has just
// made longer. An entry that does not come from a GPT is judged by its present end.
int64_t DiskPartitions::endAsRead(const PartitionDesc& p)
{
    if (p.diskType == MapTypeGPT && p.mapData && p.mapData->Size() >= GPT_Entry::kSize) {
        GPT_Entry e;
        e.SetStringValue(true, p.mapData->StringValue(0, GPT_Entry::kSize));
        return ClampedSigned(__int128(e.endingLBA));
    }
    return p.startBlk + p.allocatedBlocks - 1;
}

bool DiskPartitions::InstallFixedLoader(int32_t index, const std::string& image)
{
    if (Busy())
        return false;
    BusyScope busy(*this);
    return installFixedLoader(index, image);
}

bool DiskPartitions::installFixedLoader(int32_t index, const std::string& image)
{
    Exceptions::Assert(index >= 0 && size_t(index) < parts.size(), "partition index out of range");
    mWriteError.clear();
    mCancelled = false;
    std::string code = image.substr(0, kLoaderCodeBytes);
    // A short image is filled up with zeros, so nothing of the previous loader remains behind the
    // new one.
    code.resize(kLoaderCodeBytes, '\0');
    if (image.empty()) {
        mWriteError = "The boot loader file \"bootfixed0\" is missing from the resources folder, or empty.";
        return false;
    }
    // detectBootLoader looks for the same mark at the same place. Without it the block number
    // would be written into the middle of unrelated code.
    if (!EqualsIgnoringCase(code.substr(2, 4), "LBA:")) {
        mWriteError = "The boot loader file \"bootfixed0\" is not a fixed-LBA loader: its bytes 2 to 5 are not \"LBA:\".";
        return false;
    }
    const PartitionDesc& p = *parts[size_t(index)];
    if (p.badStart || p.badLength) {
        mWriteError = EntryName(size_t(index)) + " is marked bad in the map; repair the map first.";
        return false;
    }
    // The start goes into a 32-bit field, so block 4294967295 is the last that can be stored; a
    // larger number would be cut to a wrong block.
    if (p.startBlk < 0 || p.startBlk > int64_t(UINT32_MAX)) {
        mWriteError = EntryName(size_t(index)) + " starts at block " + Globals::IntStr(p.startBlk)
            + ", which the boot loader can't reach: it holds a 32-bit block number.";
        return false;
    }
    if (!Globals::ManageEnableWriting(*cont->BaseDisk(), true, nullptr)) {
        mCancelled = true;
        return false;
    }
    std::shared_ptr<DataCache> block0 = cont->ReadBlockAt(0);
    if (!block0 || block0->Size() < kLoaderCodeBytes) {
        mWriteError = "Block 0 can't be read: " + cont->LastErrorMsg();
        return false;
    }
    MemoryBlock loader = MemoryBlock::FromString(code, true);
    // Byte 6, right after the mark, is where detectBootLoader reads the number back.
    loader.SetUInt32(6, uint32_t(p.startBlk));
    // Kept so that a failed write can put the old code back into the block object, which then
    // again holds what was read.
    const std::string old = block0->StringValue(0, kLoaderCodeBytes);
    block0->SetStringValue(0, loader.ToString());
    if (!cont->WriteBlocks(0, *block0)) {
        block0->SetStringValue(0, old);
        mWriteError = WriteFailure(*cont, 0);
        return false;
    }
    // The loader is in place only when block 0 reads back as written, the map's table unchanged.
    std::shared_ptr<DataCache> readBack = cont->ReadBlocks(0, 1);
    if (readBack && readBack->Size() >= block0->Size() && readBack->StringValue(0, block0->Size()) == block0->ToString())
        return true;
    mWriteError = readBack ? "Block 0 reads back from the disk differently from what was written: the boot loader may "
                             "not be in place."
                           : "Block 0 can't be read back after writing: " + cont->LastErrorMsg();
    mWriteError += journalHint();
    return false;
}

// Finds out without writing whether the present entries can be stored; an empty text means yes.
// For a GPT a header is built just for the test. In a conversion this header gets a random disk id
// that is thrown away, and the id that reaches the disk is made later in writeGPT.
std::string DiskPartitions::writeRefusal()
{
    switch (partType) {
    case MapTypeMBR:
    case MapTypeMBRiPod:
        return mbrRefusal();
    case MapTypeGPT: {
        if (std::string why = blockSizeRefusal(); !why.empty())
            return why;
        GPT_Header header;
        std::string why;
        if (!gptBaseHeader(header, why))
            return why;
        return gptRefusal(header);
    }
    case MapTypeAPM:
        return "Apple partition maps are read, never written.";
    default:
        Exceptions::Assert(false, "unsupported Partition Map Type");
        return "unsupported Partition Map Type";
    }
}

size_t DiskPartitions::primaryCount() const
{
    return size_t(std::count_if(parts.begin(), parts.end(), [](const auto& p) { return !p->logical; }));
}

std::string DiskPartitions::mbrRefusal() const
{
    Exceptions::Assert(primaryCount() <= 4, "too many partitions");
    for (size_t i = 0; i < parts.size(); ++i) {
        const PartitionDesc& p = *parts[i];
        // Logical partitions are described in their extended boot records, which are not
        // rewritten, so the limits of the four slots do not concern them.
        if (p.logical)
            continue;
        // With a factor of 4, a start of 250 would be cut to sector 62, which is block 248. Such
        // values are refused instead of being rounded.
        if (p.startBlk % mSectorFactor != 0 || p.allocatedBlocks % mSectorFactor != 0)
            return EntryName(i) + ": start and size must be multiples of " + Globals::IntStr(mSectorFactor)
                + " blocks, the unit of this map.";
        const __int128 start = p.startBlk / mSectorFactor;
        const __int128 count = p.allocatedBlocks / mSectorFactor;
        if (start < 0 || count < 0 || start + count > __int128(UINT32_MAX))
            return EntryName(i) + " (start " + Globals::IntStr(p.startBlk) + ", " + Globals::IntStr(p.allocatedBlocks)
                + " blocks) does not fit an MBR, whose starts and sizes have 32 bits.";
        if (!PartitionTypes::MBRTypeFromText(p.typeStr))
            return EntryName(i) + ": \"" + p.typeStr + "\" is not an MBR partition type. Write it as the list shows "
                "types: \"$\" or \"0x\" and two hexadecimal digits, such as $83 or 0x83.";
    }
    return {};
}

// Supplies the fields that both copies have in common, either new or taken from the copy in use.
// The header's own block, the other copy's block and the checksums are left for writeGPT. It
// changes nothing in the map, so it can be called for a test as well as for a write.
bool DiskPartitions::gptBaseHeader(GPT_Header& h, std::string& why) const
{
    const int64_t n = cont->BlockCount();
    if (n < gptMinBlocks()) {
        why = "The disk has " + Globals::IntStr(n) + " blocks, too few for the two copies of a GPT (at least "
            + Globals::IntStr(gptMinBlocks()) + ").";
        return false;
    }
    if (mOriginalPartType != MapTypeGPT) {
        h = GPT_Header();
        h.signature = "EFI PART";
        h.revision = kGPTRevision;
        h.headerSize = uint32_t(GPT_Header::kSize);
        h.firstUsableLBA = uint64_t(gptFirstUsable());
        h.lastUsableLBA = uint64_t(gptLastUsable());
        h.diskGUID = GUID::NewRandom().Bytes();
        h.partitionEntryLBA = 2;
        h.numberOfPartitionEntries = kGPTEntries;
        h.sizeOfPartitionEntry = uint32_t(GPT_Entry::kSize);
        return true;
    }
    if (!mGPTSource) {
        why = "The GPT was not read from the disk; refresh the list.";
        return false;
    }
    // Starting from the header as read keeps the disk's id and its usable range.
    h = mGPTSource->header;
    // The primary's entries stay where they were, unless the primary header itself is lost.
    if (mGPTSource != &mGPTPrimary)
        h.partitionEntryLBA = mGPTPrimary.Usable() ? mGPTPrimary.header.partitionEntryLBA : 2;
    if (mRelocateBackup)
        h.lastUsableLBA = uint64_t(gptLastUsable());
    if (h.sizeOfPartitionEntry != GPT_Entry::kSize || h.numberOfPartitionEntries != kGPTEntries) {
        why = "The GPT on the disk has " + Globals::IntStr(h.numberOfPartitionEntries) + " entries of "
            + Globals::IntStr(h.sizeOfPartitionEntry) + " bytes; only GPTs of " + Globals::IntStr(kGPTEntries)
            + " entries of 128 bytes can be rewritten (unsupported entry array size).";
        return false;
    }
    // The areas have to follow one another: array, usable blocks, backup. An array of 32 blocks
    // from block 2 ends before block 34, which may then be the first usable one. On a disk that
    // was cut, the old last usable block lies too high and is refused here, unless the backup is
    // being moved.
    if (h.partitionEntryLBA < 2 || h.partitionEntryLBA + uint64_t(GPTArrayBlocks(cont->BlockSize())) > h.firstUsableLBA
        || h.firstUsableLBA > h.lastUsableLBA || h.lastUsableLBA > uint64_t(gptLastUsable()))
        why = "The GPT header's areas (entries from block " + Globals::IntStr(h.partitionEntryLBA)
            + ", usable blocks " + Globals::IntStr(h.firstUsableLBA) + " to " + Globals::IntStr(h.lastUsableLBA)
            + ") do not fit a disk of " + Globals::IntStr(n)
            + " blocks with its backup at the end; Fix Partition Size moves the backup to the disk's end.";
    return why.empty();
}

std::string DiskPartitions::gptRefusal(const GPT_Header& h) const
{
    if (parts.size() > kGPTEntries)
        return "The map has " + Globals::IntStr(int64_t(parts.size())) + " entries; a GPT holds "
            + Globals::IntStr(kGPTEntries) + ".";
    const int64_t first = int64_t(h.firstUsableLBA);
    const int64_t last = int64_t(h.lastUsableLBA);
    const int32_t fitted = lastByStart();
    std::vector<std::pair<int64_t, int64_t>> spans; // first and last block, as they would be written
    for (size_t i = 0; i < parts.size(); ++i) {
        const PartitionDesc& p = *parts[i];
        int64_t end = p.startBlk + p.allocatedBlocks - 1;
        // Only a partition that already reached into the backup's blocks is shortened (after the
        // user agreed); one made longer than that is refused.
        if (int32_t(i) == fitted && p.allocatedBlocks > 0 && endAsRead(p) > last)
            end = std::min(end, last);
        // The comparison of end and start also catches lengths of zero or less.
        if (p.startBlk < first || p.startBlk > last || end < p.startBlk || end > last)
            return listedName(i) + " (blocks " + Globals::IntStr(p.startBlk) + " to "
                + Globals::IntStr(p.startBlk + p.allocatedBlocks - 1) + ") must lie in the GPT's usable blocks "
                + Globals::IntStr(first) + " to " + Globals::IntStr(last) + ".";
        spans.emplace_back(p.startBlk, end);
    }
    std::sort(spans.begin(), spans.end());
    // After sorting, comparing neighbours is enough to find an overlap. The ends are inclusive, so
    // 100 to 199 and 199 to 300 share block 199 and are refused, while a start at 200 is accepted.
    for (size_t k = 1; k < spans.size(); ++k)
        if (spans[k].first <= spans[k - 1].second)
            return "Two partitions overlap at block " + Globals::IntStr(spans[k].first) + ".";
    return {};
}

std::string DiskPartitions::listedName(size_t index) const
{
    // mListed is filled only during a conversion. Otherwise the entry is not found there, and its
    // index in the present list counts.
    const auto at = std::find(mListed.begin(), mListed.end(), parts[index]);
    return EntryName(at == mListed.end() ? index : size_t(at - mListed.begin()));
}

bool DiskPartitions::confirmShrinking()
{
    const int32_t fitted = lastByStart();
    GPT_Header h;
    std::string why;
    // Without entries there is nothing to shorten. A header that cannot be built is no matter for
    // this question, since writeRefusal has tested it before.
    if (mShrinkingAgreed || fitted < 0 || !gptBaseHeader(h, why))
        return true;
    const PartitionDesc& p = *parts[size_t(fitted)];
    // Asks only when the partition reaches into the backup's blocks now and already did so on the
    // disk. If only the present end is too far, gptRefusal has turned the write away already.
    if (__int128(p.startBlk) + p.allocatedBlocks - 1 <= __int128(h.lastUsableLBA) || endAsRead(p) <= int64_t(h.lastUsableLBA))
        return true;
    Seams::DialogRequest question;
    question.icon = "ask";
    question.message = "Warning: Unsafe shrinking";
    question.explanation = listedName(size_t(fitted)) + " reaches into the last blocks of the disk, which the GPT's "
        "backup needs: it would end at block " + Globals::IntStr(h.lastUsableLBA) + " instead of block "
        + Globals::IntStr(p.startBlk + p.allocatedBlocks - 1)
        + ". It can not be determined if the contents get damaged by this operation.";
    question.actionCaption = "Shrink";
    question.cancelCaption = "Cancel";
    question.defaultIsCancel = true;
    return Agreed(question, mCancelled);
}

// Block 0 goes to the disk last. For a GPT both copies are then complete, so a failure on the way
// leaves the old block 0 on the disk. The lines in mWritten are collected along the way for the
// check afterwards.
bool DiskPartitions::writePartitionTable()
{
    Exceptions::Assert(partType == MapTypeMBR || partType == MapTypeMBRiPod || partType == MapTypeGPT
                           || partType == MapTypeAPM,
                       "unsupported Partition Map Type");
    Exceptions::Assert(cont->CanWrite(), "write not enabled");
    if (partType == MapTypeAPM)
        return false;
    if (partType != MapTypeGPT)
        Exceptions::Assert(primaryCount() <= 4, "too many partitions");
    std::shared_ptr<DataCache> block0 = cont->ReadBlockAt(0);
    if (!block0 || block0->Size() < 512) {
        mWriteError = "Block 0 can't be read: " + cont->LastErrorMsg();
        return false;
    }
    Exceptions::Assert(block0->LittleEndian(), "wrong endianness");
    // Saved before the table is cleared, because writeGPT has to see whether it was a hybrid one.
    const std::string oldTable = block0->StringValue(446, 64);
    // Cleared in full, so a slot that gets no entry below is written as empty and does not keep a
    // deleted partition.
    block0->Fill(0, 446, 64);
    if (partType == MapTypeGPT) {
        if (!writeGPT(*block0, oldTable))
            return false;
        // Another writer of the disk may change block 0 as well as the entries: the read-back
        // compares all that was written.
        for (std::string& line : GPTBlock0Lines(block0->StringValue(0, 512)))
            mWritten.push_back(std::move(line));
        // Sorted again, because the lines of block 0 were added behind the entries that writeGPT
        // had sorted, and the comparison relies on the order.
        std::sort(mWritten.begin(), mWritten.end());
    } else {
        fillMBR(*block0);
    }
    if (cont->WriteBlocks(0, *block0))
        return true;
    mWriteError = WriteFailure(*cont, 0);
    return false;
}

void DiskPartitions::fillMBR(MemoryBlock& block0)
{
    // Every primary keeps its slot: /dev/sdX2 and /dev/sdX4, which fstab and boot entries name,
    // stay what they were. An entry without a slot of its own takes the first free one. Logical
    // partitions stay in their extended boot records.
    const std::vector<size_t> slotOf = mbrSlots();
    mWritten = {"map: " + KindName(partType)};
    for (size_t i = 0; i < parts.size(); ++i) {
        const PartitionDesc& p = *parts[i];
        // For primaries the index alone decides, so at most one of them is written as active,
        // whatever their own flags say. Logical partitions keep the flag they were read with.
        const bool active = p.logical ? p.active : int32_t(i) == mActivePartIdx;
        const MBR_Entry record = mbrRecord(p, active);
        // A slot of no sectors is an empty one: reading leaves it out.
        if (record.sectorCount != 0)
            mWritten.push_back(MBRLine(p.logical ? size_t(std::max(p.mapSlot, 0)) : slotOf[i], record, p.logical));
        if (p.logical)
            continue;
        record.Write(block0, int(slotOf[i]));
        Thread::YieldNow();
    }
    std::sort(mWritten.begin(), mWritten.end());
}

std::vector<size_t> DiskPartitions::mbrSlots() const
{
    // Works in two passes, so an entry without a slot cannot take one that a later entry owns.
    // Entries with the slots 1, none and 3 get 1, 0 and 3. If two claim the same slot, the first
    // keeps it and the other takes a free one. Logical partitions stay at SIZE_MAX.
    std::vector<size_t> slotOf(parts.size(), SIZE_MAX);
    bool taken[4] = {};
    for (size_t i = 0; i < parts.size(); ++i) {
        const int32_t slot = parts[i]->mapSlot;
        if (!parts[i]->logical && slot >= 0 && slot < 4 && !taken[slot]) {
            taken[slot] = true;
            slotOf[i] = size_t(slot);
        }
    }
    size_t nextFree = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i]->logical || slotOf[i] != SIZE_MAX)
            continue;
        while (nextFree < 4 && taken[nextFree])
            ++nextFree;
        if (nextFree == 4)
            break; // more primaries than slotOf: refused before writing
        taken[nextFree] = true;
        slotOf[i] = nextFree;
    }
    return slotOf;
}

// Writes the primary header and array, then the backup array and header, and prepares the table of
// block 0, which the caller writes. The first failed write ends it, with the block named in
// mWriteError. One header object serves both copies, so its checksum is computed anew after its
// positions change.
bool DiskPartitions::writeGPT(MemoryBlock& block0, const std::string& oldTable)
{
    Exceptions::Assert(cont->BlockSize() == 512, "blocksize must be 512");
    const int64_t n = cont->BlockCount();
    const int64_t backupStart = n - GPTArrayBlocks(cont->BlockSize()) - 1;
    GPT_Header h;
    if (!gptBaseHeader(h, mWriteError))
        return false;
    Exceptions::Assert(parts.size() <= kGPTEntries, "too many partitions");

    if (int32_t fitted = lastByStart(); fitted >= 0) {
        PartitionDesc& p = *parts[size_t(fitted)];
        // The shortening that was agreed to takes place here. A partition from block 500 to 999
        // with 966 as the last usable block keeps 467 blocks.
        if (p.startBlk + p.allocatedBlocks - 1 > int64_t(h.lastUsableLBA))
            p.allocatedBlocks = int64_t(h.lastUsableLBA) - p.startBlk + 1;
    }
    MemoryBlock array(size_t(kGPTArrayBytes), true);
    mWritten = {"map: " + KindName(MapTypeGPT)};
    // Each entry keeps its slot (device names like /dev/sdX5 depend on it), a converted MBR's
    // entries the slot of their MBR number; entries without one take the free slots in map order.
    std::vector<bool> taken(kGPTEntries, false);
    std::vector<size_t> slotOf(parts.size(), SIZE_MAX);
    for (size_t i = 0; i < parts.size(); ++i) {
        const int32_t slot = parts[i]->mapSlot;
        if (slot >= 0 && uint32_t(slot) < kGPTEntries && !taken[size_t(slot)]) {
            taken[size_t(slot)] = true;
            slotOf[i] = size_t(slot);
        }
    }
    size_t nextFree = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (slotOf[i] != SIZE_MAX)
            continue;
        // Ends for certain: there are no more entries than slots, as asserted above, so a free
        // slot is left for each entry that still needs one.
        while (taken[nextFree])
            ++nextFree;
        taken[nextFree] = true;
        slotOf[i] = nextFree;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        PartitionDesc& p = *parts[i];
        if (!p.gptTypeID || !p.gptUniqueID || mOriginalPartType != MapTypeGPT) {
            // Read before the text is changed below, since the new text with its prefix is no
            // longer an MBR type.
            const uint8_t mbrType = PartitionTypes::MBRTypeFromText(p.typeStr).value_or(0);
            // The GPT type depends on the volume found in the partition as well as on the MBR
            // type, so the analysis has to come first.
            if (p.PartType() == PartitionDesc::VolTypeNotAnalysed)
                p.Analyse();
            p.typeStr = "MBR Type was: " + p.typeStr;
            p.gptTypeID = PartitionTypes::GPTTypeForMBR(mbrType, p.PartType());
            p.gptUniqueID = GUID::NewRandom();
            if (p.active)
                p.gptAttr |= kLegacyBIOSBootable;
        }
        GPT_Entry e;
        e.typeGUID = p.gptTypeID->Bytes();
        e.uniqueGUID = p.gptUniqueID->Bytes();
        e.startingLBA = uint64_t(p.startBlk);
        // The last block is inclusive: 1000 blocks from block 2048 end at 3047.
        e.endingLBA = uint64_t(p.startBlk + p.allocatedBlocks - 1);
        e.attributes = p.gptAttr;
        e.setName(Utf16LE(p.typeStr));
        std::string bytes = e.StringValue(true);
        // An entry left as read is written as read, byte for byte (its name may hold more than
        // its text shows).
        if (p.mapData && p.mapData->Size() >= GPT_Entry::kSize && mOriginalPartType == MapTypeGPT) {
            std::string asRead = p.mapData->StringValue(0, GPT_Entry::kSize);
            GPT_Entry old;
            old.SetStringValue(true, asRead);
            if (old.typeGUID == e.typeGUID && old.uniqueGUID == e.uniqueGUID && old.startingLBA == e.startingLBA
                && old.endingLBA == e.endingLBA && old.attributes == e.attributes && old.NameText() == p.typeStr)
                bytes = asRead;
        }
        array.SetStringValue(slotOf[i] * GPT_Entry::kSize, bytes);
        // The line is made from the bytes that go to the disk and not from the entry in memory. A
        // name cut at 72 bytes thus appears as it will be read back and does not count as a
        // difference.
        GPT_Entry written;
        written.SetStringValue(true, bytes);
        mWritten.push_back(GPTLine(slotOf[i], written));
        Thread::YieldNow();
    }
    std::sort(mWritten.begin(), mWritten.end());
    // The header contains the checksum of the array, so this one comes first and the header's own
    // checksum last.
    h.partitionEntryArrayCRC32 = Globals::CRC32(array.Data(), array.Size());
    h.myLBA = 1;
    h.alternateLBA = uint64_t(n - 1);
    h.headerCRC32 = h.ComputedCRC32();

    auto write = [&](int64_t block, const MemoryBlock& data) {
        if (cont->WriteBlocks(block, data))
            return true;
        mWriteError = WriteFailure(*cont, block);
        return false;
    };
    auto headerBlock = [&h] {
        MemoryBlock block(512, true);
        block.SetStringValue(0, h.StringValue(true));
        return block;
    };
    if (!write(1, headerBlock()) || !write(int64_t(h.partitionEntryLBA), array))
        return false;
    // The backup array lies directly before the backup header: on a disk of 1000 blocks with an
    // array of 32, in blocks 967 to 998 with the header in 999.
    h.partitionEntryLBA = uint64_t(backupStart);
    if (!write(backupStart, array))
        return false;
    // The two headers point at each other, so own and other position change places for the backup.
    h.myLBA = uint64_t(n - 1);
    h.alternateLBA = 1;
    h.headerCRC32 = h.ComputedCRC32();
    if (!write(n - 1, headerBlock()))
        return false;

    // A hybrid MBR (the protective entry beside entries for other systems) is kept; an entry
    // that mirrored a partition follows that partition's new start and size.
    MemoryBlock table = MemoryBlock::FromString(std::string(446, '\0') + oldTable, true);
    bool hybrid = false;
    bool protectiveFound = false;
    for (int slot = 0; slot < 4; ++slot) {
        MBR_Entry e = MBR_Entry::Read(table, slot);
        protectiveFound = protectiveFound || e.type == 0xEE;
        // Only an entry of another type that has sectors makes the table a hybrid one; empty slots
        // beside the protective entry do not.
        hybrid = hybrid || (e.type != 0xEE && e.type != 0 && e.sectorCount != 0);
    }
    // In a conversion the old table is the MBR being replaced, so it is kept only when the disk
    // already had a GPT.
    if (hybrid && protectiveFound && mOriginalPartType == MapTypeGPT) {
        for (int slot = 0; slot < 4; ++slot) {
            MBR_Entry e = MBR_Entry::Read(table, slot);
            if (e.type == 0xEE || e.type == 0 || e.sectorCount == 0)
                continue;
            for (const auto& p : parts) {
                if (!p->mapData || p->mapData->Size() < GPT_Entry::kSize)
                    continue;
                GPT_Entry asRead;
                asRead.SetStringValue(true, p->mapData->StringValue(0, GPT_Entry::kSize));
                // The MBR entry is matched with the start and end that the GPT entry had when it
                // was read, because the partition in memory may have been moved or resized since.
                // An entry that mirrors no partition is left as it was.
                if (asRead.startingLBA != e.firstLBA || asRead.endingLBA != uint64_t(e.firstLBA) + e.sectorCount - 1)
                    continue;
                // An MBR holds 32-bit numbers, so a partition that now ends beyond them leaves its
                // mirrored entry unchanged.
                if (p->startBlk >= 0 && p->startBlk + p->allocatedBlocks <= int64_t(UINT32_MAX)) {
                    e.firstLBA = uint32_t(p->startBlk);
                    e.sectorCount = uint32_t(p->allocatedBlocks);
                    e.Write(table, slot);
                }
                break;
            }
        }
        block0.SetStringValue(446, table.StringValue(446, 64));
        return true;
    }
    // A single entry covers the disk from block 1 on, so systems that know only the MBR see it as
    // taken. A disk of 1000 blocks gets 999 sectors, and larger ones are capped at the 32-bit
    // limit. The other three slots are empty, as the caller has cleared the table.
    MBR_Entry protective;
    protective.firstCHS = MBR_Entry::kCHSBeyond;
    protective.lastCHS = MBR_Entry::kCHSBeyond;
    protective.type = 0xEE;
    protective.firstLBA = 1;
    protective.sectorCount = uint32_t(std::min<int64_t>(n - 1, UINT32_MAX));
    protective.Write(block0, 0);
    return true;
}
