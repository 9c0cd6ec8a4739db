/*
 * Finds the Ref of a file item and the absolute path of a Ref. MyFSRef climbs by recursion to the
 * root, then resolves each folder on the way back and appends the next name; POSIXPath builds on
 * it. Init takes the offset from GMT once, and GMTDeltaSeconds gives 0 until then.
 */
#include "platform/MacFS.h"

#include "framework/RuntimeException.h"

#include <ctime>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace MacFS {

namespace {
bool initedMacFS = false;
int32_t gmtDeltaSeconds = 0;
constexpr size_t kPathBuffer = 2048;

// The item as an absolute path without "." and ".." and without a trailing "/".
fs::path Normal(const fs::path& item)
{
    std::error_code ec;
    fs::path p = fs::absolute(item, ec).lexically_normal();
    if (ec)
        return {};
    // A trailing slash leaves an empty file name, so "/a/b/" becomes "/a/b"; the root has no
    // relative part and stays "/".
    if (p.has_relative_path() && p.filename().empty())
        p = p.parent_path();
    return p;
}
} // namespace

void Init()
{
    if (initedMacFS)
        return;
    // Set before the lookup, so a failing localtime_r is not tried again and the offset stays 0.
    initedMacFS = true;
    std::time_t now = std::time(nullptr);
    std::tm local {};
    if (localtime_r(&now, &local))
        gmtDeltaSeconds = int32_t(local.tm_gmtoff);
}

bool Inited()
{
    return initedMacFS;
}

int32_t GMTDeltaSeconds()
{
    return gmtDeltaSeconds;
}

std::optional<Ref> RootFSRef(int64_t volumeRefNum)
{
    struct stat st {};
    if (::stat("/", &st) != 0 || int64_t(st.st_dev) != volumeRefNum)
        return std::nullopt;
    return Ref::ForExistingPath("/");
}

std::optional<Ref> MyFSRef(const std::optional<fs::path>& item)
{
    // A NUL inside the text would cut the path short in the C calls below.
    if (!item || item->empty() || item->string().find('\0') != std::string::npos)
        return std::nullopt;
    const fs::path p = Normal(*item);
    if (p.empty())
        return std::nullopt;
    if (!p.has_relative_path()) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? RootFSRef(int64_t(st.st_dev)) : std::nullopt;
    }
    std::optional<Ref> parent = MyFSRef(p.parent_path());
    auto parentPath = parent ? parent->Resolve() : std::nullopt;
    if (!parentPath)
        throw NilObjectException(); // the item's folder does not exist either
    std::error_code ec;
    // Links are resolved in the folder only; the last name is appended untouched, so an item that
    // is itself a link is not replaced by its target here.
    const fs::path folder = fs::canonical(*parentPath, ec);
    if (ec)
        throw NilObjectException();
    Ref ref = Ref::ForExistingPath((folder / p.filename()).string());
    if (!ref.Resolve())
        return std::nullopt;
    return ref;
}

std::string POSIXPath(const std::optional<fs::path>& item)
{
    std::optional<Ref> ref = MyFSRef(item);
    if (!ref)
        throw NilObjectException(); // an item that does not exist has no path
    auto path = ref->Resolve();
    // The extra byte is for the terminating NUL: 2047 bytes still fit.
    if (path && path->size() + 1 <= kPathBuffer)
        return *path;
    // Too long for the path buffer: built from the names instead, level by level.
    const fs::path p = Normal(*item);
    if (p.has_relative_path()) {
        const std::string folder = POSIXPath(p.parent_path());
        // The root already ends in a slash, so it is dropped to avoid "//name".
        return (folder == "/" ? "" : folder) + "/" + p.filename().string();
    }
    return "/" + p.filename().string();
}

} // namespace MacFS
