/*
 * Edits a platform data object in place. Without a reference the edits are ignored, so Create and
 * the constructor given no data both attach an empty buffer through MakeEmpty, ready for
 * appending.
 */
#include "platform/CFMutableData.h"

#include "platform/PlatformSymbols.h"

namespace CoreFoundation {

CFMutableData::CFMutableData(const CFData* data)
{
    if (!data) {
        MakeEmpty();
        return;
    }
    // Capacity 0 sets no limit, so the copy can grow past the original's length.
    Constructor(CF_BY_NAME(CFDataCreateMutableCopy)(nullptr, 0, data->Reference()), true);
}

std::shared_ptr<CFMutableData> CFMutableData::Create()
{
    auto data = std::make_shared<CFMutableData>();
    data->MakeEmpty();
    return data;
}

void CFMutableData::MakeEmpty()
{
    Constructor(CF_BY_NAME(CFDataCreateMutable)(nullptr, 0), true);
}

void CFMutableData::Append(const uint8_t* bytes, int32_t length)
{
    if (IsNULL() || !bytes)
        return;
    CF_BY_NAME(CFDataAppendBytes)(Reference(), bytes, length);
}

void CFMutableData::Append(const std::string& text)
{
    if (IsNULL() || text.empty())
        return;
    // The length comes from size(), so zero bytes inside the text are appended too.
    CF_BY_NAME(CFDataAppendBytes)(Reference(), reinterpret_cast<const uint8_t*>(text.data()),
                                  PlatformCF::CFIndex(text.size()));
}

void CFMutableData::Delete(int32_t start, int32_t length)
{
    if (IsNULL())
        return;
    CF_BY_NAME(CFDataDeleteBytes)(Reference(), start, length);
}

void CFMutableData::Replace(int32_t start, int32_t length, const uint8_t* bytes, int32_t newLength)
{
    if (IsNULL())
        return;
    if (!bytes) {
        Delete(start, length);
        return;
    }
    // The two lengths may differ: replacing 2 of 10 bytes with 5 leaves 13.
    CF_BY_NAME(CFDataReplaceBytes)(Reference(), start, length, bytes, newLength);
}

} // namespace CoreFoundation
