#pragma once
// The icons and type texts of the file dialogs' listings, decided from a file's name and kind
// alone. Qt's own provider reads the first bytes of a file whose name says nothing of its type;
// a file on a medium that hangs would then hold the dialog, the program's windows with it. This
// one reads no file: the dialog's listing may ask it from a thread of its own.

#include <QFileIconProvider>
#include <QIcon>

class FileDialogIcons : public QFileIconProvider {
public:
    // Takes the icons from the style here, on the main thread.
    FileDialogIcons();

    using QFileIconProvider::icon;
    QIcon icon(const QFileInfo& info) const override;
    // "Folder", "Drive", "Alias" for a link that leads nowhere, else "File" after the name's
    // suffix if it has one ("dimg File").
    QString type(const QFileInfo& info) const override;

private:
    QIcon folderIcon;
    QIcon fileIcon;
    QIcon driveIcon;
};
