/*
 * Walks the entries of a folder one at a time and gathers them into numbered chunks. Both public
 * calls go through Collect, which draws paths from NextItem until the chunk is full or the walk
 * ends. The open directory, its path and the queue of folders still to read persist between calls,
 * so a call goes on where the last one stopped, and an iterator makes a single pass.
 */
#include "platform/MacFSIterator.h"

#include "platform/CatalogBulkInfo.h"
#include "platform/MacFS.h"
#include "platform/SearchParams.h"

#include "framework/RuntimeException.h"
#include "framework/Thread.h"

#include <cstring>
#include <sys/stat.h>

namespace MacFS {

namespace {
// A long walk lets the other threads and the window run now and then.
constexpr int kYieldEvery = 256;
}

Iterator::Iterator(const Ref& folder, int32_t flags)
    : flags_(flags)
{
    auto path = folder.Resolve();
    struct stat st {};
    // stat follows a symbolic link, so a reference to a link that leads to a folder is accepted,
    // and device_ is that of the folder it leads to.
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw NilObjectException();
    mHandle = opendir(path->c_str());
    if (!mHandle)
        throw NilObjectException();
    folder_ = current_ = *path;
    device_ = st.st_dev;
}

Iterator::~Iterator()
{
    if (mHandle)
        closedir(mHandle);
    mHandle = nullptr;
}

// Folders found on the way join the end of the queue and are taken from its front, so the walk is
// breadth first: with a/x and b in the start folder, a and b come before a/x.
std::optional<std::string> Iterator::NextItem(bool descend)
{
    for (int turn = 1;; ++turn) {
        if (turn % kYieldEvery == 0)
            Thread::YieldNow();
        while (!mHandle) {
            if (pending_.empty())
                return std::nullopt;
            current_ = pending_.front();
            pending_.pop_front();
            mHandle = opendir(current_.c_str()); // a folder that cannot be read is passed over
        }
        errno = 0;
        dirent* entry = readdir(mHandle);
        if (!entry) {
            closedir(mHandle);
            mHandle = nullptr;
            continue;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // The root is replaced by an empty text, which gives "/usr" and not "//usr".
        std::string path = (current_ == "/" ? "" : current_) + "/" + entry->d_name;
        struct stat st {};
        // lstat does not follow a link, so a link to a folder is returned but not entered, which
        // also keeps the walk out of link cycles.
        if (descend && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device_)
            pending_.push_back(path);
        return path;
    }
}

std::shared_ptr<CatalogBulkInfo> Iterator::GetCatalogInfo(int32_t maximum, bool& containerChanged, bool& done)
{
    containerChanged = false;
    return Collect(maximum, false, nullptr, done);
}

std::shared_ptr<CatalogBulkInfo> Iterator::CatalogSearch(int32_t maximum, const SearchParams* criteria,
                                                         bool&, bool& done)
{
    // Empty criteria stand in for none, so Collect still requires a readable catalog record of
    // each item.
    SearchParams none;
    return Collect(maximum, flags_ & 1, criteria ? criteria : &none, done);
}

std::shared_ptr<CatalogBulkInfo> Iterator::Collect(int32_t maximum, bool descend, const SearchParams* criteria,
                                                   bool& done)
{
    if (maximum <= 0) {
        done = true;
        return nullptr;
    }
    auto data = std::make_shared<CatalogBulkInfo>(maximum, true, true, true, false);
    int32_t count = 0;
    done = false;
    FSCatalogInfo record;
    // A chunk filled by the very last item leaves done false; the next call then gives an empty
    // chunk with done set.
    while (count < maximum) {
        auto item = NextItem(descend);
        if (!item) {
            done = true;
            break;
        }
        const std::string name = std::filesystem::path(*item).filename().string();
        if (criteria && !(ReadCatalogRecord(*item, record) && criteria->Matches(name, record)))
            continue;
        // Entries are numbered from 1, and the count grows only after a successful store, so the
        // next item takes a failed one's number.
        if (data->Store(count + 1, *item)) // an item removed meanwhile is left out
            ++count;
    }
    data->SetCount(count);
    return data;
}

} // namespace MacFS
