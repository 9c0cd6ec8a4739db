#include "framework/ui/FileDialog.h"

#include "framework/ui/OwnedDialog.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// The workers' way back to the dialog: a worker posts its answer while the dialog lives, under the
// lock its destructor takes to close the box, so it never posts to a dialog that is gone (and Qt
// drops what was posted to it when it goes).
struct FileDialog::Mailbox {
    std::mutex mutex;
    FileDialog* dialog = nullptr; // written on the main thread only

    void Post(std::function<void(FileDialog*)> deliver)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!dialog)
            return;
        FileDialog* receiver = dialog;
        QMetaObject::invokeMethod(
            receiver, [receiver, deliver = std::move(deliver)] { deliver(receiver); }, Qt::QueuedConnection);
    }
};

namespace {

using Entry = FileDialog::Entry;
constexpr int kEntryRole = Qt::UserRole; // the row's index in the entries; none on the "Reading" row

std::string Native(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

QString ErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A dialog waiting for the answer of a listing or check, and which of its questions that answers.
struct Waiter {
    std::shared_ptr<FileDialog::Mailbox> mailbox;
    int generation = 0;
    bool byAction = false; // of a check
};

// A listing or check of one path under way on a worker, and the dialogs that wait for it.
struct Question {
    std::vector<Waiter> waiters;
    std::optional<std::vector<Entry>> names; // of a listing, once its names were told
};

// The listings and checks under way, by path. One of a path asked again while it still waits (on a
// medium that hangs, a worker may wait for good) starts no other worker: the dialog that asks waits
// for the answer of the one under way. The answers are posted under the lock, so no dialog joins a
// question that has just been answered for the last time.
struct UnderWay {
    std::mutex mutex;
    std::map<std::string, Question> listings;
    std::map<std::string, Question> checks;
};

// Never destroyed: a worker that still waits as the program ends answers into it afterwards.
UnderWay& Questions()
{
    static auto* questions = new UnderWay;
    return *questions;
}

// Adds the waiter to the question of the path: true when none was under way, and the caller is to
// start its worker. A dialog waits once: its later question is the one it wants answered.
bool Join(std::map<std::string, Question>& underWay, const std::string& path, const Waiter& waiter)
{
    std::lock_guard<std::mutex> lock(Questions().mutex);
    const auto [at, fresh] = underWay.try_emplace(path);
    std::vector<Waiter>& waiters = at->second.waiters;
    const auto same = std::find_if(waiters.begin(), waiters.end(),
                                   [&waiter](const Waiter& w) { return w.mailbox == waiter.mailbox; });
    if (same != waiters.end())
        *same = waiter;
    else
        waiters.push_back(waiter);
    if (const std::optional<std::vector<Entry>>& names = at->second.names)
        waiter.mailbox->Post([generation = waiter.generation, found = *names](FileDialog* d) {
            d->ShowListingAnswer(generation, found, false, {});
        });
    return fresh;
}

// Posts the answer to every dialog waiting for the path's question; the last one ends it. The
// names of a listing told before its end are kept for a dialog that joins it later.
void Answer(std::map<std::string, Question>& underWay, const std::string& path, bool last,
            const std::function<std::function<void(FileDialog*)>(const Waiter&)>& answerFor,
            const std::optional<std::vector<Entry>>& names = std::nullopt)
{
    std::lock_guard<std::mutex> lock(Questions().mutex);
    const auto at = underWay.find(path);
    if (at == underWay.end())
        return;
    for (const Waiter& waiter : at->second.waiters)
        waiter.mailbox->Post(answerFor(waiter));
    if (last)
        underWay.erase(at);
    else
        at->second.names = names;
}

// On a worker: the folder's names as soon as they are read, then each one's kind, size and date.
// A name whose attributes hang holds up only the second answer.
void ListFolder(std::string path)
{
    const auto tell = [&path](const std::vector<Entry>& found, bool complete, const QString& error) {
        Answer(
            Questions().listings, path, complete,
            [&](const Waiter& waiter) -> std::function<void(FileDialog*)> {
                return [generation = waiter.generation, found, complete, error](FileDialog* d) {
                    d->ShowListingAnswer(generation, found, complete, error);
                };
            },
            found);
    };
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        tell({}, true, ErrorText(errno));
        return;
    }
    std::vector<Entry> found;
    while (const dirent* item = ::readdir(dir)) {
        if (item->d_name[0] == '.') // ".", ".." and hidden files
            continue;
        Entry entry;
        entry.name = QFile::decodeName(item->d_name);
        entry.kind = item->d_type == DT_DIR ? Entry::Kind::Folder
                     : item->d_type == DT_REG ? Entry::Kind::File
                                              : Entry::Kind::Unknown;
        found.push_back(entry);
    }
    tell(found, false, {});
    for (Entry& entry : found) {
        const std::string name = QFile::encodeName(entry.name).toStdString();
        struct stat st {};
        // A link shows what it leads to; one that leads nowhere shows as itself.
        if (::fstatat(::dirfd(dir), name.c_str(), &st, 0) != 0 && ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        entry.kind = S_ISDIR(st.st_mode) ? Entry::Kind::Folder : Entry::Kind::File;
        entry.stated = true;
        entry.size = st.st_size;
        entry.modified = st.st_mtim.tv_sec;
    }
    ::closedir(dir);
    tell(found, true, {});
}

// On a worker: whether the path exists, and whether it is a folder.
void CheckPath(QString path)
{
    const std::string native = Native(path);
    struct stat st {};
    const bool exists = ::stat(native.c_str(), &st) == 0;
    const bool isFolder = exists && S_ISDIR(st.st_mode);
    Answer(Questions().checks, native, true, [&](const Waiter& waiter) -> std::function<void(FileDialog*)> {
        return [generation = waiter.generation, path, exists, isFolder, byAction = waiter.byAction](FileDialog* d) {
            d->ShowCheckAnswer(generation, path, exists, isFolder, byAction);
        };
    });
}

// "Disk images (*.dimg *.img);;any (*)": the types' names and the patterns of each.
std::vector<std::pair<QString, QStringList>> ParseFilter(const QString& filter)
{
    std::vector<std::pair<QString, QStringList>> types;
    static const QRegularExpression inParentheses(QStringLiteral("\\(([^()]*)\\)\\s*$"));
    for (const QString& part : filter.split(QStringLiteral(";;"), Qt::SkipEmptyParts)) {
        const QString text = part.trimmed();
        const QRegularExpressionMatch match = inParentheses.match(text);
        const QString patterns = match.hasMatch() ? match.captured(1) : text;
        types.emplace_back(text, patterns.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts));
    }
    if (types.empty())
        types.emplace_back(QStringLiteral("All Files (*)"), QStringList{QStringLiteral("*")});
    return types;
}

// A type's patterns, made once: the list is filled again as each answer of a listing comes.
std::vector<QRegularExpression> Wildcards(const QStringList& patterns)
{
    std::vector<QRegularExpression> wildcards;
    for (const QString& pattern : patterns)
        wildcards.emplace_back(QRegularExpression::wildcardToRegularExpression(pattern),
                               QRegularExpression::CaseInsensitiveOption);
    return wildcards;
}

bool Matches(const std::vector<QRegularExpression>& wildcards, const QString& name)
{
    return std::any_of(wildcards.begin(), wildcards.end(),
                       [&name](const QRegularExpression& wildcard) { return wildcard.match(name).hasMatch(); });
}

QString TypeText(const Entry& entry)
{
    if (entry.kind == Entry::Kind::Folder)
        return QStringLiteral("Folder");
    if (entry.kind == Entry::Kind::Unknown)
        return {};
    const qsizetype dot = entry.name.lastIndexOf('.');
    return dot > 0 && dot + 1 < entry.name.size() ? entry.name.mid(dot + 1) + QStringLiteral(" File") : QStringLiteral("File");
}

bool Before(const Entry& a, const Entry& b)
{
    const bool aFolder = a.kind == Entry::Kind::Folder, bFolder = b.kind == Entry::Kind::Folder;
    if (aFolder != bFolder)
        return aFolder;
    const int order = a.name.compare(b.name, Qt::CaseInsensitive);
    return order != 0 ? order < 0 : a.name < b.name;
}

QLabel* PlainLabel(const QString& text, QWidget* buddy)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setBuddy(buddy);
    return label;
}

} // namespace

FileDialog::FileDialog(const Seams::DialogRequest& request, QWidget* parent)
    : QDialog(parent)
    , kind(request.kind)
    , mailbox(std::make_shared<Mailbox>())
    , lookIn(new QLineEdit)
    , list(new QTreeWidget)
    , name(new QLineEdit)
    , types(new QComboBox)
    , action(new QPushButton)
{
    mailbox->dialog = this;
    setWindowTitle(QString::fromStdString(request.title));
    const bool folders = kind == Seams::DialogRequest::Kind::ChooseFolder;

    lookIn->setObjectName(QStringLiteral("lookIn"));
    auto* up = new QToolButton;
    up->setObjectName(QStringLiteral("up"));
    up->setIcon(style()->standardIcon(QStyle::SP_FileDialogToParent));
    up->setToolTip(QStringLiteral("Up"));
    list->setObjectName(QStringLiteral("entries"));
    list->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Type"), QStringLiteral("Date Modified")});
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    list->header()->setStretchLastSection(false);
    list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list->header()->setSectionsClickable(false);
    // Room for the longest date of the locale, measured once instead of over every row.
    const QString longDate =
        QLocale().toString(QDateTime(QDate(2000, 12, 28), QTime(23, 59, 59)), QLocale::ShortFormat);
    list->header()->resizeSection(1, list->fontMetrics().horizontalAdvance(QStringLiteral("999.99 MiB")) + 16);
    list->header()->resizeSection(3, list->fontMetrics().horizontalAdvance(longDate) + 16);
    name->setObjectName(QStringLiteral("fileName"));
    types->setObjectName(QStringLiteral("types"));
    action->setObjectName(QStringLiteral("action"));
    action->setText(kind == Seams::DialogRequest::Kind::OpenFile   ? QStringLiteral("Open")
                    : kind == Seams::DialogRequest::Kind::SaveFile ? QStringLiteral("Save")
                                                                   : QStringLiteral("Choose"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancel"));
    // Return belongs to the line it is pressed in, never to a default button.
    action->setAutoDefault(false);
    cancel->setAutoDefault(false);

    auto* layout = new QGridLayout(this);
    layout->addWidget(PlainLabel(QStringLiteral("Look in:"), lookIn), 0, 0);
    layout->addWidget(lookIn, 0, 1);
    layout->addWidget(up, 0, 2);
    layout->addWidget(list, 1, 0, 1, 3);
    layout->addWidget(PlainLabel(folders ? QStringLiteral("Folder:") : QStringLiteral("File name:"), name), 2, 0);
    layout->addWidget(name, 2, 1);
    layout->addWidget(action, 2, 2);
    QLabel* typesLabel = PlainLabel(QStringLiteral("Files of type:"), types);
    layout->addWidget(typesLabel, 3, 0);
    layout->addWidget(types, 3, 1);
    layout->addWidget(cancel, 3, 2);
    typesLabel->setVisible(!folders);
    types->setVisible(!folders);
    resize(560, 360);

    for (const auto& [text, typePatterns] : ParseFilter(QString::fromStdString(request.filter))) {
        types->addItem(text);
        patterns.push_back(Wildcards(typePatterns));
    }
    if (kind == Seams::DialogRequest::Kind::SaveFile)
        name->setText(QString::fromStdString(request.defaultName));

    connect(lookIn, &QLineEdit::returnPressed, this, [this] { GoTo(Resolve(lookIn->text())); });
    connect(up, &QToolButton::clicked, this, &FileDialog::GoUp);
    connect(list, &QTreeWidget::itemActivated, this, &FileDialog::EntryChosen);
    connect(list, &QTreeWidget::itemSelectionChanged, this, &FileDialog::EntrySelected);
    connect(name, &QLineEdit::returnPressed, this, [this] { CheckName(false); });
    connect(name, &QLineEdit::textEdited, this, [this] { ++checking; });
    connect(types, &QComboBox::currentIndexChanged, this, &FileDialog::FillList);
    connect(action, &QPushButton::clicked, this, [this] { CheckName(true); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // Names only: the folder is asked by the worker that lists it.
    QString start = QString::fromStdString(request.initialFolder);
    if (start.isEmpty())
        start = QFile::decodeName(qgetenv("HOME"));
    GoTo(Resolve(start.isEmpty() ? QStringLiteral("/") : start));
    name->setFocus();
}

FileDialog::~FileDialog()
{
    std::lock_guard<std::mutex> lock(mailbox->mutex);
    mailbox->dialog = nullptr;
}

QString FileDialog::Resolve(const QString& typed) const
{
    if (typed.startsWith('/'))
        return QDir::cleanPath(typed);
    const QString base = folder.isEmpty() ? QDir::currentPath() : folder;
    return QDir::cleanPath(base + '/' + typed);
}

void FileDialog::GoTo(const QString& path)
{
    folder = path;
    lookIn->setText(path);
    // A name in the box is one of the folder it was typed or picked in: entering another folder
    // with it kept would choose a path in neither. Only a name to save under goes along.
    if (kind != Seams::DialogRequest::Kind::SaveFile)
        name->clear();
    entries.clear();
    complete = false;
    listingError.clear();
    ++checking; // a name checked in the folder left behind answers nothing now
    const int generation = ++listing;
    FillList();
    const std::string native = Native(path);
    if (Join(Questions().listings, native, Waiter{mailbox, generation}))
        std::thread(ListFolder, native).detach();
}

void FileDialog::GoUp()
{
    if (folder != QStringLiteral("/"))
        GoTo(QDir::cleanPath(folder + QStringLiteral("/..")));
}

void FileDialog::ShowListingAnswer(int generation, std::vector<Entry> found, bool done, const QString& error)
{
    if (generation != listing)
        return;
    std::sort(found.begin(), found.end(), Before);
    entries = std::move(found);
    complete = done;
    listingError = error;
    FillList();
}

bool FileDialog::Shown(const Entry& entry) const
{
    if (entry.kind == Entry::Kind::Folder)
        return true;
    if (kind == Seams::DialogRequest::Kind::ChooseFolder)
        return false;
    const int type = types->currentIndex();
    return type < 0 || size_t(type) >= patterns.size() || Matches(patterns[size_t(type)], entry.name);
}

void FileDialog::FillList()
{
    const QString selected = list->currentItem() ? list->currentItem()->text(0) : QString();
    // Keeping the selection over a refill is no choice of the user's: a name being checked stays.
    const QSignalBlocker quiet(list);
    list->clear();
    const QIcon folderIcon = style()->standardIcon(QStyle::SP_DirIcon);
    const QIcon fileIcon = style()->standardIcon(QStyle::SP_FileIcon);
    const QLocale locale;
    for (size_t at = 0; at < entries.size(); ++at) {
        const Entry& entry = entries[at];
        if (!Shown(entry))
            continue;
        const bool isFolder = entry.kind == Entry::Kind::Folder;
        auto* item = new QTreeWidgetItem(list);
        item->setText(0, entry.name);
        item->setIcon(0, isFolder ? folderIcon : fileIcon);
        if (entry.stated && !isFolder)
            item->setText(1, locale.formattedDataSize(entry.size));
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        item->setText(2, TypeText(entry));
        if (entry.stated)
            item->setText(3, locale.toString(QDateTime::fromSecsSinceEpoch(entry.modified), QLocale::ShortFormat));
        item->setData(0, kEntryRole, qulonglong(at));
        if (entry.name == selected)
            list->setCurrentItem(item);
    }
    if (!complete || !listingError.isEmpty()) {
        auto* status = new QTreeWidgetItem(list);
        status->setText(0, complete ? QStringLiteral("Cannot read %1: %2").arg(folder, listingError)
                                    : QStringLiteral("Reading %1...").arg(folder));
        status->setFlags(Qt::NoItemFlags);
        status->setFirstColumnSpanned(true);
    }
}

void FileDialog::EntrySelected()
{
    QTreeWidgetItem* item = list->currentItem();
    if (!item || !item->isSelected() || !item->data(0, kEntryRole).isValid())
        return;
    const Entry& entry = entries[item->data(0, kEntryRole).toULongLong()];
    // The name line follows the selection of what this dialog chooses.
    if ((entry.kind == Entry::Kind::Folder) == (kind == Seams::DialogRequest::Kind::ChooseFolder)) {
        name->setText(entry.name);
        ++checking;
    }
}

void FileDialog::EntryChosen(QTreeWidgetItem* item)
{
    if (!item || !item->data(0, kEntryRole).isValid())
        return;
    const Entry& entry = entries[item->data(0, kEntryRole).toULongLong()];
    if (entry.kind == Entry::Kind::Folder) {
        GoTo(Resolve(entry.name));
        return;
    }
    name->setText(entry.name);
    CheckName(false);
}

void FileDialog::CheckName(bool byAction)
{
    const QString typed = name->text();
    const int generation = ++checking;
    if (typed.isEmpty()) {
        if (byAction && kind == Seams::DialogRequest::Kind::ChooseFolder)
            Choose(folder);
        return;
    }
    const QString path = Resolve(typed);
    if (Join(Questions().checks, Native(path), Waiter{mailbox, generation, byAction}))
        std::thread(CheckPath, path).detach();
}

void FileDialog::ShowCheckAnswer(int generation, const QString& path, bool exists, bool isFolder, bool byAction)
{
    if (generation != checking)
        return;
    if (isFolder) {
        if (byAction && kind == Seams::DialogRequest::Kind::ChooseFolder) {
            Choose(path);
            return;
        }
        name->clear();
        GoTo(path);
        return;
    }
    const QString shown = QDir::toNativeSeparators(path);
    switch (kind) {
    case Seams::DialogRequest::Kind::SaveFile:
        if (exists) {
            OwnedDialog<QMessageBox> ask(QMessageBox::Warning, windowTitle(),
                                         QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(shown),
                                         QMessageBox::NoButton, this);
            ask->setTextFormat(Qt::PlainText);
            QPushButton* replace = ask->addButton(QStringLiteral("Replace"), QMessageBox::AcceptRole);
            QPushButton* keep = ask->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
            ask->setDefaultButton(keep);
            ask->setEscapeButton(keep);
            ask->exec();
            // Gone with this dialog's window (the program quits): nothing more is chosen.
            if (!ask.Alive() || ask->clickedButton() != replace)
                return;
        }
        Choose(path);
        return;
    case Seams::DialogRequest::Kind::OpenFile:
        if (exists)
            Choose(path);
        else
            Note(QStringLiteral("%1 does not exist.").arg(shown));
        return;
    default:
        Note(exists ? QStringLiteral("%1 is not a folder.").arg(shown) : QStringLiteral("%1 does not exist.").arg(shown));
        return;
    }
}

void FileDialog::Note(const QString& text)
{
    OwnedDialog<QMessageBox> note(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, this);
    note->setTextFormat(Qt::PlainText);
    note->exec();
}

void FileDialog::Choose(const QString& path)
{
    chosen = path;
    accept();
}
