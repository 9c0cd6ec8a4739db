#pragma once
// Where the journal file of a disk lies: "Journal for <short name>.Tovrin" on the Desktop, or a
// file the user chooses.

#include <filesystem>
#include <optional>
#include <string>

class DiskAccessor;

namespace Globals {

// The extension of journal and backup files.
inline constexpr const char* kJournalFileExtension = ".Tovrin";

// The Desktop file for a disk whose short name is given (it need not exist); none for an empty name.
std::optional<std::filesystem::path> DefaultJournalFile(const std::string& diskShortName);

// The journal file of the disk. Not interactive: the Desktop file, existing or not. Interactive
// and no file there: the file the user picks in "Choose journal file", or none when cancelled.
std::optional<std::filesystem::path> LocateJournalFile(const DiskAccessor& disk, bool interactive);

} // namespace Globals
