#pragma once
// POSIX paths of file items, through the module's file references. A file item here is a
// std::filesystem::path; no item is an empty optional.

#include "platform/MacFSRef.h"

#include <filesystem>
#include <optional>
#include <string>

namespace MacFS {

// Result codes of the file operations.
constexpr int32_t kNoErr = 0;
constexpr int32_t kFileNotFound = -43;
constexpr int32_t kNoMoreItems = -1417;

// Once per run: the offset from GMT.
void Init();
bool Inited();
int32_t GMTDeltaSeconds();

// The root folder of the volume ("/", whose device number this is); none for another number.
std::optional<Ref> RootFSRef(int64_t volumeRefNum);
// None for no item and for a missing item in an existing folder; NilObjectException when the
// item's folder does not exist either.
std::optional<Ref> MyFSRef(const std::optional<std::filesystem::path>& item);
// The item's absolute path, its folders' symbolic links resolved (not the item's own), UTF-8.
// NilObjectException for no item and for a missing item.
std::string POSIXPath(const std::optional<std::filesystem::path>& item);

} // namespace MacFS
