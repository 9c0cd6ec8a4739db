#include "journal/JournalLocation.h"

#include "core/Globals.h"
#include "framework/BinaryStream.h"
#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "journal/JournalRecords.h"
#include "model/DiskAccessor.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace Globals {

namespace {

enum class Claim { Free, Ours, Taken, GivenUp };

// Whether the file at path can serve as the journal of the disk. A file that cannot be read, or
// is no journal at all, is left to whoever made it.
Claim ClaimOf(const std::filesystem::path& path, const std::string& localName, uint32_t blockSize)
{
    int code = 0;
    auto stream = BinaryStream::Open(path, BinaryStream::Mode::ReadOnly, &code);
    if (!stream)
        return code == ENOENT ? Claim::Free : code == ECANCELED ? Claim::GivenUp : Claim::Taken;
    std::string bytes(JournalFileHead::kSize, '\0');
    bytes.resize(stream->Read(bytes.data(), bytes.size()));
    if (stream->LastError())
        return stream->LastError() == ECANCELED ? Claim::GivenUp : Claim::Taken;
    // A header cut short while the file was being made holds no entries yet: the journal object
    // completes it for the disk that opens it.
    if (JournalFormat::IsUnfinishedHeader(bytes))
        return Claim::Free;
    JournalFileHead head = JournalFileHead::FromBytes(bytes);
    return head.HasJournalIdent() && head.BelongsTo(localName, blockSize) ? Claim::Ours : Claim::Taken;
}

// The names in the folder, read by a worker as a file's bytes are (a Desktop on a medium that
// hangs holds up only the caller, and Abort gives the listing up); none when it was given up. A
// folder that cannot be read lists what was read of it, as far as that went.
std::optional<std::vector<std::string>> NamesIn(const std::filesystem::path& folder)
{
    // The worker's own list: one given up goes on filling it after its caller has left.
    auto names = std::make_shared<std::vector<std::string>>();
    const int result = BlockingCall::OnPath(folder.string(), [names](const char* path, void*) {
        DIR* dir = ::opendir(path);
        if (!dir)
            return -1;
        while (const dirent* item = ::readdir(dir))
            if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
                names->push_back(item->d_name);
        ::closedir(dir);
        return 0;
    });
    if (result != 0 && errno == ECANCELED)
        return std::nullopt;
    return result == 0 ? std::move(*names) : std::vector<std::string>();
}

// The numbers of the disk's journal names that exist in the folder, "Journal for <name>.Tovrin"
// being number 1; none when the listing was given up.
std::optional<std::map<int, std::filesystem::path>> NumberedFiles(const std::string& shortName)
{
    std::map<int, std::filesystem::path> files;
    const std::filesystem::path first = *DefaultJournalFile(shortName);
    const std::string stem = first.filename().string().substr(0, first.filename().string().size()
                                                                      - std::string(kJournalFileExtension).size());
    const std::optional<std::vector<std::string>> names = NamesIn(first.parent_path());
    if (!names)
        return std::nullopt;
    for (const std::string& name : *names) {
        if (name == first.filename().string()) {
            files[1] = first.parent_path() / name;
            continue;
        }
        const std::string tail = ")" + std::string(kJournalFileExtension);
        if (name.size() <= stem.size() + 2 + tail.size() || name.compare(0, stem.size() + 2, stem + " (") != 0
            || name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const std::string digits = name.substr(stem.size() + 2, name.size() - stem.size() - 2 - tail.size());
        if (digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0')
            continue;
        const int number = std::stoi(digits);
        if (number >= 2)
            files[number] = first.parent_path() / name;
    }
    return files;
}

// The disk's own journal among its numbered Desktop files, or the first free name when it has none;
// none when the search was given up.
std::optional<std::filesystem::path> OwnJournalFile(DiskAccessor& disk)
{
    const std::string shortName = disk.LocalShortName();
    if (shortName.empty())
        return std::nullopt;
    const std::string localName = disk.LocalName();
    const uint32_t blockSize = uint32_t(disk.PhysBlockSize());
    const std::optional<std::map<int, std::filesystem::path>> numbered = NumberedFiles(shortName);
    if (!numbered)
        return std::nullopt;
    const std::map<int, std::filesystem::path>& files = *numbered;
    int firstFree = 0;
    for (const auto& [number, path] : files) {
        Claim claim = ClaimOf(path, localName, blockSize);
        if (claim == Claim::GivenUp)
            return std::nullopt;
        if (claim == Claim::Ours)
            return path;
        if (claim == Claim::Free && firstFree == 0)
            firstFree = number;
    }
    int missing = 1;
    while (files.count(missing))
        ++missing;
    return DefaultJournalFile(shortName, firstFree != 0 ? std::min(firstFree, missing) : missing);
}

} // namespace

std::optional<std::filesystem::path> DefaultJournalFile(const std::string& diskShortName, int number)
{
    if (diskShortName.empty())
        return std::nullopt;
    std::string name = "Journal for " + ValidateFilename(diskShortName);
    if (number > 1)
        name += " (" + std::to_string(number) + ")";
    return std::filesystem::path(Seams::DesktopFolder()) / (name + kJournalFileExtension);
}

std::optional<std::filesystem::path> LocateJournalFile(DiskAccessor& disk, bool interactive)
{
    std::optional<std::filesystem::path> file = OwnJournalFile(disk);
    if (!file)
        return std::nullopt;
    if (!interactive)
        return file;
    struct stat st {};
    if (BlockingCall::Stat(file->string(), st) == 0)
        return file;
    if (errno == ECANCELED)
        return std::nullopt;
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
