#include "journal/JournalLocation.h"

#include "core/Globals.h"
#include "framework/Seams.h"
#include "model/DiskAccessor.h"

namespace Globals {

std::optional<std::filesystem::path> DefaultJournalFile(const std::string& diskShortName)
{
    if (diskShortName.empty())
        return std::nullopt;
    return std::filesystem::path(Seams::DesktopFolder())
        / ("Journal for " + ValidateFilename(diskShortName) + kJournalFileExtension);
}

std::optional<std::filesystem::path> LocateJournalFile(const DiskAccessor& disk, bool interactive)
{
    // Every disk that keeps a journal is local, and a local disk's short name is the name after
    // the last separator of its local name (an image file's own name).
    std::optional<std::filesystem::path> file = DefaultJournalFile(disk.LocalShortName());
    if (!file)
        return std::nullopt;
    std::error_code ec;
    if (!interactive || std::filesystem::exists(*file, ec))
        return file;
    Seams::DialogRequest request;
    request.kind = Seams::DialogRequest::Kind::OpenFile;
    request.title = "Choose journal file";
    request.initialFolder = Seams::DesktopFolder();
    request.filter = std::string("Journal files (*") + kJournalFileExtension + ")";
    Seams::DialogAnswer answer = Seams::AskUser(request);
    if (answer.button != Seams::DialogAnswer::Button::Action || answer.path.empty())
        return std::nullopt;
    return std::filesystem::path(answer.path);
}

} // namespace Globals
