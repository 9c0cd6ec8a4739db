#pragma once
// Where the journal file of a disk lies: "Journal for <short name>.Tovrin" on the Desktop, or a
// file the user chooses. A journal belongs to one disk, named in its header: when that Desktop
// file is another disk's (an image of the same name in another folder), the disk's journal is
// "Journal for <short name> (2).Tovrin", and so on.

#include <filesystem>
#include <optional>
#include <string>

class DiskAccessor;

namespace Globals {

// The extension of journal and backup files.
inline constexpr const char* kJournalFileExtension = ".Tovrin";

// The Desktop file for a disk whose short name is given (it need not exist), with " (number)"
// after the name from number 2 on; none for an empty name.
std::optional<std::filesystem::path> DefaultJournalFile(const std::string& diskShortName, int number = 1);

// The journal file of the disk: the first of its numbered Desktop files whose header names this
// disk, else the first one that is free (missing, or empty from a creation cut short). Not
// interactive: that file, existing or not. Interactive and no journal of this disk there: the
// file the user picks in "Choose journal file", or none when cancelled. On a fiber inside a
// BlockingCall scope the Desktop is asked by workers: none when the scope gives the search up.
std::optional<std::filesystem::path> LocateJournalFile(DiskAccessor& disk, bool interactive);

} // namespace Globals
