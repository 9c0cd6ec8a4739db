#pragma once
// Mark of the elements whose direct data read takes the element's size in bytes after the offset
// (the string elements).

namespace Templates {

class DataNeedsSizeParm {
public:
    virtual ~DataNeedsSizeParm() = default;
};

} // namespace Templates
