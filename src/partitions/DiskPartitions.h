#pragma once
// The partition map of one container: which kind of map its first blocks hold (MBR, the iPod's
// MBR, GPT behind a protective MBR, Apple Partition Map, the iPod's Apple map, or none), its
// entries as PartitionDesc objects in map order, and the PC boot code of block 0. Every count, size
// and offset read from the disk is checked before use. Like every reader of on-disk structures it
// reports one way: a result (Read's answer, the kind, the entries) and what reading found wrong in
// Problems() and the debug log, never an exception for bad disk contents.
//
// Changing the map (MBR and GPT only) writes every block through the container's journaled write,
// after writing was enabled on the base disk, and then reads the map back. What would make a
// write unacceptable (values the map cannot hold, a GPT the standard verifiers would reject, a
// partition that would have to shrink without the user's consent) is refused with a message
// before writing is enabled; when a write fails, the entries in memory are the ones read before.
// A change runs whole: reading and writing yield, and whatever events or other threads then call
// on this object (a list that reacts to the change notices of the writes, another command) is
// refused until it has ended (Busy). After writing, the map is read back from the disk and the
// change succeeds only when it reads back as written; otherwise WriteError says what differs and
// which journal holds the blocks it replaced.

#include "model/ExtentsCollection.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Container;
class MemoryBlock;
class PartitionDesc;

class DiskPartitions {
public:
    enum MapType : int32_t {
        MapTypeNone = 0,
        MapTypeMBR = 10,
        MapTypeMBRiPod = 11,
        MapTypeGPT = 12,
        MapTypeAPM = 20,
        MapTypeAPMiPod = 21,
    };

    enum BootLoaders : int32_t {
        BootLoaderUnknown = 0,
        BootLoaderNone = 1,
        BootLoaderStandardMBR = 2,
        BootLoaderChainBoot = 3,
        BootLoaderChameleon = 4,
        BootLoaderFixedLBA = 5,
    };

    // The 92-byte GPT header; numbers held native, little-endian on disk.
    struct GPT_Header {
        static constexpr size_t kSize = 92;
        std::string signature; // 8 bytes, "EFI PART"
        uint32_t revision = 0;
        uint32_t headerSize = 0;
        uint32_t headerCRC32 = 0;
        uint32_t reserved = 0;
        uint64_t myLBA = 0;
        uint64_t alternateLBA = 0;
        uint64_t firstUsableLBA = 0;
        uint64_t lastUsableLBA = 0;
        std::string diskGUID; // 16 bytes, never byte-swapped
        uint64_t partitionEntryLBA = 0;
        uint32_t numberOfPartitionEntries = 0;
        uint32_t sizeOfPartitionEntry = 0;
        uint32_t partitionEntryArrayCRC32 = 0;

        // The 92-byte image with the numbers in the given byte order.
        std::string StringValue(bool littleEndian) const;
        // Takes the first 92 bytes (fewer are padded with zeros).
        void SetStringValue(bool littleEndian, std::string_view bytes);
        // The CRC-32 of the 92-byte on-disk image with headerCRC32 taken as zero.
        uint32_t ComputedCRC32() const;
    };

    // One 128-byte GPT partition entry.
    struct GPT_Entry {
        static constexpr size_t kSize = 128;
        std::string typeGUID; // 16 bytes; all zero marks an empty entry
        std::string uniqueGUID; // 16 bytes
        uint64_t startingLBA = 0;
        uint64_t endingLBA = 0; // inclusive
        uint64_t attributes = 0;

        std::string StringValue(bool littleEndian) const;
        void SetStringValue(bool littleEndian, std::string_view bytes);
        // The 72 name bytes without their trailing zero bytes.
        std::string name() const;
        // Cut to 72 bytes or padded with zeros.
        void setName(std::string_view bytes);
        bool IsEmpty() const;
        // The name as UTF-8 (stored as UTF-16LE).
        std::string NameText() const;

    private:
        std::string mName = std::string(72, '\0');
    };

    // One of the four 16-byte entries of an MBR at byte 446.
    struct MBR_Entry {
        uint8_t status = 0; // bit 7: active
        uint8_t type = 0;
        uint32_t firstLBA = 0;
        uint32_t sectorCount = 0;
        // Cylinder-head-sector addresses, 3 bytes each; kCHSBeyond says "use the LBA fields".
        uint32_t firstCHS = 0;
        uint32_t lastCHS = 0;
        static constexpr uint32_t kCHSBeyond = 0xFFFFFE; // FE FF FF on disk

        static MBR_Entry Read(const MemoryBlock& block0, int slot);
        void Write(MemoryBlock& block0, int slot) const;
    };

    // One Apple partition map entry (one map block; numbers big-endian).
    struct APM_Entry {
        std::string pmSig; // 2 bytes
        int32_t pmMapBlkCnt = 0;
        uint32_t pmPyPartStart = 0;
        uint32_t pmPartBlkCnt = 0;
        std::string pmPartName; // up to 32 bytes, zero-terminated
        std::string pmParType; // up to 32 bytes, zero-terminated
        static constexpr size_t kSize = 80; // the bytes Read takes

        static APM_Entry Read(const MemoryBlock& block);
        // The map's own entry: the first 19 bytes of the type are "Apple_partition_map".
        bool IsMapEntry() const;
    };

    // What reading found wrong, by what mends it.
    enum class ProblemKind : int32_t {
        Other = 0,
        PrimaryDamaged, // the primary GPT's header or entry array fails its checks
        BackupDamaged, // the backup GPT's header or entry array fails its checks, or is missing
        CopiesDiffer, // both GPT copies pass their checks but hold different entries
        DiskResized, // the GPT's backup is not at the disk's end: the disk was cut or grown
        EntriesLeftOut, // counts or sizes out of range: entries, or the whole map, left out
        ExtendedChainLoop, // the chain of extended boot records comes back to a record
        Note, // no fault: how the map was read, where the user would not expect it
    };

    explicit DiskPartitions(std::shared_ptr<Container> container);
    ~DiskPartitions();
    DiskPartitions(const DiskPartitions&) = delete;
    DiskPartitions& operator=(const DiskPartitions&) = delete;

    // Reads the map afresh. On failure partType is -1 and Problems() may say why. While Busy it
    // reads nothing, changes nothing and answers false.
    bool Read();
    // A reading or a change of this map is under way. Meanwhile Read, ReloadAsGPT and every change
    // answer false at once and leave the object (WriteError, Cancelled and WriteNote included) as
    // it is: the caller handles what it was told meanwhile once this is over.
    bool Busy() const { return mBusy > 0; }
    // Runs the verification once per read; true when an entry is marked badStart or badLength.
    // False while Busy.
    bool NeedsFix();
    bool CanExpandMap() const { return false; }
    bool ExpandMap() { return false; }
    // For an Apple map: the entries it has room for; 0 otherwise.
    int32_t Capacity() const { return mMapCapacity; }
    bool CanConvertToGPT() const;
    // A GPT with a damaged or missing copy, or with two copies that differ: what FixChecksums mends.
    bool NeedsChecksumFix() const;
    bool CanEditPartitions() const;
    // "Type: " with the map kind and, for MBR and GPT, the PC BIOS boot situation.
    std::string Description() const;
    bool CanReloadAsGPT() const;
    // Prefers the GPT over a hybrid MBR from now on and reads the map again. A GPT found so counts
    // as read from the disk: writing it back keeps its identifiers and names.
    bool ReloadAsGPT();

    // --- changing the map on disk -----------------------------------------------------------------
    // Shortens the last entry (map order) to the blocks on the disk after the user agrees, then
    // WriteBack. NeedsFix must have run. Says so and answers false when there is nothing to shorten.
    bool AutoFix();
    // Enables writing (asking first), writes the map from the entries, reads it again; the result
    // of that read. Asks "Warning: Unsafe shrinking" before a GPT write would shorten a partition.
    bool WriteBack();
    // Turns a plain MBR map into a GPT with new identifiers: every partition, logical ones
    // included, keeps its start and size (the extended partition itself is no entry); the MBR type
    // gives the GPT type (PartitionTypes) and the active flag the legacy-BIOS-bootable attribute.
    // Refuses before writing when the GPT's blocks would overwrite a partition other than the last
    // one, which may be shortened after the user agrees.
    bool ConvertToGPT();
    // Why ConvertToGPT would refuse this map whatever the user answers (blocks of another size,
    // partitions in the GPT's blocks); empty when it may go ahead. Asks nothing.
    std::string ConversionRefusal() const;
    // Repairs the GPT: a damaged copy is rebuilt from the intact one; when both are damaged, or
    // both intact but different, the user chooses the copy to keep. Checksums are computed afresh
    // only over entries that passed theirs or that the user chose.
    bool FixChecksums();
    // Puts the fixed-LBA loader (the first 440 bytes of image, padded with zeros) into block 0's
    // boot code, set to start the entry at index. The disk signature at 440 to 445, the table and
    // the boot mark stay as they are: systems find their disk and partitions by that signature. Refuses with a message an image without the
    // "LBA:" marker and an entry that the loader's 32-bit block number cannot reach.
    bool InstallFixedLoader(int32_t index, const std::string& image);
    // Why the last change was refused or failed, for the caller's note (a map that reads back
    // otherwise than written names the difference and the journal); empty after a success and
    // when the user cancelled.
    const std::string& WriteError() const { return mWriteError; }
    // The last change stopped because the user said no (to a question of the map's, or to enabling
    // writing): nothing was written and there is nothing to report.
    bool Cancelled() const { return mCancelled; }
    // What the last successful change did beyond the user's request (which GPT copy was used, the
    // backup moved to the disk's end), for the caller's note; empty when nothing.
    const std::string& WriteNote() const { return mWriteNote; }

    // What the last reading found wrong on disk (checksums, damaged or differing GPT copies,
    // refused headers, entries left out), one text each.
    const std::vector<std::string>& Problems() const { return mProblems; }
    bool HasProblem(ProblemKind kind) const;
    // Reading found the map damaged (not merely the disk unreadable).
    bool MapDamaged() const;
    // The GPT was read from its backup copy, the primary being damaged.
    bool ReadFromBackup() const { return mGPTSource == &mGPTBackup; }
    // The container the map was read from (for an Apple map with larger blocks, the view in the
    // map's own block size).
    std::shared_ptr<Container> MapContainer() const { return cont; }
    BootLoaders BootLoader() const { return mBootLoader; }
    uint32_t BootLBA() const { return mBootLBA; }
    bool HasRoomForGPTAtEnd() const { return mHasRoomForGPTAtEnd; }
    const std::vector<int32_t>& OrderIdx() const { return mOrderIdx; }
    // The map as read, as text: its kind and every entry's place, type and flags. Two readings
    // that give different texts read different maps.
    std::string Layout() const;

    // The disk bytes that hold a map of the container: its first blocks (block 0, a GPT's header
    // and entries) and its last (a GPT's backup).
    static std::vector<ExtentsCollection> MapExtents(const Container& container);
    // Tells every window and view of the container's disk that its map changed, with the change
    // notices a write of the map through this program sends: for a change made by another program,
    // found by reading the map again.
    static void NotifyMapChanged(const Container& container);

    int32_t partType = MapTypeNone;
    std::vector<std::shared_ptr<PartitionDesc>> parts;
    int32_t mActivePartIdx = -1;

    // The GPT this program writes: 128 entries of 128 bytes, in 32 blocks of 512 bytes (or 4 of 4096).
    static constexpr int64_t kGPTArrayBytes = 16384;
    static constexpr uint32_t kGPTEntries = 128;
    static int64_t GPTArrayBlocks(int64_t blockSize);
    // The boot-code area of block 0 and, within it, the part the loader may take: the disk
    // signature (4 bytes) and 2 reserved bytes follow at 440.
    static constexpr size_t kBootCodeBytes = 446;
    static constexpr size_t kLoaderCodeBytes = 440;

    // Bounds for what a GPT header may announce.
    static constexpr uint32_t kMaxGPTEntryArrayBytes = 4u << 20;
    static constexpr int kMaxAPMEntries = 256;
    static constexpr int kMaxLogicalPartitions = 64;

private:
    class BusyScope;
    bool read();
    bool needsFix();
    bool readPartitionTable();
    bool reloadAsGPT();
    bool writeBack();
    bool autoFix();
    bool convertToGPT();
    bool installFixedLoader(int32_t index, const std::string& image);
    // The map as read, one line for its kind and one per entry record (slot, blocks, type,
    // name, flags), for a GPT block 0's records and the rest of block 0 too, sorted; the writers
    // note the same lines for what they write (mWritten).
    std::vector<std::string> readLines() const;
    // The MBR record of an entry, in the map's own units.
    MBR_Entry mbrRecord(const PartitionDesc& p, bool active) const;
    // After a write: the map read back must be the one written (mWritten, lines as readLines
    // gives them).
    bool verifyReadBack(const std::vector<std::string>& written);
    // Where the blocks a change replaced are kept, for a note that a change went wrong.
    std::string journalHint() const;
    // The MBR slot each primary is written to (SIZE_MAX for logical partitions).
    std::vector<size_t> mbrSlots() const;
    bool readMBR(const MemoryBlock& block0);
    // Appends the logical partitions of the extended partition at index (its chain of extended
    // boot records, bounded, each record inside the extended partition and seen once).
    void readLogicalPartitions(size_t extended);
    bool readGPT();
    bool readAPM(MemoryBlock& block0);
    void detectBootLoader(const MemoryBlock& block0);

    // The entry fields a write may change, to put them back when it fails.
    struct EntryState;
    std::vector<EntryState> entryStates() const;
    void restoreEntries(int32_t kind, const std::vector<EntryState>& states);
    // Why the map cannot be written as it stands, "" when it can.
    std::string writeRefusal();
    std::string mbrRefusal() const;
    // Why the entries (the extended partition left out) cannot become a GPT, naming the partitions.
    // Why a GPT of these entries would overwrite a partition (names as in the map as read).
    std::string conversionRefusal(const std::vector<std::shared_ptr<PartitionDesc>>& entries,
                                  const std::vector<std::shared_ptr<PartitionDesc>>& asRead) const;
    std::string blockSizeRefusal() const;
    // When the GPT's header lies in the second sector of a larger sector size, switches cont to a
    // view in that size, as the disk that wrote the map counted.
    bool viewInGPTSectors();
    // The entries in MBR slots (every entry but the logical partitions).
    size_t primaryCount() const;
    std::string gptRefusal(const GPT_Header& header) const;
    // The header the GPT writer starts from: block 1's for a GPT read from the disk, else new.
    bool gptBaseHeader(GPT_Header& header, std::string& why) const;
    // The entry with the highest start, or -1.
    int32_t lastByStart() const;
    static int32_t LastByStart(const std::vector<std::shared_ptr<PartitionDesc>>& entries);
    // The first and the last block a GPT partition may use on this container.
    int64_t gptFirstUsable() const;
    int64_t gptLastUsable() const;
    // The fewest blocks that hold a GPT's two copies and one block to use.
    int64_t gptMinBlocks() const;
    // "Partition #n" as the partition list numbers parts[index] (during a conversion, the list
    // still shows the extended partition that the GPT leaves out).
    std::string listedName(size_t index) const;
    bool confirmShrinking();
    bool writePartitionTable();
    void fillMBR(MemoryBlock& block0);
    bool writeGPT(MemoryBlock& block0, const std::string& oldTable);
    void tell(const std::string& message, const std::string& explanation) const;
    void verify();
    // An MBR's extended partition (not one of its logical partitions).
    bool isExtendedContainer(const PartitionDesc& p) const;
    void addPart(int64_t start, int64_t count, const std::string& typeText,
                 std::shared_ptr<MemoryBlock> mapData);
    void problem(const std::string& text);
    void problem(ProblemKind kind, const std::string& text);
    // Why the header cannot be used on this container, or "".
    std::string gptHeaderProblem(const GPT_Header& header) const;

    // One copy of a GPT as found on the disk.
    struct GPTCopy {
        bool found = false; // a header with the GPT signature
        bool headerOK = false; // ... that passes every check, its checksum included
        bool arrayOK = false; // its entry array was read and matches its checksum
        int64_t lba = -1; // where the header was looked for
        GPT_Header header;
        std::string array; // the entry array as read; empty when it was not
        std::vector<std::string> why; // what is wrong with it, one text each
        bool Intact() const { return headerOK && arrayOK; }
        bool Usable() const { return found && !array.empty(); }
    };
    GPTCopy readGPTCopy(int64_t lba, bool primary) const;
    // Reads both copies into primary and backup and notes what is wrong; the copy to read the
    // entries from, or none.
    const GPTCopy* inspectGPT(GPTCopy& primary, GPTCopy& backup, bool report);
    void addGPTEntries(const GPTCopy& copy);
    // Before a GPT read from the disk is written: the copies checked afresh, the copy to keep
    // chosen (asking the user when that is not clear), the entries taken from it. False when the
    // write must not go on (mWriteError says why; empty when the user cancelled).
    bool chooseGPTCopy(bool repairing);
    // The last block of the entry as the map on disk has it.
    static int64_t endAsRead(const PartitionDesc& p);
    bool gptAutoFix();

    std::shared_ptr<Container> cont;
    bool mVerified = false;
    int32_t mMapCapacity = 0;
    bool mHasRoomForGPTAtStart = false;
    int32_t mOriginalPartType = -1;
    bool mHasRoomForGPTAtEnd = false;
    std::vector<int32_t> mOrderIdx;
    uint32_t mBootLBA = 0;
    BootLoaders mBootLoader = BootLoaderUnknown;
    bool mPreferGPToverMBR = false;
    // Blocks of the container per unit of an iPod MBR's entries (1 for other maps).
    int64_t mSectorFactor = 1;
    // The user agreed to shorten the last partition for the write under way.
    bool mShrinkingAgreed = false;
    // The entries as the list shows them while a conversion writes the ones the GPT keeps.
    std::vector<std::shared_ptr<PartitionDesc>> mListed;
    std::string mWriteError;
    bool mCancelled = false;
    std::string mWriteNote;
    std::vector<std::string> mProblems;
    std::vector<ProblemKind> mProblemKinds;
    std::string mSectorNote; // what viewInGPTSectors found, told at every reading
    // The two copies of the GPT as last read, and the one the entries came from (none when the
    // map is not a GPT read from the disk).
    GPTCopy mGPTPrimary;
    GPTCopy mGPTBackup;
    const GPTCopy* mGPTSource = nullptr;
    // The write under way moves the backup GPT to the disk's end and widens the usable blocks.
    bool mRelocateBackup = false;
    // The write under way is a repair: the user may be asked which GPT copy to keep.
    bool mRepairing = false;
    // Nesting depth of the reading or change under way.
    int mBusy = 0;
    // The map as the write under way put it on the disk (lines as readLines gives them).
    std::vector<std::string> mWritten;
    // Block 0 as the last reading found it (at most 512 bytes).
    std::string mBlock0;
};
