#pragma once
// The choices of a disk scan: what the scan does with each block, how its log file is named and
// opened, and the step between the blocks it checks with the direction folded into its sign.

#include "model/IntRange.h"

#include <cstdint>
#include <optional>

namespace ScanOptions {

enum ScanModes : int32_t { ScanForErrors = 0, ReportEmpty = 1, UseScript = 2, ClearUnreadables = 3 };
enum LogFileModes : int32_t { LogAppend = 0, LogReplace = 1, LogUnique = 2 };

// A stored mode; any value but the four known ones scans for errors.
ScanModes ModeFrom(int64_t value);

// The step as the options dialog hands it over: n forwards; -n backwards; a backward scan of
// every block (n 0) as the smallest 32-bit value. n is clamped to 0 .. 2^31-1 first.
constexpr int32_t kBackwardEveryBlock = INT32_MIN;
int32_t EncodeStep(int64_t n, bool backwards);
// The step's size in blocks (0: every block) and its direction.
int32_t DecodeStep(int32_t step, bool& forward);

// The byte size of a step of that many blocks, computed in 64 bits and clamped to whole blocks of
// at most 64 MiB (always one block at least); 0 for a step of 0, which leaves the chunk size to
// the processor or the iterator.
constexpr int64_t kMaxStepBytes = int64_t(64) << 20;
int32_t StepBytes(int64_t stepBlocks, int64_t blockSize);

// A range of blockSize-byte blocks as the same bytes in 512-byte blocks; none when its ends do not
// fall on 512-byte boundaries (or the numbers overflow).
std::optional<IntRange> RangeIn512ByteBlocks(const IntRange& range, int64_t blockSize);

} // namespace ScanOptions
