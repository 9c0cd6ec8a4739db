#pragma once
// The text of the block viewer's disc-dump tab: one block decoded as a UDF descriptor (its
// descriptor tag and the fields of the anchor, primary volume, partition, logical volume and file
// set descriptors) or as an ISO 9660 volume descriptor. The program decodes the block itself, so
// no outside process runs and no file is written. Every field is read only when it lies inside
// the block; a short block ends its dump with a line saying where the block ended.

#include <string>

class MemoryBlock;

namespace DiscDump {

// The line that the UDF text holds when the block is no UDF descriptor it knows (a tag identifier
// it does not know, or a tag whose checksum does not match).
inline constexpr const char* kUnknownTag = "Unknown Descriptor Tag:";

// The block as a UDF descriptor; a block too short for a descriptor tag is an unknown tag.
std::string Udf(const MemoryBlock& block);
// The block as an ISO 9660 volume descriptor.
std::string Iso(const MemoryBlock& block);

} // namespace DiscDump
