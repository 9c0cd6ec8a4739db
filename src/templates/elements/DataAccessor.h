#pragma once
// A scoped guard that sets the byte order of a block buffer for the reads of one element and gives
// the previous order back when it ends. Guards on one buffer nest when they end in the reverse
// order of their making; an outer guard used or ended while a younger one with another byte order
// lives raises "data changed its endianness".

#include <cstdint>

class DataCache;

namespace Templates {

class DataAccessor {
public:
    // Negative codes read little-endian, positive big-endian, 0 keeps the buffer's order. A guard
    // without a buffer does nothing.
    DataAccessor(DataCache* data, int32_t endianness);
    ~DataAccessor() noexcept(false);
    DataAccessor(const DataAccessor&) = delete;
    DataAccessor& operator=(const DataAccessor&) = delete;

    // The guarded buffer, none for a guard without one.
    DataCache* Data() const;
    explicit operator bool() const { return data_ != nullptr; }

private:
    DataCache* data_ = nullptr;
    bool le_ = true;
    bool prevLE_ = true;
};

} // namespace Templates
