#pragma once
// The fixed-LBA boot loader image the program ships: the file "bootfixed0" in the resources
// folder, read once as raw bytes and kept for the program's run.

#include <string>

namespace BootLoaderFile {

// The bytes of the file; empty when it can't be read (looked for once only).
const std::string& bootfixed0();

} // namespace BootLoaderFile
