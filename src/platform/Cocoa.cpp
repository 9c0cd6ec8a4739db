#include "platform/Cocoa.h"

#include "platform/PlatformCF.h"

#include <QUrl>

namespace Cocoa {

std::optional<std::filesystem::path> GetFolderItemFromPOSIXPath(const std::string& path)
{
    PlatformCF::CFTypeRef text = PlatformCF::CFStringCreateWithText(path);
    // The directory flag is set for every path, a file's included, as the design does.
    PlatformCF::CFTypeRef url = PlatformCF::CFURLCreateWithFileSystemPath(nullptr, text, 0, true);
    PlatformCF::CFRelease(text);
    if (!url)
        return std::nullopt;
    std::string urlText = PlatformCF::CFStringGetText(PlatformCF::CFURLGetString(url));
    PlatformCF::CFRelease(url);
    QUrl parsed(QString::fromStdString(urlText));
    if (!parsed.isLocalFile())
        return std::nullopt;
    std::string local = parsed.toLocalFile().toStdString();
    while (local.size() > 1 && local.back() == '/')
        local.pop_back();
    return std::filesystem::path(local);
}

} // namespace Cocoa
