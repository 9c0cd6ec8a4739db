#pragma once
// Where the bytes of a container lie in its parent: turns a logical byte offset of the inner
// container into a byte offset of the parent and says how many bytes are contiguous from there.

#include <cstdint>

class ContainerMapping {
public:
    virtual ~ContainerMapping() = default;

    // The parent offset of the container's byte 0.
    virtual int64_t FirstExtentOffset() const = 0;
    // Maps logical offset x and wanted length w to parent offset p, run length r (never above w
    // nor the rest of the extent) and the parent offset e at which the holding extent begins.
    // False past the end (p, r, e left alone); a negative x or w raises OutOfBoundsException.
    virtual bool GetExtent(int64_t x, int64_t w, int64_t& p, int64_t& r, int64_t& e) const = 0;
    virtual bool HasSingleExtent() const = 0;
    virtual bool IsEqualTo(const ContainerMapping& other) const = 0;
    // The container's length in bytes.
    virtual int64_t TotalLength() const = 0;
};
