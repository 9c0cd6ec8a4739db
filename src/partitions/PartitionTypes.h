#pragma once
// Partition types across map kinds: the GPT type a partition of an MBR gets when the map becomes a
// GPT, the names of the common GPT types, and which MBR types are extended partitions.
//
// MBR types map to the standard GPT types as the standard conversion tools map them:
//   $EF EFI system; $83 Linux filesystem; $82 Linux swap; $8E Linux LVM; $FD Linux RAID;
//   $01 $04 $06 $07 $0B $0C $0E basic data; $AF Apple HFS+; $A5 and $A9 FreeBSD disklabel
//   (NetBSD has no disklabel type of its own); $A6 OpenBSD disklabel.
// Any other type falls back to the volume found on the partition (FAT or NTFS: basic data, HFS:
// Apple HFS+) and, failing that, to a type of this program's own that keeps the MBR type byte,
// 00000000-0000-0000-0000-004D425200tt ("MBR" and the byte tt), so nothing is claimed about a
// partition whose use is not known and its old type can be told back.

#include "partitions/GUID.h"

#include <cstdint>
#include <optional>
#include <string>

namespace PartitionTypes {

// The GPT type for a partition of MBR type mbrType on which a volume of kind volType
// (PartitionDesc::VolType...) was found.
GUID GPTTypeForMBR(uint8_t mbrType, int32_t volType);
// The name of a known GPT type ("Linux filesystem", "MBR type $99"), else its GUID as text.
std::string GPTTypeName(const GUID& type);
// The known GPT type of that name, compared ignoring case, or the type written as a GUID.
std::optional<GUID> GPTTypeFromText(const std::string& text);
// $05, $0F and $85: a container of logical partitions, whose chain of extended boot records
// starts in its first block.
bool IsExtendedMBRType(uint8_t mbrType);
// An MBR type as the program shows it, "$83", or as "0x83" (one or two hexadecimal digits, any
// letter case, blanks around it ignored); none for anything else. A bare "83" is no type, since it
// could be meant as decimal, nor is a name ("Linux"). Every reader and writer of MBR type texts
// goes through this one rule.
std::optional<uint8_t> MBRTypeFromText(const std::string& text);
// The type as the program shows it: "$" and two upper-case hexadecimal digits.
std::string MBRTypeText(uint8_t mbrType);

} // namespace PartitionTypes
