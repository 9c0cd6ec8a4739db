/*
 * Fits a 64-bit range into the int positions of a QScrollBar by dividing by a power of two.
 * Changing either limit recomputes the divider, which scales values both ways, so the range has to
 * be set before a value.
 */
#include "widgets/ScrollBar64.h"

#include "core/Exceptions.h"
#include "framework/Thread.h"

namespace {

constexpr double kBarRange = 1073741824.0; // 2^30

} // namespace

ScrollBar64::ScrollBar64(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent)
{
}

ScrollBar64::ScrollBar64(QWidget* parent)
    : QScrollBar(parent)
{
}

int64_t ScrollBar64::Value() const
{
    return int64_t(value()) * mDivider;
}

void ScrollBar64::SetValue(int64_t value)
{
    Exceptions::Assert(mDivider > 0, "ScrollBar64 value set before its range");
    if (mDivider <= 0)
        return;
    // Division drops the remainder: with a divider of 8, 1003 becomes position 125, which Value
    // reads back as 1000.
    setValue(int32_t(value / mDivider));
}

void ScrollBar64::SetMinimum(int64_t minimum)
{
    mMinimum = minimum;
    updateDivider();
}

void ScrollBar64::SetMaximum(int64_t maximum)
{
    mMaximum = maximum;
    updateDivider();
}

void ScrollBar64::updateDivider()
{
    // Wraps like the 64-bit arithmetic it stands for instead of overflowing.
    int64_t range = int64_t(uint64_t(mMaximum) - uint64_t(mMinimum));
    // A range of 2^32 is halved three times, to 2^29, which gives a divider of 8.
    mDivider = 1;
    while (double(range) >= kBarRange) {
        mDivider *= 2;
        range /= 2;
        Thread::YieldNow();
    }
    if (mMaximum <= 0)
        return;
    // Rounded up so that the last position can always be reached.
    int64_t top = int64_t((uint64_t(mMaximum) + uint64_t(mDivider) - 1) / uint64_t(mDivider));
    setMinimum(int32_t(mMinimum / mDivider));
    setMaximum(int32_t(top));
}
