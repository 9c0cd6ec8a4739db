/*
 * Moves the catalog records between their fields and fixed byte layouts in a memory block.
 * FSCatalogInfo passes its dates, permissions and finder records on to their own Read and Write at
 * their offsets within the 144 bytes. A BigEndian guard in each of these calls sets the block's
 * byte order and restores it, so the guards nest. The string conversions combine a big-endian read
 * or write with EndianSwap to obtain the little-endian form.
 */
#include "platform/MacFSRecords.h"

#include "framework/MemoryBlock.h"

namespace MacFS {

namespace {

// The branch is chosen at compile time by the width of the value: 0x1234 becomes 0x3412, and a
// one-byte value would pass through unchanged.
template <class T>
void Swap(T& v)
{
    if constexpr (sizeof(T) == 2)
        v = __builtin_bswap16(v);
    else if constexpr (sizeof(T) == 4)
        v = __builtin_bswap32(v);
    else if constexpr (sizeof(T) == 8)
        v = __builtin_bswap64(v);
}

// Reads and writes in big-endian order whatever the block's own setting.
struct BigEndian {
    // The setting is changed even on a block passed as const, because reading depends on it too.
    // Until the guard ends, any other user of the same block also sees big-endian order.
    explicit BigEndian(const MemoryBlock& b) : block(const_cast<MemoryBlock&>(b)), wasLittle(b.LittleEndian())
    {
        block.SetLittleEndian(false);
    }
    // Restores the order found at construction: big-endian for a guard inside another one, the
    // caller's own setting for the outermost.
    ~BigEndian() { block.SetLittleEndian(wasLittle); }
    MemoryBlock& block;
    bool wasLittle;
};

} // namespace

// The fields are packed as 2, 4 and 2 bytes, so lowSeconds starts at offset 2. The struct in
// memory aligns it differently, which is why fields are moved one by one and the struct is not
// copied as a whole.
void UTCDateTime::Read(const MemoryBlock& b, size_t at)
{
    BigEndian be(b);
    highSeconds = b.UInt16(at + 0);
    lowSeconds = b.UInt32(at + 2);
    fraction = b.UInt16(at + 6);
}

void UTCDateTime::Write(MemoryBlock& b, size_t at) const
{
    BigEndian be(b);
    b.SetUInt16(at + 0, highSeconds);
    b.SetUInt32(at + 2, lowSeconds);
    b.SetUInt16(at + 6, fraction);
}

void UTCDateTime::EndianSwap()
{
    Swap(highSeconds);
    Swap(lowSeconds);
    Swap(fraction);
}

void BSDInfo::Read(const MemoryBlock& b, size_t at)
{
    BigEndian be(b);
    ownerID = b.UInt32(at + 0);
    groupID = b.UInt32(at + 4);
    adminFlags = b.UInt8(at + 8);
    ownerFlags = b.UInt8(at + 9);
    fileMode = b.UInt16(at + 10);
    special = b.UInt32(at + 12);
}

void BSDInfo::Write(MemoryBlock& b, size_t at) const
{
    BigEndian be(b);
    b.SetUInt32(at + 0, ownerID);
    b.SetUInt32(at + 4, groupID);
    b.SetUInt8(at + 8, adminFlags);
    b.SetUInt8(at + 9, ownerFlags);
    b.SetUInt16(at + 10, fileMode);
    b.SetUInt32(at + 12, special);
}

void BSDInfo::EndianSwap()
{
    Swap(ownerID);
    Swap(groupID);
    Swap(fileMode);
    Swap(special);
}

// Here too a four-byte value sits off its natural alignment: fdLocation takes bytes 10 to 13, and
// fdFldr closes the 16 bytes at 14.
void FInfo::Read(const MemoryBlock& b, size_t at)
{
    BigEndian be(b);
    fdType = b.UInt32(at + 0);
    fdCreator = b.UInt32(at + 4);
    fdFlags = b.UInt16(at + 8);
    fdLocation = b.UInt32(at + 10);
    fdFldr = b.UInt16(at + 14);
}

void FInfo::Write(MemoryBlock& b, size_t at) const
{
    BigEndian be(b);
    b.SetUInt32(at + 0, fdType);
    b.SetUInt32(at + 4, fdCreator);
    b.SetUInt16(at + 8, fdFlags);
    b.SetUInt32(at + 10, fdLocation);
    b.SetUInt16(at + 14, fdFldr);
}

void FInfo::EndianSwap()
{
    Swap(fdType);
    Swap(fdCreator);
    Swap(fdFlags);
    Swap(fdLocation);
    Swap(fdFldr);
}

void FXInfo::Reserved::EndianSwap()
{
    for (uint16_t& v : values)
        Swap(v);
}

void FXInfo::Read(const MemoryBlock& b, size_t at)
{
    BigEndian be(b);
    fdIconID = b.UInt16(at + 0);
    // The three reserved values take bytes 2, 4 and 6, up to fdScript at 8.
    for (size_t i = 0; i < 3; ++i)
        fdRes.values[i] = b.UInt16(at + 2 + 2 * i);
    fdScript = b.UInt8(at + 8);
    fdXFlags = b.UInt8(at + 9);
    fdComment = b.UInt16(at + 10);
    fdPutAway = b.UInt32(at + 12);
}

void FXInfo::Write(MemoryBlock& b, size_t at) const
{
    BigEndian be(b);
    b.SetUInt16(at + 0, fdIconID);
    for (size_t i = 0; i < 3; ++i)
        b.SetUInt16(at + 2 + 2 * i, fdRes.values[i]);
    b.SetUInt8(at + 8, fdScript);
    b.SetUInt8(at + 9, fdXFlags);
    b.SetUInt16(at + 10, fdComment);
    b.SetUInt32(at + 12, fdPutAway);
}

void FXInfo::EndianSwap()
{
    Swap(fdIconID);
    fdRes.EndianSwap();
    Swap(fdComment);
    Swap(fdPutAway);
}

// The parts follow each other without gaps: five dates of 8 bytes from 16, permissions at 56, the
// two finder records at 72 and 88, four sizes from 104, and two four-byte values that end at byte
// 143. The block must hold 144 bytes from the given offset.
void FSCatalogInfo::Read(const MemoryBlock& b, size_t at)
{
    BigEndian be(b);
    nodeFlags = b.UInt16(at + 0);
    volume = b.UInt16(at + 2);
    parentDirID = b.UInt32(at + 4);
    nodeID = b.UInt32(at + 8);
    sharingFlags = b.UInt8(at + 12);
    userPrivileges = b.UInt8(at + 13);
    reserved1 = b.UInt8(at + 14);
    reserved2 = b.UInt8(at + 15);
    createDate.Read(b, at + 16);
    contentModDate.Read(b, at + 24);
    attributeModDate.Read(b, at + 32);
    accessDate.Read(b, at + 40);
    backupDate.Read(b, at + 48);
    permissions.Read(b, at + 56);
    finderInfo.Read(b, at + 72);
    extFinderInfo.Read(b, at + 88);
    dataLogicalSize = b.UInt64(at + 104);
    dataPhysicalSize = b.UInt64(at + 112);
    rsrcLogicalSize = b.UInt64(at + 120);
    rsrcPhysicalSize = b.UInt64(at + 128);
    valence = b.UInt32(at + 136);
    textEncodingHint = b.UInt32(at + 140);
}

// Uses the same offsets as Read. A change of the layout has to be made in both, or a record
// written here no longer reads back as it was.
void FSCatalogInfo::Write(MemoryBlock& b, size_t at) const
{
    BigEndian be(b);
    b.SetUInt16(at + 0, nodeFlags);
    b.SetUInt16(at + 2, volume);
    b.SetUInt32(at + 4, parentDirID);
    b.SetUInt32(at + 8, nodeID);
    b.SetUInt8(at + 12, sharingFlags);
    b.SetUInt8(at + 13, userPrivileges);
    b.SetUInt8(at + 14, reserved1);
    b.SetUInt8(at + 15, reserved2);
    createDate.Write(b, at + 16);
    contentModDate.Write(b, at + 24);
    attributeModDate.Write(b, at + 32);
    accessDate.Write(b, at + 40);
    backupDate.Write(b, at + 48);
    permissions.Write(b, at + 56);
    finderInfo.Write(b, at + 72);
    extFinderInfo.Write(b, at + 88);
    b.SetUInt64(at + 104, dataLogicalSize);
    b.SetUInt64(at + 112, dataPhysicalSize);
    b.SetUInt64(at + 120, rsrcLogicalSize);
    b.SetUInt64(at + 128, rsrcPhysicalSize);
    b.SetUInt32(at + 136, valence);
    b.SetUInt32(at + 140, textEncodingHint);
}

// Applying it twice restores the record. A new field wider than a byte has to be added here as
// well as to Read and Write, or the little-endian strings would carry it in the wrong order.
void FSCatalogInfo::EndianSwap()
{
    Swap(nodeFlags);
    Swap(volume);
    Swap(parentDirID);
    Swap(nodeID);
    for (UTCDateTime* d : {&createDate, &contentModDate, &attributeModDate, &accessDate, &backupDate})
        d->EndianSwap();
    permissions.EndianSwap();
    finderInfo.EndianSwap();
    extFinderInfo.EndianSwap();
    Swap(dataLogicalSize);
    Swap(dataPhysicalSize);
    Swap(rsrcLogicalSize);
    Swap(rsrcPhysicalSize);
    Swap(valence);
    Swap(textEncodingHint);
}

// Reversing a copy and writing that big-endian yields little-endian bytes: nodeFlags 0x0010 comes
// out as 10 00 instead of 00 10. This record itself stays as it is.
std::string FSCatalogInfo::StringValue(bool littleEndian) const
{
    FSCatalogInfo copy = *this;
    if (littleEndian)
        copy.EndianSwap();
    MemoryBlock bytes(kSize);
    copy.Write(bytes, 0);
    return bytes.ToString();
}

void FSCatalogInfo::SetStringValue(const std::string& bytes, bool littleEndian)
{
    // Resizing first keeps the reads up to byte 143 inside the block when the input has another
    // length.
    MemoryBlock block = MemoryBlock::FromString(bytes);
    block.Resize(kSize);
    Read(block, 0);
    // The bytes were read as big-endian, so 10 00 gave 0x1000; the swap turns it into 0x0010.
    if (littleEndian)
        EndianSwap();
}

} // namespace MacFS
