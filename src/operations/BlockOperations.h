#pragma once
// The headless steps of the Disk-menu commands that move whole block ranges: fitting a copy's
// source to its destination, opening the file written onto blocks, creating the image file that
// blocks are written to, and starting the iterator for a copy or an erase. The commands' dialogs
// live with the windows; nothing here asks the user anything but through the iterator's seam.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class BlockIteratorTask;
class Container;
class DiskAccessor;

namespace BlockOperations {

// The source seen so that its block n is the destination's block n: cut to the destination's
// byte length when that is shorter, and re-wrapped in the destination's block size when the two
// differ (whole destination blocks, but for the last bytes of a source directly on its disk, whose
// block is completed with zeros). The source unchanged when it already fits.
std::shared_ptr<Container> FitSource(const std::shared_ptr<Container>& source, const Container& destination);

// The note that refuses copying source onto destination (after FitSource), or "".
std::string CopyProblem(const Container& source, const Container& destination);

// Starts the iterator that copies every block of source to the same block of destination, with
// its own progress window. Callers check CopyProblem first.
std::shared_ptr<BlockIteratorTask> StartCopy(const std::shared_ptr<Container>& source,
                                             const std::shared_ptr<Container>& destination);
// Starts the erase of every block of range; the iterator asks "Really Erase?" first.
std::shared_ptr<BlockIteratorTask> StartErase(const std::shared_ptr<Container>& range);

// A file opened read-only as a container of blockSize-byte blocks, its last block completed with
// zeros; none with the reason in error when it cannot be opened.
std::shared_ptr<Container> OpenInputFile(const std::filesystem::path& file, int32_t blockSize, std::string& error);

// The disk-image file for a block dump of source, replacing a file of that name, as a container of
// blockSize-byte blocks, already as long as source (zeros until written). Refused, with the reason in error and the file left alone, when the file
// is the image under source or one of the disks in use (an attached image).
std::shared_ptr<Container> CreateOutputFile(const std::filesystem::path& file, int32_t blockSize,
                                            const Container& source,
                                            const std::vector<std::shared_ptr<DiskAccessor>>& disksInUse,
                                            std::string& error);

} // namespace BlockOperations
