#pragma once
// From a POSIX path back to a file item, through a file URL.

#include <filesystem>
#include <optional>
#include <string>

namespace Cocoa {

// The item for the path (which need not exist); none for an empty or invalid path.
std::optional<std::filesystem::path> GetFolderItemFromPOSIXPath(const std::string& path);

} // namespace Cocoa
