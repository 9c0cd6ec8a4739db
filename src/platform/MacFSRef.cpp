/*
 * Turns paths into opaque references and back. ForExistingPath enters a path in a table shared by
 * the whole run and stores device, inode and table position in the reference; Resolve looks the
 * path up again and checks that it still names the same item. The queries here start from Resolve,
 * directly or through another call, so a stale reference shows up as an empty result or an error
 * code. Positions depend on the order in which paths were first used, so a reference means nothing
 * in another run.
 */
#include "platform/MacFSRef.h"

#include "platform/CatalogBulkInfo.h"
#include "platform/MacFS.h"
#include "platform/MacFSIterator.h"

#include <QUrl>

#include <map>
#include <sys/stat.h>
#include <vector>

namespace MacFS {

namespace {

// The paths that references name, each once; a reference holds its index + 1.
struct PathTable {
    // The two containers agree: paths[indexOf[p]] is p. Entries are not removed, so an index held
    // by an old reference keeps its path.
    std::map<std::string, uint32_t> indexOf;
    std::vector<std::string> paths;
};

PathTable& Table()
{
    static PathTable& table = *new PathTable;
    return table;
}

// Device and inode take eight bytes each and the index four, at 16 to 19; the remaining bytes stay
// zero.
constexpr size_t kDevice = 0, kInode = 8, kIndex = 16;
constexpr size_t kMakePathBuffer = 1024;

} // namespace

void Ref::LSItemInfoRecord::SetStringValue(const std::string& bytes, bool littleEndian)
{
    MemoryBlock block = MemoryBlock::FromString(bytes, false);
    block.Resize(24);
    flags = block.UInt32(0);
    filetype = block.UInt32(4);
    creator = block.UInt32(8);
    extension = block.UInt32(12);
    iconFileName = block.UInt32(16);
    kindID = block.UInt32(20);
    if (littleEndian)
        EndianSwap();
}

void Ref::LSItemInfoRecord::EndianSwap()
{
    for (uint32_t* v : {&flags, &filetype, &creator, &extension, &iconFileName, &kindID})
        *v = __builtin_bswap32(*v);
}

Ref::Ref()
    : MemoryBlock(kSize, false)
{
}

Ref Ref::ForExistingPath(const std::string& path)
{
    Ref ref;
    struct stat st {};
    // A path that cannot be examined yields the blank reference, whose index 0 Resolve turns down.
    if (lstat(path.c_str(), &st) != 0)
        return ref;
    PathTable& table = Table();
    // The size before the insertion is the position the path gets. The first path has index 0 and
    // is stored as 1, which keeps 0 free for no item.
    auto [it, added] = table.indexOf.emplace(path, uint32_t(table.paths.size()));
    if (added)
        table.paths.push_back(path);
    ref.SetUInt64(kDevice, uint64_t(st.st_dev));
    ref.SetUInt64(kInode, uint64_t(st.st_ino));
    ref.SetUInt32(kIndex, it->second + 1);
    return ref;
}

std::optional<std::string> Ref::Resolve() const
{
    const uint32_t index = UInt32(kIndex);
    const PathTable& table = Table();
    if (index == 0 || index > table.paths.size())
        return std::nullopt;
    const std::string& path = table.paths[index - 1];
    struct stat st {};
    // A file deleted and created anew under the same path normally has another inode and is
    // refused. A moved item is not found either, since only the recorded path is tried.
    if (lstat(path.c_str(), &st) != 0 || uint64_t(st.st_dev) != UInt64(kDevice) || uint64_t(st.st_ino) != UInt64(kInode))
        return std::nullopt;
    return path;
}

int32_t Ref::GetCatInfo(std::string& name) const
{
    if (!Inited())
        Init();
    auto path = Resolve();
    if (!path) {
        name.clear();
        return kFileNotFound;
    }
    std::string leaf = std::filesystem::path(*path).filename().string();
    // The root has no file name, so its whole path "/" serves as the name.
    name = leaf.empty() ? *path : leaf;
    return kNoErr;
}

std::shared_ptr<Iterator> Ref::NewIterator(bool subtree) const
{
    return std::make_shared<Iterator>(*this, subtree ? 1 : 0);
}

std::string Ref::MakePath() const
{
    auto path = Resolve();
    // One byte is counted for the terminating zero: 1023 bytes fit, 1024 do not.
    if (!path || path->size() + 1 > kMakePathBuffer)
        return {};
    return *path;
}

int32_t Ref::GetCatalogInfo(std::shared_ptr<CatalogBulkInfo>& data, Ref& parent) const
{
    data = std::make_shared<CatalogBulkInfo>(1, true, false, true, false);
    parent = Ref();
    auto path = Resolve();
    if (!path || !data->Store(1, *path))
        return kFileNotFound;
    std::filesystem::path folder = std::filesystem::path(*path).parent_path();
    // The parent of "/" is "/" itself, so the root leaves the parent reference blank.
    if (folder != *path)
        parent = ForExistingPath(folder.string());
    return kNoErr;
}

std::optional<std::filesystem::path> Ref::FolderItem() const
{
    const std::string url = MakeURL();
    if (url.empty())
        return std::nullopt;
    std::string local = QUrl(QString::fromStdString(url)).toLocalFile().toStdString();
    // MakeURL ends a folder's address with a slash; it is dropped here, except for the root.
    while (local.size() > 1 && local.back() == '/')
        local.pop_back();
    return std::filesystem::path(local);
}

std::string Ref::MakeURL() const
{
    auto path = Resolve();
    if (!path)
        return {};
    std::string url = QUrl::fromLocalFile(QString::fromStdString(*path)).toString(QUrl::FullyEncoded).toStdString();
    struct stat st {};
    if (lstat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && url.back() != '/')
        url += '/';
    return url;
}

int32_t Ref::GetLaunchServicesInfo(uint32_t, LSItemInfoRecord& record) const
{
    auto path = Resolve();
    struct stat st {};
    if (!path || lstat(path->c_str(), &st) != 0)
        return kFileNotFound;
    record = LSItemInfoRecord();
    if (S_ISDIR(st.st_mode))
        record.flags |= LSItemInfoRecord::kContainer;
    else if (S_ISLNK(st.st_mode))
        record.flags |= LSItemInfoRecord::kSymlink;
    else
        record.flags |= LSItemInfoRecord::kPlainFile;
    // A search backwards from position 0 can match only at the start, so this tests for a leading
    // dot: a plain file ".profile" gets 0x1 and 0x40, together 0x41.
    if (std::filesystem::path(*path).filename().string().rfind('.', 0) == 0)
        record.flags |= LSItemInfoRecord::kInvisible;
    return kNoErr;
}

} // namespace MacFS
