#pragma once
// A scroll bar over 64-bit positions. The 32-bit bar beneath works one to one while the range stays
// below 2^30; a larger range is scaled down by the smallest power of two that brings it below, so
// positions are then only as fine as that divider. Line and page steps stay the bar's own and count
// in steps of the bar beneath.

#include <QScrollBar>

#include <cstdint>

class ScrollBar64 : public QScrollBar {
    Q_OBJECT
public:
    explicit ScrollBar64(Qt::Orientation orientation, QWidget* parent = nullptr);
    explicit ScrollBar64(QWidget* parent = nullptr);

    // The bar's own value times the divider; 0 before the range has been set.
    int64_t Value() const;
    // Setting a value before the range is a fault of the caller: it is refused.
    void SetValue(int64_t value);

    int64_t Minimum() const { return mMinimum; }
    int64_t Maximum() const { return mMaximum; }
    // Set the minimum first and the maximum second: each assignment recomputes the divider, and
    // the bar beneath takes a new range only while the maximum is positive.
    void SetMinimum(int64_t minimum);
    void SetMaximum(int64_t maximum);

    // 0 until a range has been set, then a power of two.
    int64_t Divider() const { return mDivider; }

private:
    void updateDivider();

    int64_t mMinimum = 0;
    int64_t mMaximum = 0;
    int64_t mDivider = 0;
};
