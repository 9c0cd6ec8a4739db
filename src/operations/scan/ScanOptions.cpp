#include "operations/scan/ScanOptions.h"

#include <algorithm>

namespace ScanOptions {

ScanModes ModeFrom(int64_t value)
{
    switch (value) {
    case ReportEmpty:
    case UseScript:
    case ClearUnreadables:
        return ScanModes(value);
    default:
        return ScanForErrors;
    }
}

int32_t EncodeStep(int64_t n, bool backwards)
{
    const int32_t step = int32_t(std::clamp<int64_t>(n, 0, INT32_MAX));
    if (!backwards)
        return step;
    return step == 0 ? kBackwardEveryBlock : -step;
}

int32_t DecodeStep(int32_t step, bool& forward)
{
    forward = step >= 0;
    if (forward)
        return step;
    return step == kBackwardEveryBlock ? 0 : -step;
}

int32_t StepBytes(int64_t stepBlocks, int64_t blockSize)
{
    if (stepBlocks <= 0 || blockSize <= 0)
        return 0;
    const int64_t maxBlocks = std::max<int64_t>(kMaxStepBytes / blockSize, 1);
    return int32_t(std::min(stepBlocks, maxBlocks) * blockSize);
}

std::optional<IntRange> RangeIn512ByteBlocks(const IntRange& range, int64_t blockSize)
{
    int64_t start = 0, length = 0;
    if (blockSize <= 0 || range.Offset() < 0 || range.Length() < 0 ||
        __builtin_mul_overflow(range.Offset(), blockSize, &start) ||
        __builtin_mul_overflow(range.Length(), blockSize, &length) || start % 512 != 0 || length % 512 != 0)
        return std::nullopt;
    return IntRange(start / 512, length / 512);
}

} // namespace ScanOptions
