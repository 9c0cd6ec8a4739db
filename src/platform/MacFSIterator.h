#pragma once
// A catalog iterator over one folder: bulk reads of its items in directory order, and catalog
// searches of the folder (with flag 1 its whole subtree on the same volume, symbolic links not
// followed). Results come in chunks of at most the given maximum; the chunk that reaches the end
// has result -1417 and sets done.

#include "platform/MacFSRef.h"

#include <deque>
#include <dirent.h>
#include <memory>
#include <string>

namespace MacFS {

class CatalogBulkInfo;
class SearchParams;

class Iterator {
public:
    // NilObjectException when the folder cannot be opened.
    Iterator(const Ref& folder, int32_t flags);
    virtual ~Iterator();
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;

    // No criteria: every item. None (and done) on a failure other than the end.
    virtual std::shared_ptr<CatalogBulkInfo> CatalogSearch(int32_t maximum, const SearchParams* criteria,
                                                           bool& containerChanged, bool& done);
    virtual std::shared_ptr<CatalogBulkInfo> GetCatalogInfo(int32_t maximum, bool& containerChanged, bool& done);

private:
    // Up to maximum items that meet the criteria (none: every item); done at the end of the walk.
    std::shared_ptr<CatalogBulkInfo> Collect(int32_t maximum, bool descend, const SearchParams* criteria, bool& done);
    // The next item of the walk, or none at its end.
    std::optional<std::string> NextItem(bool descend);

    std::string folder_;
    int32_t flags_ = 0;
    dev_t device_ = 0;
    DIR* mHandle = nullptr; // the folder being read now
    std::string current_;    // its path
    std::deque<std::string> pending_; // folders still to read (searches of the subtree)
};

} // namespace MacFS
