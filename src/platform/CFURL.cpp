/*
 * Makes platform URLs from texts or file paths and reads their parts back. Results of the
 * platform's Create and Copy functions arrive with a retain and are adopted as owned; those of its
 * Get functions are borrowed and retained by the wrapper. StringValue goes through AbsoluteURL,
 * and Item parses what StringValue returns.
 */
#include "platform/CFURL.h"

#include "platform/CFString.h"
#include "platform/PlatformSymbols.h"

#include "framework/RuntimeException.h"
#include "framework/Thread.h"

#include <QUrl>

#include <vector>

namespace CoreFoundation {

CFURL::CFURL(const std::string& text)
    : CFURL(nullptr, text)
{
}

CFURL::CFURL(const std::optional<std::filesystem::path>& item)
{
    if (!item || item->empty())
        return;
    // Full encoding leaves only ASCII in the text: the path /tmp/a b ends in /tmp/a%20b.
    std::string text = QUrl::fromLocalFile(QString::fromStdString(item->string())).toString(QUrl::FullyEncoded).toStdString();
    Constructor(CF_BY_NAME(CFURLCreateWithString)(nullptr, CFString(text).Reference(), nullptr), true);
}

CFURL::CFURL(const std::shared_ptr<CFURL>& base, const std::string& text)
{
    auto create = CF_BY_NAME(CFURLCreateWithString);
    CFString str(text);
    // For a rejected text the platform returns null, which Constructor accepts because VerifyType
    // skips null references.
    Constructor(create(nullptr, str.Reference(), base ? base->Reference() : nullptr), true);
}

std::string CFURL::Scheme() const
{
    return IsNULL() ? std::string() : TakeText(CF_BY_NAME(CFURLCopyScheme)(Reference()));
}

std::string CFURL::NetLocation() const
{
    return IsNULL() ? std::string() : TakeText(CF_BY_NAME(CFURLCopyNetLocation)(Reference()));
}

std::shared_ptr<CFURL> CFURL::AbsoluteURL() const
{
    if (IsNULL())
        return nullptr;
    PlatformCF::CFTypeRef url = CF_BY_NAME(CFURLCopyAbsoluteURL)(Reference());
    return url ? std::make_shared<CFURL>(url, true) : nullptr;
}

bool CFURL::IsDecomposable() const
{
    return !IsNULL() && CF_BY_NAME(CFURLCanBeDecomposed)(Reference());
}

std::string CFURL::Path(bool resolveAgainstBase) const
{
    if (IsNULL())
        return {};
    // A false result does not tell a short buffer from a URL without a path, so the latter runs
    // through all seven sizes, 1024 to 65536, before the empty text is returned.
    for (size_t size = 1024; size <= 65536; size *= 2) {
        std::vector<uint8_t> buffer(size, 0);
        if (CF_BY_NAME(CFURLGetFileSystemRepresentation)(Reference(), resolveAgainstBase, buffer.data(),
                                                         PlatformCF::CFIndex(size)))
            return std::string(reinterpret_cast<const char*>(buffer.data()));
        Thread::YieldNow();
    }
    return {};
}

std::shared_ptr<CFURL> CFURL::BaseURL() const
{
    if (IsNULL())
        return nullptr;
    PlatformCF::CFTypeRef base = CF_BY_NAME(CFURLGetBaseURL)(Reference());
    return base ? std::make_shared<CFURL>(base, false) : nullptr;
}

std::optional<std::filesystem::path> CFURL::Item() const
{
    // Checked first because StringValue raises for an empty wrapper, while this method answers
    // with no item.
    if (IsNULL())
        return std::nullopt;
    QUrl url(QString::fromStdString(StringValue()));
    if (!url.isLocalFile())
        return std::nullopt;
    return std::filesystem::path(url.toLocalFile().toStdString());
}

std::string CFURL::RelativeURL() const
{
    if (IsNULL())
        return {};
    return CFString(CF_BY_NAME(CFURLGetString)(Reference()), false).StringValue();
}

std::string CFURL::StringValue() const
{
    auto absolute = AbsoluteURL();
    if (!absolute)
        throw NilObjectException();
    // The absolute URL has no base left to resolve against, so its own string is already the
    // complete one.
    return absolute->RelativeURL();
}

CFTypeID CFURL::ClassID()
{
    static const CFTypeID id(PlatformCF::CFURLGetTypeID());
    return id;
}

} // namespace CoreFoundation
