/*
 * Translates partition types between MBR type bytes, GPT identifiers and the texts shown to or
 * typed by the user. One table of names and identifiers serves both directions, so GPTTypeName and
 * GPTTypeFromText agree on the names listed there. MBR bytes with no counterpart are packed into
 * an identifier that differs only in its last byte, which GPTTypeName recognises and unpacks.
 */
#include "partitions/PartitionTypes.h"

#include "core/DiskText.h"
#include "core/Globals.h"
#include "partitions/PartitionDesc.h"

#include <array>
#include <string_view>

namespace {

struct KnownType {
    const char* name;
    GUID guid;
};

// The fourth number holds the last two groups of the text form as they read: this one prints as
// C12A7328-F81F-11D2-BA4B-00A0C93EC93B.
const GUID kEFISystem(0xC12A7328, 0xF81F, 0x11D2, 0xBA4B00A0C93EC93Bull);
const GUID kBasicData(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C068B6B72699C7ull);
const GUID kLinuxFilesystem(0x0FC63DAF, 0x8483, 0x4772, 0x8E793D69D8477DE4ull);
const GUID kLinuxSwap(0x0657FD6D, 0xA4AB, 0x43C4, 0x84E50933C84B4F4Full);
const GUID kLinuxLVM(0xE6D6D379, 0xF507, 0x44C2, 0xA23C238F2A3DF928ull);
const GUID kLinuxRAID(0xA19D880F, 0x05FC, 0x4D3B, 0xA006743F0F84911Eull);
const GUID kAppleHFS(0x48465300, 0x0000, 0x11AA, 0xAA1100306543ECACull);
const GUID kFreeBSDDisklabel(0x516E7CB4, 0x6ECF, 0x11D6, 0x8FF800022D09712Bull);
const GUID kOpenBSDDisklabel(0x824CC7A0, 0x36A8, 0x11E3, 0x890A952519AD3F61ull);

const std::array<KnownType, 12>& Known()
{
    // These names are also accepted as input, so renaming one changes which texts GPTTypeFromText
    // understands.
    static const std::array<KnownType, 12> known{{
        {"EFI system", kEFISystem},
        {"Basic data", kBasicData},
        {"Linux filesystem", kLinuxFilesystem},
        {"Linux swap", kLinuxSwap},
        {"Linux LVM", kLinuxLVM},
        {"Linux RAID", kLinuxRAID},
        {"Apple HFS+", kAppleHFS},
        {"FreeBSD disklabel", kFreeBSDDisklabel},
        {"OpenBSD disklabel", kOpenBSDDisklabel},
        {"BIOS boot", GUID(0x21686148, 0x6449, 0x6E6F, 0x744E656564454649ull)},
        {"Microsoft reserved", GUID(0xE3C9E316, 0x0B5C, 0x4DB8, 0x817DF92DF00215AEull)},
        {"Windows recovery", GUID(0xDE94BBA4, 0x06D1, 0x4D40, 0xA16ABFD50179D6ACull)},
    }};
    return known;
}

// This program's own type for an MBR type byte no standard type stands for.
constexpr uint64_t kMBRTypeBase = uint64_t(0x4D4252) << 16; // "MBR"

} // namespace

namespace PartitionTypes {

GUID GPTTypeForMBR(uint8_t mbrType, int32_t volType)
{
    // The type byte takes precedence over the volume found: 0x83 gives the Linux type even on a
    // FAT volume. Only bytes not listed here reach the second switch.
    switch (mbrType) {
    case 0xEF:
        return kEFISystem;
    case 0x83:
        return kLinuxFilesystem;
    case 0x82:
        return kLinuxSwap;
    case 0x8E:
        return kLinuxLVM;
    case 0xFD:
        return kLinuxRAID;
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x0E:
        return kBasicData;
    case 0xAF:
        return kAppleHFS;
    case 0xA5:
    case 0xA9:
        return kFreeBSDDisklabel;
    case 0xA6:
        return kOpenBSDDisklabel;
    default:
        break;
    }
    switch (volType) {
    case PartitionDesc::VolTypeFAT:
    case PartitionDesc::VolTypeNTFS:
        return kBasicData;
    case PartitionDesc::VolTypeHFS:
        return kAppleHFS;
    default:
        // The low 16 bits of the base are zero, so adding the byte changes only byte 15. Type 0x99
        // without a recognised volume becomes 00000000-0000-0000-0000-004D42520099.
        return GUID(0, 0, 0, kMBRTypeBase + mbrType);
    }
}

std::string GPTTypeName(const GUID& type)
{
    for (const KnownType& known : Known())
        if (known.guid == type)
            return known.name;
    // The type byte is the last of the 16; the 15 before it are those of type $00.
    const std::string bytes = type.Bytes();
    static const std::string mbrTypes = GUID(0, 0, 0, kMBRTypeBase).Bytes();
    // The size test keeps bytes[15] in range, as a GUID may hold any number of bytes. The cast to
    // uint8_t stops 0x99 from being sign-extended where char is signed.
    if (bytes.size() == 16 && bytes.compare(0, 15, mbrTypes, 0, 15) == 0)
        return "MBR type " + Globals::HexStr(uint32_t(uint8_t(bytes[15])), 2);
    return type.Text();
}

std::optional<GUID> GPTTypeFromText(const std::string& text)
{
    // Names such as "MBR type $99" are not in the table, so a type of that sort has to be entered
    // as its GUID.
    for (const KnownType& known : Known())
        if (DiskText::EqualsIgnoringCase(text, known.name))
            return known.guid;
    return GUID::FromText(text);
}

bool IsExtendedMBRType(uint8_t mbrType)
{
    return mbrType == 0x05 || mbrType == 0x0F || mbrType == 0x85;
}

std::optional<uint8_t> MBRTypeFromText(const std::string& text)
{
    const char* space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return std::nullopt;
    // A non-blank character is known to exist here, so the second search succeeds too. For " $83 "
    // first is 1 and the last non-blank is at 3, which gives the three characters "$83".
    std::string_view t = std::string_view(text).substr(first, text.find_last_not_of(space) - first + 1);
    if (t.starts_with("$"))
        t.remove_prefix(1);
    else if (t.starts_with("0x") || t.starts_with("0X"))
        t.remove_prefix(2);
    else
        return std::nullopt;
    // Two digits at most keep value within 255, so the final conversion to a byte loses nothing.
    if (t.empty() || t.size() > 2)
        return std::nullopt;
    unsigned value = 0;
    for (char c : t) {
        const int digit = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'             ? c - 'a' + 10
            : c >= 'A' && c <= 'F'             ? c - 'A' + 10
                                               : -1;
        // Only the outer blanks were trimmed; one after the prefix, as in "$ 8", ends here.
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + unsigned(digit);
    }
    return uint8_t(value);
}

std::string MBRTypeText(uint8_t mbrType)
{
    return Globals::HexStr(uint32_t(mbrType), 2);
}

} // namespace PartitionTypes
