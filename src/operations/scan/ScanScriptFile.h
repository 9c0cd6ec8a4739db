#pragma once
// Reading the scan script a scan runs. Running as root, a script that another user could have
// written (not owned by root, or writable by its group or by others) is refused: it would run
// with root's access to every disk.

#include <filesystem>
#include <optional>
#include <string>

namespace ScanScriptFile {

// The whole file as it stands (no text encoding applied), or none with the reason in problem:
// "No script file specified." for none, a missing file, a folder or an unreadable file. On a fiber
// inside a BlockingCall scope its calls are made by workers, and Abort gives them up.
std::optional<std::string> Read(const std::optional<std::filesystem::path>& file, std::string& problem);

} // namespace ScanScriptFile
