/*
 * Works out a string's size from the block itself when no count was declared. The result covers
 * the whole field, including the terminator or length prefix, so that the next element starts
 * right after it.
 */
#include "templates/elements/StringSizeProvider.h"

#include "framework/RuntimeException.h"
#include "model/DataCache.h"
#include "templates/elements/DataView.h"
#include "templates/elements/TemplateConstants.h"

#include <algorithm>
#include <cstring>

namespace Templates {

StringSizeProvider::StringSizeProvider(Kind kind, int32_t endianness) : kind_(kind), endianness_(endianness) {}

IntValProviderPtr StringSizeProvider::CountOrDefault(IntValProviderPtr count, Kind kind, int32_t endianness)
{
    return count ? count : std::make_shared<StringSizeProvider>(kind, endianness);
}

int64_t StringSizeProvider::IntVal(const DataView* view)
{
    if (!view || !view->DataDirect())
        return UndefinedValue;
    DataAccessor access = view->Data(endianness_);
    const DataCache& data = *access.Data();
    try {
        size_t ofs = view->ElemReadOffset();
        switch (kind_) {
        case Kind::CString: {
            // Taking the smaller value keeps the unsigned subtraction from wrapping: offset 600 in
            // a block of 512 bytes leaves 0.
            size_t rest = data.Size() - std::min(ofs, data.Size());
            const uint8_t* start = data.Ptr(ofs, rest);
            const void* zero = std::memchr(start, 0, rest);
            // Without a terminator the string ends with the block, not one byte past it.
            return zero ? static_cast<const uint8_t*>(zero) - start + 1 : int64_t(rest);
        }
        case Kind::PString:
            // Widened before the addition, so a length byte of 255 gives 256 and not 0.
            return int64_t(data.UInt8(ofs)) + 1;
        case Kind::P2String:
            return int64_t(data.UInt16(ofs)) + 2;
        }
    } catch (const OutOfBoundsException&) {
    }
    // Reached when a read raised OutOfBoundsException, which turns into an invalid size here.
    return -1;
}

} // namespace Templates
