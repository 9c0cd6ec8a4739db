/*
 * Turns the raw bytes of one disc block into labelled text lines, either as a UDF descriptor or as
 * an ISO 9660 volume descriptor. Both entry points wrap the block in a Fields object, which holds
 * the growing text and a flag that, once set, stays set. The helpers take a byte offset from the
 * block's start, ask Has whether the field fits, read it with the unchecked getters and append a
 * line. Call order therefore decides both the line order and what is lost after the first field
 * that does not fit. Udf validates the tag before it picks a body layout; Iso tests the standard
 * identifier first.
 */
#include "blockviewer/DiscDump.h"

#include "core/DiskText.h"
#include "framework/MemoryBlock.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace {

std::string Dec(uint64_t v)
{
    return std::to_string(v);
}

// Digits is a minimum width: Hex(10, 2) gives "0x0A", and a value needing more digits is printed
// in full. The buffer holds the longest case, two prefix characters, 16 digits and the terminator.
std::string Hex(uint64_t v, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return text;
}

// A character of a disc's text field as it is shown: control characters, unpaired surrogates and
// the quote as escapes, so the dump stays one line per field whatever the disc holds.
void AppendShown(std::string& out, uint32_t cp)
{
    // The backslash is escaped along with the quote, so that an escape in the output cannot be
    // mistaken for the same characters recorded on the disc.
    if (cp < 0x20 || cp == 0x7F || cp == '"' || cp == '\\' || (cp >= 0xD800 && cp < 0xE000)) {
        char text[12];
        std::snprintf(text, sizeof text, cp < 0x100 ? "\\x%02X" : "\\u%04X", unsigned(cp));
        out += text;
    } else {
        DiskText::AppendUtf8(out, cp);
    }
}

// Adds the surrounding quotes and nothing else; the text must already have gone through
// AppendShown, or a quote inside it would end the field early.
std::string Quoted(std::string_view shown)
{
    return "\"" + std::string(shown) + "\"";
}

// Reads a block's fields for the dump. Every read is checked against the block first; the first
// field that does not fit ends the dump with one line, and every later field is left out.
class Fields {
public:
    // Keeps a reference to the block, not a copy, so the block must outlive this object and every
    // view that Bytes returns.
    explicit Fields(const MemoryBlock& block) : block(block) {}

    // Must return true before the getters touch that range. A failed call is not a mere query: it
    // writes the closing line and stops all later fields, even those at lower offsets.
    bool Has(size_t offset, size_t length)
    {
        if (cut)
            return false;
        // Comparing the offset first keeps the subtraction from wrapping below zero, and no sum is
        // formed that could overflow. In a 512-byte block, Has(510, 4) compares 4 with the 2 bytes
        // left and fails.
        if (offset <= block.Size() && length <= block.Size() - offset)
            return true;
        cut = true;
        out += "  (the block ends after " + Dec(block.Size()) + " bytes)\n";
        return false;
    }
    bool Cut() const { return cut; }

    // The getters do no bounds check of their own. The caller has either had true from Has for the
    // whole range or, as Udf does for the tag, compared the block size itself.
    uint8_t U8(size_t o) const { return block.Data()[o]; }
    uint16_t Le16(size_t o) const { return uint16_t(U8(o) | U8(o + 1) << 8); }
    // The halves are widened to 32 bits before the shift; shifting a promoted 16-bit value as a
    // signed int could overflow.
    uint32_t Le32(size_t o) const { return uint32_t(Le16(o)) | uint32_t(Le16(o + 2)) << 16; }
    uint16_t Be16(size_t o) const { return uint16_t(U8(o) << 8 | U8(o + 1)); }
    uint32_t Be32(size_t o) const { return uint32_t(Be16(o)) << 16 | Be16(o + 2); }
    // Returns a view into the block's own memory, unchecked like the other getters.
    std::string_view Bytes(size_t o, size_t n) const
    {
        return std::string_view(reinterpret_cast<const char*>(block.Data()) + o, n);
    }

    void Heading(const std::string& title) { out += title + ":\n"; }
    void Line(const std::string& label, const std::string& value) { out += "  " + label + ": " + value + "\n"; }

    // The numeric field kinds of both formats; each prints nothing once the block has ended.
    void Le16Field(const std::string& label, size_t o)
    {
        if (Has(o, 2))
            Line(label, Dec(Le16(o)));
    }
    void Le32Field(const std::string& label, size_t o)
    {
        if (Has(o, 4))
            Line(label, Dec(Le32(o)));
    }
    void U8Field(const std::string& label, size_t o)
    {
        if (Has(o, 1))
            Line(label, Dec(U8(o)));
    }

    // Open to the format functions, which append remarks that are not label and value pairs
    // directly.
    std::string out;

private:
    const MemoryBlock& block;
    bool cut = false;
};

// ---- UDF (ECMA-167 with the OSTA UDF rules) --------------------------------------------------------

constexpr size_t kTagSize = 16;

// Null for a number not in the table, which Udf takes as a sign that the block does not start with
// a descriptor tag. Callers must test it before using it as text.
const char* TagName(uint16_t id)
{
    switch (id) {
    case 1: return "Primary Volume Descriptor";
    case 2: return "Anchor Volume Descriptor Pointer";
    case 3: return "Volume Descriptor Pointer";
    case 4: return "Implementation Use Volume Descriptor";
    case 5: return "Partition Descriptor";
    case 6: return "Logical Volume Descriptor";
    case 7: return "Unallocated Space Descriptor";
    case 8: return "Terminating Descriptor";
    case 9: return "Logical Volume Integrity Descriptor";
    case 256: return "File Set Descriptor";
    case 257: return "File Identifier Descriptor";
    case 258: return "Allocation Extent Descriptor";
    case 259: return "Indirect Entry";
    case 260: return "Terminal Entry";
    case 261: return "File Entry";
    case 262: return "Extended Attribute Header Descriptor";
    case 263: return "Unallocated Space Entry";
    case 264: return "Space Bitmap Descriptor";
    case 265: return "Partition Integrity Entry";
    case 266: return "Extended File Entry";
    default: return nullptr;
    }
}

// CRC-ITU-T (polynomial 0x1021, initial value 0), the checksum of a UDF descriptor's body.
uint16_t DescriptorCrc(std::string_view bytes)
{
    // For the single byte 0x01 the register starts at 0x0100, seven shifts bring it to 0x8000, and
    // the eighth drops the top bit and leaves 0x1021. No bytes at all give 0.
    uint16_t crc = 0;
    // Read as unsigned char, because a sign-extended byte of 0x80 or more would disturb the upper
    // bits of the register.
    for (unsigned char c : bytes) {
        crc = uint16_t(crc ^ c << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = uint16_t(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Sums the 16 tag bytes modulo 256, skipping byte 4 because that is where the checksum itself is
// stored. The reads are unchecked, so the block must hold a whole tag.
uint8_t TagChecksum(const Fields& f)
{
    unsigned sum = 0;
    for (size_t i = 0; i < kTagSize; ++i)
        if (i != 4)
            sum += f.U8(i);
    return uint8_t(sum);
}

// An OSTA compressed Unicode string of a field of n bytes. A dstring field keeps the used length
// in its last byte; a plain string runs to the field's end, padded with zeros.
std::string OstaText(const Fields& f, size_t o, size_t n, bool dstring)
{
    // Has to come first: with n at 0 the index of the length byte below would wrap.
    if (n == 0)
        return "\"\"";
    // The recorded length is capped at n - 1 so that the length byte is never taken as text. In a
    // 32-byte field a last byte of 9 uses 9 bytes, the compression id among them, while 200 uses
    // 31.
    size_t used = dstring ? std::min<size_t>(f.U8(o + n - 1), n - 1) : n;
    if (used == 0)
        return "\"\" (empty)";
    const std::optional<std::u32string> chars = DiskText::CompressedUnicode(f.Bytes(o, used), dstring);
    // The first byte of the used part is the compression id, which is why it is the one printed
    // here.
    if (!chars)
        return "(compression id " + Dec(f.U8(o)) + " unknown)";
    std::string text;
    for (char32_t cp : *chars)
        AppendShown(text, cp);
    return Quoted(text);
}

// Takes each byte as the code point of the same number and stops at the first zero or after n
// bytes. Trailing blanks stay, unlike in IsoText. The caller has checked the range.
std::string Latin1Text(const Fields& f, size_t o, size_t n)
{
    std::string text;
    for (size_t i = 0; i < n && f.U8(o + i) != 0; ++i)
        AppendShown(text, f.U8(o + i));
    return Quoted(text);
}

void Dstring(Fields& f, const std::string& label, size_t o, size_t n)
{
    if (f.Has(o, n))
        f.Line(label, OstaText(f, o, n, true));
}

// A character set specification takes 64 bytes: one byte of type, then 63 bytes of text.
void Charspec(Fields& f, const std::string& label, size_t o)
{
    if (f.Has(o, 64))
        f.Line(label, "type " + Dec(f.U8(o)) + ", " + Latin1Text(f, o + 1, 63));
}

// An entity identifier: flags, 23 bytes of identifier and 8 bytes of suffix.
void Regid(Fields& f, const std::string& label, size_t o)
{
    if (!f.Has(o, 32))
        return;
    std::string suffix;
    // Hex supplies the two-digit padding and substr removes its "0x", so suffix bytes 2 and 1 come
    // out as "02 01". The bytes are shown raw because their meaning depends on the kind of
    // identifier.
    for (size_t i = 24; i < 32; ++i)
        suffix += (i > 24 ? " " : "") + Hex(f.U8(o + i), 2).substr(2);
    f.Line(label, Latin1Text(f, o + 1, 23) + ", flags " + Dec(f.U8(o)) + ", suffix " + suffix);
}

void Timestamp(Fields& f, const std::string& label, size_t o)
{
    if (!f.Has(o, 12))
        return;
    const uint16_t typeAndZone = f.Le16(o);
    char text[80];
    // The year is a signed 16-bit number. The last three bytes are hundredths of a second,
    // hundreds of microseconds and microseconds; padded to two digits each they join into one
    // fraction, so 5, 0 and 7 read as .050007.
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%02u%02u%02u", int(int16_t(f.Le16(o + 2))),
                  f.U8(o + 4), f.U8(o + 5), f.U8(o + 6), f.U8(o + 7), f.U8(o + 8), f.U8(o + 9), f.U8(o + 10),
                  f.U8(o + 11));
    std::string value = text;
    // The low 12 bits are the offset from UTC in minutes (two's complement) when the type is 1.
    int zone = typeAndZone & 0x0FFF;
    // Extends the sign of the 12-bit number. With 0x1ED4 the type is 1 and the low bits are 0xED4,
    // or 3796; bit 0x0800 is set, so 4096 is subtracted and the offset is -300 minutes.
    if (zone & 0x0800)
        zone -= 0x1000;
    // An offset of -2047 is the standard's mark for no zone given, so nothing is added to the time
    // then.
    if (typeAndZone >> 12 == 1 && zone != -2047) {
        std::snprintf(text, sizeof text, " (UTC%+03d:%02d)", zone / 60, (zone < 0 ? -zone : zone) % 60);
        value += text;
    }
    f.Line(label, value);
}

void ExtentAd(Fields& f, const std::string& label, size_t o)
{
    if (f.Has(o, 8))
        f.Line(label, "length " + Dec(f.Le32(o)) + ", location " + Dec(f.Le32(o + 4)));
}

void LongAd(Fields& f, const std::string& label, size_t o)
{
    // The upper two bits of the length word hold the extent's type, not its size, and are masked
    // off. The field takes 16 bytes, of which the last six are not shown.
    if (f.Has(o, 16))
        f.Line(label, "length " + Dec(f.Le32(o) & 0x3FFFFFFF) + ", block " + Dec(f.Le32(o + 4)) + ", partition " +
                          Dec(f.Le16(o + 8)));
}

void AnchorFields(Fields& f)
{
    ExtentAd(f, "Main Volume Descriptor Sequence Extent", 16);
    ExtentAd(f, "Reserve Volume Descriptor Sequence Extent", 24);
}

// Offsets count from the start of the block, so the body begins at 16, right after the tag. The
// same holds for the other UDF layouts.
void PrimaryFields(Fields& f)
{
    f.Le32Field("Volume Descriptor Sequence Number", 16);
    f.Le32Field("Primary Volume Descriptor Number", 20);
    Dstring(f, "Volume Identifier", 24, 32);
    f.Le16Field("Volume Sequence Number", 56);
    f.Le16Field("Maximum Volume Sequence Number", 58);
    f.Le16Field("Interchange Level", 60);
    f.Le16Field("Maximum Interchange Level", 62);
    f.Le32Field("Character Set List", 64);
    f.Le32Field("Maximum Character Set List", 68);
    Dstring(f, "Volume Set Identifier", 72, 128);
    Charspec(f, "Descriptor Character Set", 200);
    Charspec(f, "Explanatory Character Set", 264);
    ExtentAd(f, "Volume Abstract", 328);
    ExtentAd(f, "Volume Copyright Notice", 336);
    Regid(f, "Application Identifier", 344);
    Timestamp(f, "Recording Date and Time", 376);
    Regid(f, "Implementation Identifier", 388);
    f.Le32Field("Predecessor Volume Descriptor Sequence Location", 484);
    f.Le16Field("Flags", 488);
}

void PartitionFields(Fields& f)
{
    f.Le32Field("Volume Descriptor Sequence Number", 16);
    f.Le16Field("Partition Flags", 20);
    f.Le16Field("Partition Number", 22);
    Regid(f, "Partition Contents", 24);
    if (f.Has(184, 4)) {
        static const std::array<const char*, 5> kAccess = {"pseudo-overwritable", "read only", "write once",
                                                           "rewritable", "overwritable"};
        const uint32_t access = f.Le32(184);
        // The number is always printed; its name follows only for 0 to 4, so an unlisted value
        // cannot index past the table.
        f.Line("Access Type", Dec(access) + (access < kAccess.size() ? std::string(" (") + kAccess[access] + ")" : ""));
    }
    f.Le32Field("Partition Starting Location", 188);
    f.Le32Field("Partition Length", 192);
    Regid(f, "Implementation Identifier", 196);
}

void LogicalVolumeFields(Fields& f)
{
    f.Le32Field("Volume Descriptor Sequence Number", 16);
    Charspec(f, "Descriptor Character Set", 20);
    Dstring(f, "Logical Volume Identifier", 84, 128);
    f.Le32Field("Logical Block Size", 212);
    Regid(f, "Domain Identifier", 216);
    LongAd(f, "File Set Descriptor Location", 248);
    f.Le32Field("Map Table Length", 264);
    f.Le32Field("Number of Partition Maps", 268);
    Regid(f, "Implementation Identifier", 272);
    ExtentAd(f, "Integrity Sequence Extent", 432);
    // Also false when an earlier field has already ended the dump, so the lengths below are not
    // read from beyond the block.
    if (!f.Has(264, 8))
        return;
    // The partition maps follow one another, each giving its own type and length.
    const uint32_t tableLength = f.Le32(264);
    const uint32_t count = f.Le32(268);
    size_t o = 440;
    // The maps are bounded twice, by the count and by the table's end. With a table length of 70
    // the end is 510: a 6-byte map at 440 and a 64-byte map at 446 fill it exactly.
    const size_t end = 440 + size_t(tableLength);
    for (uint32_t i = 0; i < count && o + 2 <= end; ++i) {
        if (!f.Has(o, 2))
            return;
        const uint8_t type = f.U8(o);
        const uint8_t length = f.U8(o + 1);
        const std::string label = "Partition Map " + Dec(i);
        // A map's length includes its own two header bytes. Without the lower bound a length of 0
        // would leave the offset in place and print the same map for the whole count.
        if (length < 2 || o + length > end) {
            f.Line(label, "type " + Dec(type) + ", length " + Dec(length) + " (does not fit the map table)");
            return;
        }
        // The table's end comes from the disc and may lie beyond the block, so fitting the table
        // does not yet prove that the bytes are there.
        if (!f.Has(o, length))
            return;
        // The minimum lengths cover what each branch reads: two 16-bit numbers up to byte 5 for
        // type 1, and for type 2 the entity identifier at byte 4, whose 23 text characters start
        // at byte 5.
        if (type == 1 && length >= 6)
            f.Line(label, "type 1, volume sequence number " + Dec(f.Le16(o + 2)) + ", partition number " +
                              Dec(f.Le16(o + 4)));
        else if (type == 2 && length >= 36)
            f.Line(label, "type 2, " + Latin1Text(f, o + 5, 23));
        else
            f.Line(label, "type " + Dec(type) + ", length " + Dec(length));
        o += length;
    }
}

void FileSetFields(Fields& f)
{
    Timestamp(f, "Recording Date and Time", 16);
    f.Le16Field("Interchange Level", 28);
    f.Le16Field("Maximum Interchange Level", 30);
    f.Le32Field("Character Set List", 32);
    f.Le32Field("Maximum Character Set List", 36);
    f.Le32Field("File Set Number", 40);
    f.Le32Field("File Set Descriptor Number", 44);
    Charspec(f, "Logical Volume Identifier Character Set", 48);
    Dstring(f, "Logical Volume Identifier", 112, 128);
    Charspec(f, "File Set Character Set", 240);
    Dstring(f, "File Set Identifier", 304, 32);
    Dstring(f, "Copyright File Identifier", 336, 32);
    Dstring(f, "Abstract File Identifier", 368, 32);
    LongAd(f, "Root Directory ICB", 400);
    Regid(f, "Domain Identifier", 416);
    LongAd(f, "Next Extent", 448);
    LongAd(f, "System Stream Directory ICB", 464);
}

// ---- ISO 9660 ---------------------------------------------------------------------------------------

constexpr size_t kIsoDescriptorSize = 2048;

// Never null, unlike TagName, so the result can go straight into a heading.
const char* VolumeDescriptorName(uint8_t type)
{
    switch (type) {
    case 0: return "Boot Record";
    case 1: return "Primary Volume Descriptor";
    case 2: return "Supplementary Volume Descriptor";
    case 3: return "Volume Partition Descriptor";
    case 255: return "Volume Descriptor Set Terminator";
    default: return "reserved type";
    }
}

// A text field of a volume descriptor: single-byte characters, or UCS-2 big-endian in a Joliet
// descriptor; the padding blanks at its end are not shown.
std::string IsoText(const Fields& f, size_t o, size_t n, bool ucs2)
{
    std::string text;
    if (ucs2) {
        // Rounds an odd length down to whole two-byte characters: a 37-byte file identifier is
        // read as 36 bytes.
        size_t end = n & ~size_t(1);
        // Zeros count as padding along with blanks, but only at the end; a zero inside the text
        // still shows as \x00. A field of nothing but padding becomes an empty pair of quotes.
        while (end >= 2 && (f.Be16(o + end - 2) == ' ' || f.Be16(o + end - 2) == 0))
            end -= 2;
        for (char32_t cp : DiskText::Utf16BigEndian(f.Bytes(o, end)))
            AppendShown(text, cp);
    } else {
        size_t end = n;
        while (end > 0 && (f.U8(o + end - 1) == ' ' || f.U8(o + end - 1) == 0))
            --end;
        for (size_t i = 0; i < end; ++i)
            AppendShown(text, f.U8(o + i));
    }
    return Quoted(text);
}

// Checks the range that IsoText reads without checking.
void IsoTextField(Fields& f, const std::string& label, size_t o, size_t n, bool ucs2)
{
    if (f.Has(o, n))
        f.Line(label, IsoText(f, o, n, ucs2));
}

// A number of 2 or 4 bytes recorded twice, little-endian then big-endian; a disagreeing copy is
// pointed out.
void BothEndian(Fields& f, const std::string& label, size_t o, size_t width)
{
    if (!f.Has(o, 2 * width))
        return;
    // Width is 2 or 4, and the big-endian copy starts width bytes later. As four-byte fields, 2048
    // is 00 08 00 00 followed by 00 00 08 00. The little-endian value is the one shown first when
    // the two differ.
    const uint32_t little = width == 4 ? f.Le32(o) : f.Le16(o);
    const uint32_t big = width == 4 ? f.Be32(o + 4) : f.Be16(o + 2);
    std::string value = Dec(little);
    if (little != big)
        value += " (big-endian copy: " + Dec(big) + ")";
    f.Line(label, value);
}

// The 17-byte date of a volume descriptor: 16 digits and the zone in 15-minute steps.
void IsoDate(Fields& f, const std::string& label, size_t o)
{
    if (!f.Has(o, 17))
        return;
    const std::optional<std::string> date = DiskText::IsoVolumeDate(f.Bytes(o, 17));
    // Text that does not parse is still shown, cut to its 16 digit positions because the 17th byte
    // is a binary zone offset rather than a character.
    f.Line(label, date ? *date : IsoText(f, o, 16, false) + " (not a date)");
}

// Shows the little-endian copies of extent and data length alone; the big-endian ones at offsets 6
// and 14 are not compared as BothEndian would do.
void RootDirectoryRecord(Fields& f, size_t o)
{
    if (!f.Has(o, 34))
        return;
    f.Line("Root Directory Record", "length " + Dec(f.U8(o)) + ", extent " + Dec(f.Le32(o + 2)) + ", data length " +
                                        Dec(f.Le32(o + 10)) + ", flags " + Dec(f.U8(o + 25)));
}

void VolumeDescriptorFields(Fields& f, bool joliet)
{
    IsoTextField(f, "System Identifier", 8, 32, joliet);
    IsoTextField(f, "Volume Identifier", 40, 32, joliet);
    BothEndian(f, "Volume Space Size", 80, 4);
    // The escape sequences are single-byte codes even in a Joliet descriptor, hence the false for
    // the character width.
    if (joliet && f.Has(88, 32))
        f.Line("Escape Sequences", IsoText(f, 88, 32, false));
    BothEndian(f, "Volume Set Size", 120, 2);
    BothEndian(f, "Volume Sequence Number", 124, 2);
    BothEndian(f, "Logical Block Size", 128, 2);
    BothEndian(f, "Path Table Size", 132, 4);
    f.Le32Field("Type L Path Table", 140);
    f.Le32Field("Optional Type L Path Table", 144);
    // The type M tables are recorded once, big-endian, so neither Le32Field nor BothEndian suits
    // them.
    if (f.Has(148, 8)) {
        f.Line("Type M Path Table", Dec(f.Be32(148)));
        f.Line("Optional Type M Path Table", Dec(f.Be32(152)));
    }
    RootDirectoryRecord(f, 156);
    IsoTextField(f, "Volume Set Identifier", 190, 128, joliet);
    IsoTextField(f, "Publisher Identifier", 318, 128, joliet);
    IsoTextField(f, "Data Preparer Identifier", 446, 128, joliet);
    IsoTextField(f, "Application Identifier", 574, 128, joliet);
    IsoTextField(f, "Copyright File Identifier", 702, 37, joliet);
    IsoTextField(f, "Abstract File Identifier", 739, 37, joliet);
    IsoTextField(f, "Bibliographic File Identifier", 776, 37, joliet);
    IsoDate(f, "Volume Creation Date and Time", 813);
    IsoDate(f, "Volume Modification Date and Time", 830);
    IsoDate(f, "Volume Expiration Date and Time", 847);
    IsoDate(f, "Volume Effective Date and Time", 864);
    f.U8Field("File Structure Version", 881);
}

} // namespace

namespace DiscDump {

std::string Udf(const MemoryBlock& block)
{
    Fields f(block);
    // Tested here rather than through Has, since the tag is read with the unchecked getters below.
    // It also keeps the later subtraction of the tag size from wrapping.
    if (block.Size() < kTagSize)
        return std::string(kUnknownTag) + " the block holds " + Dec(block.Size()) + " bytes, fewer than a tag\n";
    const uint16_t id = f.Le16(0);
    const uint8_t checksum = TagChecksum(f);
    const char* name = TagName(id);
    // Both a known number and a matching checksum are required before any field is shown.
    // Otherwise the answer is one line, which adds the two checksums when the number was known and
    // the checksum was the reason.
    if (!name || checksum != f.U8(4)) {
        f.out += std::string(kUnknownTag) + " " + Dec(id);
        if (name)
            f.out += " (tag checksum " + Hex(f.U8(4), 2) + ", computed " + Hex(checksum, 2) + ")";
        return f.out + "\n";
    }
    f.Heading("Descriptor Tag");
    f.Line("Tag Identifier", Dec(id) + " (" + name + ")");
    f.Le16Field("Descriptor Version", 2);
    f.Line("Tag Checksum", Hex(f.U8(4), 2) + " (valid)");
    f.Le16Field("Tag Serial Number", 6);
    const uint16_t crcLength = f.Le16(10);
    std::string crc = Hex(f.Le16(8), 4);
    // In a 2048-byte block at most 2032 bytes can follow the tag; a longer recorded length is
    // reported instead of read. A mismatch is noted on the line too, and in both cases the fields
    // below are still shown.
    if (size_t(crcLength) <= block.Size() - kTagSize)
        crc += DescriptorCrc(f.Bytes(kTagSize, crcLength)) == f.Le16(8) ? " (valid)" : " (does not match)";
    else
        crc += " (its length runs past the block)";
    f.Line("Descriptor CRC", crc);
    f.Le16Field("Descriptor CRC Length", 10);
    f.Le32Field("Tag Location", 12);
    // From here the name is known not to be null, so it can serve as the heading.
    switch (id) {
    case 1:
        f.Heading(name);
        PrimaryFields(f);
        break;
    case 2:
        f.Heading(name);
        AnchorFields(f);
        break;
    case 5:
        f.Heading(name);
        PartitionFields(f);
        break;
    case 6:
        f.Heading(name);
        LogicalVolumeFields(f);
        break;
    case 256:
        f.Heading(name);
        FileSetFields(f);
        break;
    case 3:
        f.Heading(name);
        f.Le32Field("Volume Descriptor Sequence Number", 16);
        ExtentAd(f, "Next Volume Descriptor Sequence Extent", 20);
        break;
    default:
        // The other descriptors show their tag alone.
        break;
    }
    return f.out;
}

std::string Iso(const MemoryBlock& block)
{
    Fields f(block);
    f.Heading("Volume Descriptor");
    // Covers the type byte, the five identifier bytes and the version. A shorter block gives the
    // heading and the line that says where the block ends.
    if (!f.Has(0, 7))
        return f.out;
    const uint8_t type = f.U8(0);
    const std::string_view standard = f.Bytes(1, 5);
    const bool iso = standard == "CD001";
    // The type names belong to ISO 9660, so they are left out when the identifier is a different
    // one.
    f.Line("Volume Descriptor Type", Dec(type) + (iso ? std::string(" (") + VolumeDescriptorName(type) + ")" : ""));
    std::string identifier;
    // The cast keeps a byte of 0x80 or more from turning into a huge code point through sign
    // extension.
    for (char c : standard)
        AppendShown(identifier, static_cast<unsigned char>(c));
    f.Line("Standard Identifier", Quoted(identifier));
    f.Line("Volume Descriptor Version", Dec(f.U8(6)));
    if (!iso) {
        // The other identifiers of the volume recognition area carry no further fields.
        static const std::array<std::string_view, 6> kRecognition = {"BEA01", "NSR02", "NSR03", "TEA01", "BOOT2",
                                                                     "CDW02"};
        for (std::string_view known : kRecognition)
            if (standard == known)
                return f.out + "  (a volume structure descriptor of the UDF recognition sequence)\n";
        return f.out + "  (not an ISO 9660 volume descriptor)\n";
    }
    // A short block is pointed out but still decoded, up to the first field that does not fit.
    if (block.Size() < kIsoDescriptorSize)
        f.out += "  (a volume descriptor is " + Dec(kIsoDescriptorSize) + " bytes long)\n";
    // Types without a case here, the set terminator 255 among them, show the general lines alone.
    switch (type) {
    case 0:
        f.Heading(VolumeDescriptorName(type));
        IsoTextField(f, "Boot System Identifier", 7, 32, false);
        IsoTextField(f, "Boot Identifier", 39, 32, false);
        break;
    case 1:
    case 2: {
        f.Heading(VolumeDescriptorName(type));
        // A supplementary descriptor with a Joliet escape sequence records its texts in UCS-2.
        const bool joliet = type == 2 && f.Has(88, 3) && f.Bytes(88, 2) == "%/" &&
                            std::string_view("@CE").find(char(f.U8(90))) != std::string_view::npos;
        // Byte 7 is shown as flags for a supplementary descriptor only; the primary descriptor
        // leaves that byte unused.
        if (type == 2 && !f.Cut())
            f.U8Field("Volume Flags", 7);
        VolumeDescriptorFields(f, joliet);
        break;
    }
    case 3:
        f.Heading(VolumeDescriptorName(type));
        IsoTextField(f, "System Identifier", 8, 32, false);
        IsoTextField(f, "Volume Partition Identifier", 40, 32, false);
        BothEndian(f, "Volume Partition Location", 72, 4);
        BothEndian(f, "Volume Partition Size", 80, 4);
        break;
    default:
        break;
    }
    return f.out;
}

} // namespace DiscDump
