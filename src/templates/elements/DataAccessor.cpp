#include "templates/elements/DataAccessor.h"

#include "core/Exceptions.h"
#include "model/DataCache.h"

#include <exception>

namespace Templates {

DataAccessor::DataAccessor(DataCache* data, int32_t endianness) : data_(data)
{
    if (!data_)
        return;
    prevLE_ = data_->LittleEndian();
    le_ = endianness != 0 ? endianness < 0 : prevLE_;
    data_->SetLittleEndian(le_);
}

DataAccessor::~DataAccessor() noexcept(false)
{
    if (!data_)
        return;
    bool intact = data_->LittleEndian() == le_;
    data_->SetLittleEndian(prevLE_);
    // While an exception unwinds, a second one would end the program; the order is put back all
    // the same.
    if (std::uncaught_exceptions() == 0)
        Exceptions::Assert(intact, "data changed its endianness");
}

DataCache* DataAccessor::Data() const
{
    if (data_)
        Exceptions::Assert(data_->LittleEndian() == le_, "data changed its endianness");
    return data_;
}

} // namespace Templates
