#pragma once
// The program's dialog for choosing a file to open, a name to save under, or a folder. It never
// asks the file system on the main thread: listing a folder and checking a typed or chosen path
// are made by worker threads that post their answers back, so a file or folder on a medium that
// hangs leaves the dialog (and every other window) answering. A path asked about again while its
// worker still waits gets no other worker: every dialog that asks takes that worker's answer. The
// list says "Reading <folder>..." while a folder is read; an answer that comes after the user moved
// on is dropped.

#include "framework/Seams.h"

#include <QDialog>
#include <QRegularExpression>

#include <memory>
#include <vector>

class QComboBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class FileDialog : public QDialog {
public:
    // Shows the request's folder (the home folder when it names none); Save starts with its default
    // name. Its filter is in Qt's syntax ("Disk images (*.dimg *.img);;any (*)").
    explicit FileDialog(const Seams::DialogRequest& request, QWidget* parent = nullptr);
    ~FileDialog() override;

    // The chosen file or folder once the dialog was accepted, else empty.
    QString SelectedPath() const { return chosen; }
    // The folder the dialog shows.
    QString Folder() const { return folder; }

    // What a worker learnt of one entry of a folder.
    struct Entry {
        enum class Kind { Unknown, File, Folder };
        QString name;
        Kind kind = Kind::Unknown;
        bool stated = false; // size and modified are known
        qint64 size = 0;
        qint64 modified = 0; // seconds since 1970
    };
    struct Mailbox;
    // The workers' answers, delivered on the main thread; one for a listing or check the user has
    // left behind is dropped.
    void ShowListingAnswer(int generation, std::vector<Entry> found, bool complete, const QString& error);
    void ShowCheckAnswer(int generation, const QString& path, bool exists, bool isFolder, bool byAction);

private:
    void GoTo(const QString& path);
    void GoUp();
    void FillList();
    void EntryChosen(QTreeWidgetItem* item);
    void EntrySelected();
    // The name typed (or chosen), checked on a worker: Return goes into a folder, the action
    // button takes a folder only when folders are chosen.
    void CheckName(bool byAction);
    void Note(const QString& text);
    void Choose(const QString& path);
    QString Resolve(const QString& typed) const;
    bool Shown(const Entry& entry) const;

    Seams::DialogRequest::Kind kind;
    std::shared_ptr<Mailbox> mailbox; // the workers' way back, closed when the dialog goes
    QString folder;
    QString chosen;
    std::vector<Entry> entries;
    bool complete = true;
    QString listingError;
    int listing = 0;  // the generation of the listing wanted; older answers are dropped
    int checking = 0; // the same for the check of a name
    std::vector<std::vector<QRegularExpression>> patterns; // per type of the filter

    QLineEdit* lookIn;
    QTreeWidget* list;
    QLineEdit* name;
    QComboBox* types;
    QPushButton* action;
};
