/*
 * Translates what lstat reports into catalog records and keeps the results of a bulk read in up to
 * four parallel blocks of fixed-size entries. Store writes one item to the same index in the
 * record, reference and name blocks that exist, and the accessors read it back; Entry turns the
 * index into a byte offset for both. Store does not advance the count, which changes through
 * SetCount alone.
 */
#include "platform/CatalogBulkInfo.h"

#include "framework/RuntimeException.h"

#include <QString>

#include <filesystem>
#include <sys/stat.h>

namespace MacFS {

namespace {

// Seconds from the start of 1904 to the start of 1970: 66 years with 17 leap days are 24107 days
// of 86400 seconds.
constexpr int64_t k1904To1970 = 2082844800;

UTCDateTime DateOf(const timespec& at)
{
    const uint64_t seconds = uint64_t(int64_t(at.tv_sec) + k1904To1970);
    UTCDateTime d;
    // The seconds are split into 16 high and 32 low bits: the Unix time 2212122496 becomes
    // 4294967296, stored as high 1 and low 0.
    d.highSeconds = uint16_t(seconds >> 32);
    d.lowSeconds = uint32_t(seconds);
    // The fraction counts 1/65536 seconds: 500000000 ns give 32768, and 999999999 ns give 65535,
    // so it fits 16 bits.
    d.fraction = uint16_t((uint64_t(at.tv_nsec) << 16) / 1000000000u);
    return d;
}

size_t Entry(int32_t i, size_t size)
{
    // Index 0 would wrap around to a huge offset in the unsigned product. Valid indexes start at
    // offset 0, so entry 3 of 512-byte names begins at 1024.
    if (i < 1)
        throw OutOfBoundsException();
    return size_t(i - 1) * size;
}

} // namespace

bool ReadCatalogRecord(const std::string& path, FSCatalogInfo& r)
{
    struct stat st {}, parent {};
    if (lstat(path.c_str(), &st) != 0)
        return false;
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // An unreadable parent only costs the parent's identifier, which becomes 0; the record itself
    // is still delivered.
    if (::stat(folder.empty() ? "/" : folder.c_str(), &parent) != 0)
        parent.st_ino = 0;
    // Flags are added with |= below, and folders skip the sizes, so a record used before must be
    // cleared first.
    r = FSCatalogInfo();
    const bool isFolder = S_ISDIR(st.st_mode);
    if (isFolder)
        r.nodeFlags |= FSCatalogInfo::kFolder;
    // Locked means that nobody has a write bit: mode 0444 counts, mode 0644 does not.
    if ((st.st_mode & 0222) == 0)
        r.nodeFlags |= FSCatalogInfo::kLocked;
    // Folders are left out because their link count commonly exceeds 1 through "." and the ".." of
    // subfolders.
    if (!isFolder && st.st_nlink > 1)
        r.nodeFlags |= FSCatalogInfo::kHardLink;
    r.volume = uint16_t(st.st_dev);
    r.parentDirID = uint32_t(parent.st_ino);
    r.nodeID = uint32_t(st.st_ino);
    r.createDate = DateOf(st.st_ctim); // Linux keeps no creation time in struct stat
    r.contentModDate = DateOf(st.st_mtim);
    r.attributeModDate = DateOf(st.st_ctim);
    r.accessDate = DateOf(st.st_atim);
    r.permissions.ownerID = st.st_uid;
    r.permissions.groupID = st.st_gid;
    r.permissions.fileMode = uint16_t(st.st_mode);
    r.permissions.special = uint32_t(st.st_ino);
    if (!isFolder) {
        r.dataLogicalSize = uint64_t(st.st_size);
        // st_blocks counts units of 512 bytes whatever the file system's own block size, so 8
        // blocks are 4096 bytes.
        r.dataPhysicalSize = uint64_t(st.st_blocks) * 512;
    }
    return true;
}

CatalogBulkInfo::CatalogBulkInfo(int32_t n, bool wantCatalogInfos, bool wantRefs, bool wantNames, bool wantSpecs)
    : capacity_(n > 0 ? n : 0)
{
    auto make = [this](size_t entry) {
        auto block = std::make_unique<MemoryBlock>(size_t(capacity_) * entry, false);
        return block;
    };
    if (wantCatalogInfos)
        mInfos = make(FSCatalogInfo::kSize);
    if (wantRefs)
        mRefs = make(MacFS::Ref::kSize);
    if (wantNames)
        mNames = make(kNameSize);
    if (wantSpecs)
        mSpecs = make(kSpecSize);
}

void CatalogBulkInfo::SetCount(int32_t count)
{
    mCount = count;
}

int32_t CatalogBulkInfo::Count() const
{
    return mCount;
}

MacFS::Ref CatalogBulkInfo::Ref(int32_t i) const
{
    MacFS::Ref ref;
    const uint8_t* bytes = Wanted(mRefs).Ptr(Entry(i, MacFS::Ref::kSize), MacFS::Ref::kSize);
    std::copy(bytes, bytes + MacFS::Ref::kSize, ref.Data());
    return ref;
}

std::string CatalogBulkInfo::Name(int32_t i) const
{
    const MemoryBlock& names = Wanted(mNames);
    const size_t at = Entry(i, kNameSize);
    // The pointer is not needed; asking for the entire entry makes an index beyond the array fail
    // before its length is read.
    names.Ptr(at, kNameSize);
    // Two bytes of length and 255 UTF-16 units of two bytes fill the 512-byte entry exactly, so
    // the limit keeps the loop inside it.
    const size_t length = std::min<size_t>(names.UInt16(at), 255);
    QString text;
    for (size_t k = 0; k < length; ++k)
        text += QChar(names.UInt16(at + 2 + 2 * k));
    return text.toStdString();
}

MemoryBlock CatalogBulkInfo::FileSpec(int32_t i) const
{
    return Wanted(mSpecs).Mid(Entry(i, kSpecSize), kSpecSize);
}

uint32_t CatalogBulkInfo::NodeID(int32_t i) const
{
    return Record(i).nodeID;
}

bool CatalogBulkInfo::IsHardLink(int32_t i) const
{
    return Record(i).nodeFlags & FSCatalogInfo::kHardLink;
}

bool CatalogBulkInfo::IsDirectory(int32_t i) const
{
    return Record(i).nodeFlags & FSCatalogInfo::kFolder;
}

bool CatalogBulkInfo::IsLocked(int32_t i) const
{
    return Record(i).nodeFlags & FSCatalogInfo::kLocked;
}

uint32_t CatalogBulkInfo::InodeID(int32_t i) const
{
    return Record(i).permissions.special;
}

FSCatalogInfo CatalogBulkInfo::CatInfo(int32_t i) const
{
    const MemoryBlock& infos = Wanted(mInfos);
    FSCatalogInfo info;
    info.SetStringValue(infos.StringValue(Entry(i, FSCatalogInfo::kSize), FSCatalogInfo::kSize), infos.LittleEndian());
    return info;
}

bool CatalogBulkInfo::Store(int32_t i, const std::string& path)
{
    FSCatalogInfo record;
    // Reading comes before any write, so an item that has gone leaves the entry as it was.
    if (!ReadCatalogRecord(path, record))
        return false;
    if (mInfos)
        record.Write(*mInfos, Entry(i, FSCatalogInfo::kSize));
    if (mRefs) {
        MacFS::Ref ref = MacFS::Ref::ForExistingPath(path);
        mRefs->SetStringValue(Entry(i, MacFS::Ref::kSize), ref.ToString());
    }
    if (mNames) {
        const size_t at = Entry(i, kNameSize);
        const QString name = QString::fromStdString(std::filesystem::path(path).filename().string());
        // Counted in UTF-16 units, where a character beyond U+FFFF takes two. Units after the
        // length may remain from an earlier item; Name stops before them.
        const size_t length = std::min<size_t>(size_t(name.size()), 255);
        mNames->SetUInt16(at, uint16_t(length));
        for (size_t k = 0; k < length; ++k)
            mNames->SetUInt16(at + 2 + 2 * k, name[qsizetype(k)].unicode());
    }
    return true;
}

const MemoryBlock& CatalogBulkInfo::Wanted(const std::unique_ptr<MemoryBlock>& array)
{
    if (!array)
        throw NilObjectException();
    return *array;
}

FSCatalogInfo CatalogBulkInfo::Record(int32_t i) const
{
    FSCatalogInfo record;
    record.Read(Wanted(mInfos), Entry(i, FSCatalogInfo::kSize));
    return record;
}

} // namespace MacFS
