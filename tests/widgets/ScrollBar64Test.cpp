/*
 * Checks a scroll bar that fits a 64-bit range into QScrollBar's int range by dividing it by a
 * power of two. Capitalised methods take and return 64-bit numbers, while Qt's lower-case ones
 * show the divided numbers. A positive maximum has to be set before any value.
 */
#include "widgets/ScrollBar64.h"

#include "core/Exceptions.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

struct DividerRow {
    int64_t minimum, maximum;
    int64_t divider;
    int32_t barMinimum, barMaximum;
};

TEST(ScrollBar64, DividerTable)
{
    // The divider doubles until the range drops below 2^30. For 3907029167, half is still
    // 1953514583, but a quarter is about 976757291.75, so the divider is 4 and the bar's maximum
    // becomes 976757292.
    const DividerRow rows[] = {
        {0, 100, 1, 0, 100},
        {0, 1073741823, 1, 0, 1073741823},        // 2^30 - 1 stays one to one
        {0, 1073741824, 2, 0, 536870912},         // 2^30 itself is scaled
        {0, 3907029167LL, 4, 0, 976757292},       // a disk of 3,907,029,168 blocks
        {0, 5000000000LL, 8, 0, 625000000},
        {0, INT64_MAX, 1LL << 33, 0, 1073741824}, // the widest range
        {4000000000LL, 5000000000LL, 1, int32_t(4000000000LL), int32_t(5000000000LL)},
        {1000, 1073742824LL, 2, 500, 536871412},  // the range counts, not the maximum
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.maximum);
        ScrollBar64 bar(Qt::Vertical);
        bar.SetMinimum(row.minimum);
        bar.SetMaximum(row.maximum);
        EXPECT_EQ(bar.Divider(), row.divider);
        EXPECT_EQ(bar.Minimum(), row.minimum);
        EXPECT_EQ(bar.Maximum(), row.maximum);
        if (row.barMinimum <= row.barMaximum) {
            EXPECT_EQ(bar.minimum(), row.barMinimum);
            EXPECT_EQ(bar.maximum(), row.barMaximum);
        }
    }
}

TEST(ScrollBar64, ValuesAreMultiplesOfTheDivider)
{
    ScrollBar64 bar(Qt::Vertical);
    bar.SetMinimum(0);
    bar.SetMaximum(3907029167LL);
    ASSERT_EQ(bar.Divider(), 4);
    bar.SetValue(13);
    // 13 / 4 is cut to 3, which reads back as 3 * 4 = 12.
    EXPECT_EQ(bar.Value(), 12);
    // The top of a scaled range may read back past the maximum; users clamp.
    bar.SetValue(3907029167LL);
    // A value is rounded down but the maximum was rounded up, so the bar stops one short of its
    // end; its real end reads back as 976757292 * 4.
    EXPECT_EQ(bar.value(), 976757291);
    bar.setValue(bar.maximum());
    EXPECT_EQ(bar.Value(), 3907029168LL);
    // A line step moves the 64-bit value by the divider.
    bar.setValue(10);
    bar.triggerAction(QAbstractSlider::SliderSingleStepAdd);
    // One step takes the bar from 10 to 11, and 11 * 4 is 44.
    EXPECT_EQ(bar.Value(), 44);
}

TEST(ScrollBar64, NonPositiveMaximumLeavesTheBarBeneath)
{
    ScrollBar64 bar(Qt::Horizontal);
    bar.setRange(3, 77);
    bar.SetMinimum(10); // maximum still 0
    EXPECT_EQ(bar.Divider(), 1);
    EXPECT_EQ(bar.minimum(), 3);
    EXPECT_EQ(bar.maximum(), 77);
    bar.SetMaximum(-5);
    EXPECT_EQ(bar.minimum(), 3);
    EXPECT_EQ(bar.maximum(), 77);
    bar.SetMaximum(0);
    EXPECT_EQ(bar.maximum(), 77);
}

TEST(ScrollBar64, ValueBeforeRangeIsRefused)
{
    ScrollBar64 bar(Qt::Vertical);
    EXPECT_EQ(bar.Value(), 0);
    EXPECT_THROW(bar.SetValue(5), Exceptions::AssertException);
    EXPECT_EQ(bar.Value(), 0);
}

TEST(ScrollBar64, ValueChangesReachTheHost)
{
    ScrollBar64 bar(Qt::Vertical);
    bar.SetMinimum(0);
    bar.SetMaximum(100);
    QSignalSpy spy(&bar, &QScrollBar::valueChanged);
    bar.SetValue(40);
    bar.SetValue(40);
    bar.SetValue(41);
    // Setting 40 a second time changes nothing and sends no signal.
    EXPECT_EQ(spy.count(), 2);
}

} // namespace
