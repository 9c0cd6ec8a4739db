/*
 * Serves icons and type texts from three icons fetched at construction, testing for a root first
 * because a root is also a folder.
 */
#include "framework/ui/FileDialogIcons.h"

#include <QDir>
#include <QFileInfo>

namespace {

bool IsRoot(const QFileInfo& info)
{
    return info.isDir() && QDir(info.absoluteFilePath()).isRoot();
}

} // namespace

FileDialogIcons::FileDialogIcons()
    : folderIcon(QFileIconProvider::icon(Folder))
    , fileIcon(QFileIconProvider::icon(File))
    , driveIcon(QFileIconProvider::icon(Drive))
{
}

QIcon FileDialogIcons::icon(const QFileInfo& info) const
{
    if (IsRoot(info))
        return driveIcon;
    return info.isDir() ? folderIcon : fileIcon;
}

QString FileDialogIcons::type(const QFileInfo& info) const
{
    if (IsRoot(info))
        return QStringLiteral("Drive");
    if (info.isDir())
        return QStringLiteral("Folder");
    // exists() follows the link, so this is a link whose target is missing.
    if (info.isSymLink() && !info.exists())
        return QStringLiteral("Alias");
    // Only the part after the last dot counts: "a.tar.gz" gives "gz File".
    const QString suffix = info.suffix();
    return suffix.isEmpty() ? QStringLiteral("File") : suffix + QStringLiteral(" File");
}
