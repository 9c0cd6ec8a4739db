/*
 * Asks for a block range, a step, a log folder and a scan mode in a modal dialog and hands them
 * back when the user confirms. Enter builds the window, lets fill load the preferences, runs the
 * dialog, then reads the widgets and stores the choices. Paths are looked up by whenKnown on
 * threads and the answers return through the event loop, so they can come in a different order or
 * after the user has acted; a few flags settle which folder wins. checkValues ties the step field
 * to the selected mode and runs after clicks, text changes and range updates.
 */
#include "operations/window/ScanBlocksWin.h"

#include "app/App.h"
#include "core/Globals.h"
#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "model/Container.h"
#include "model/GlobalsDisks.h"
#include "operations/window/SubRangeCtrl.h"
#include "platform/SmartPreferences.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPointer>
#include <QRadioButton>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <sys/stat.h>
#include <vector>

namespace {

ScanBlocksWin*& Shown()
{
    static ScanBlocksWin* shown = nullptr;
    return shown;
}

// The rows of the mode radios lie this far apart; hiding the fourth takes one row out.
constexpr int kModeRow = 24;

// The number the text begins with (after blanks, with an optional "-"), 0 when it begins with
// none; saturated at the ends of 64 bits.
int64_t LeadingNumber(const std::string& text)
{
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos)
        return 0;
    const bool negative = text[i] == '-';
    if (negative || text[i] == '+')
        ++i;
    // Only the leading digits count: "100 blocks" gives 100, and "every block" gives 0.
    int64_t value = 0;
    // The limit leaves room for times ten plus nine, so the multiplication cannot overflow; once
    // the value is INT64_MAX, further digits keep it there.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value > (INT64_MAX - 9) / 10 ? INT64_MAX : value * 10 + (text[i] - '0');
    // The value is at most INT64_MAX, so its negative fits as well.
    return negative ? -value : value;
}

// A path from the preferences; none when the text is empty.
std::optional<std::filesystem::path> StoredPath(const char* key)
{
    const std::string text = App::Prefs().TextValue(key, "");
    if (text.empty())
        return std::nullopt;
    return std::filesystem::path(text);
}

QString NameOf(const std::filesystem::path& path)
{
    // A path that ends in a slash has an empty file name, so "/data/logs/" takes "logs" from its
    // parent; the root "/" has no name at all and is shown as it is.
    std::filesystem::path name = path.filename();
    if (name.empty())
        name = path.parent_path().filename();
    return QString::fromStdString(name.empty() ? path.string() : name.string());
}

// The path the user picks in the kind of dialog, or none.
std::optional<std::filesystem::path> Ask(Seams::DialogRequest::Kind kind, const char* title, const char* filter,
                                         QWidget* parent)
{
    Seams::DialogRequest request;
    request.kind = kind;
    request.title = title;
    request.filter = filter;
    request.parent = parent;
    const Seams::DialogAnswer answer = Seams::AskUser(request);
    // An Action answer without a path counts as no choice, so the callers keep what they had.
    if (answer.button != Seams::DialogAnswer::Button::Action || answer.path.empty())
        return std::nullopt;
    return std::filesystem::path(answer.path);
}

// Selects the option's radio for the value, else the other one.
void SelectFor(int64_t value, const std::vector<ScanBlocksWin::Option>& options, QRadioButton* otherwise)
{
    // The fallback matters for a stored number that matches no option: a radio is still selected.
    for (const ScanBlocksWin::Option& option : options)
        if (option.value == value) {
            option.radio->setChecked(true);
            return;
        }
    otherwise->setChecked(true);
}

// The value of the first selected option, else the other value.
int32_t ValueOf(const std::vector<ScanBlocksWin::Option>& options, int32_t otherwise)
{
    // The reverse of SelectFor: a selected radio that is not among the options, such as the one
    // for unique logs, is reported as the other value.
    for (const ScanBlocksWin::Option& option : options)
        if (option.radio->isChecked())
            return option.value;
    return otherwise;
}

} // namespace

ScanBlocksWin::ScanBlocksWin()
{
    setWindowTitle("Specify Scan Range and Options");
    setFixedSize(401, 514);

    GroupBox1 = new QGroupBox("Target", this);
    GroupBox1->setGeometry(10, 8, 381, 150);
    targetTxt = new QLabel(GroupBox1);
    targetTxt->setGeometry(10, 20, 361, 20);
    QFont underlined = targetTxt->font();
    underlined.setUnderline(true);
    targetTxt->setFont(underlined);
    SubRangeCtrl1 = new SubRangeCtrl(GroupBox1);
    SubRangeCtrl1->move(10, 44);
    stepBytesLbl = new QLabel("Block Steps:", GroupBox1);
    stepBytesLbl->setGeometry(10, 114, 100, 22);
    stepBytesLbl->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    stepEdit = new QLineEdit("every block", GroupBox1);
    stepEdit->setGeometry(116, 114, 110, 22);
    stepEdit->setToolTip("Specifies the step block count for scanning. Example: 100 means that only every 100th "
                         "block is checked");
    stepBytesTxt = new QLabel("Bytes: ", GroupBox1);
    stepBytesTxt->setGeometry(234, 116, 137, 18);
    QFont small = stepBytesTxt->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    stepBytesTxt->setFont(small);
    stepBytesTxt->hide();

    GroupBox2 = new QGroupBox("Logging", this);
    GroupBox2->setGeometry(10, 166, 381, 130);
    auto* folderLabel = new QLabel("Output Folder:", GroupBox2);
    folderLabel->setGeometry(10, 24, 95, 20);
    logFolderInfo = new QLabel("Untitled", GroupBox2);
    logFolderInfo->setGeometry(108, 24, 178, 20);
    logChooseBut = new QPushButton("Choose", GroupBox2);
    logChooseBut->setGeometry(293, 22, 78, 22);
    radioLogAppend = new QRadioButton("Append to existing log file", GroupBox2);
    radioLogAppend->setGeometry(10, 52, 300, 20);
    radioLogReplace = new QRadioButton("Replace existing log file", GroupBox2);
    radioLogReplace->setGeometry(10, 76, 300, 20);
    radioLogUnique = new QRadioButton("Write unique log files", GroupBox2);
    radioLogUnique->setGeometry(10, 100, 300, 20);

    OpModeBox = new QGroupBox("Operation Mode", this);
    OpModeBox->setGeometry(10, 304, 381, 164);
    radioModeScanForErrors = new QRadioButton("Just scan for errors", OpModeBox);
    radioModeScanForErrors->setGeometry(10, 24, 300, 20);
    radioModeReportEmpty = new QRadioButton("Report empty ranges", OpModeBox);
    radioModeReportEmpty->setGeometry(10, 24 + kModeRow, 300, 20);
    radioModeUseScript = new QRadioButton("Use script:", OpModeBox);
    radioModeUseScript->setGeometry(10, 24 + 2 * kModeRow, 96, 20);
    scriptFileInfo = new QLabel("Untitled", OpModeBox);
    scriptFileInfo->setGeometry(108, 24 + 2 * kModeRow, 178, 20);
    scriptChooseBut = new QPushButton("Choose", OpModeBox);
    scriptChooseBut->setGeometry(293, 22 + 2 * kModeRow, 78, 22);
    radioModeClearUnreadables = new QRadioButton("Clear \"unreadable\" sectors", OpModeBox);
    radioModeClearUnreadables->setGeometry(10, 24 + 3 * kModeRow, 300, 20);
    reverseChk = new QCheckBox("Scan backwards", OpModeBox);
    reverseChk->setGeometry(10, 132, 300, 20);

    cancelBut = new QPushButton("&Cancel", this);
    cancelBut->setGeometry(211, 480, 80, 22);
    okBut = new QPushButton("&OK", this);
    okBut->setGeometry(303, 480, 80, 22);
    okBut->setDefault(true);
    okBut->setEnabled(false);

    // A group per box: selecting one radio clears the others of its box, and none is selected at first.
    auto* logGroup = new QButtonGroup(this);
    for (QRadioButton* radio : {radioLogAppend, radioLogReplace, radioLogUnique})
        logGroup->addButton(radio);
    auto* modeGroup = new QButtonGroup(this);
    for (QRadioButton* radio :
         {radioModeScanForErrors, radioModeReportEmpty, radioModeUseScript, radioModeClearUnreadables})
        modeGroup->addButton(radio);

    // The range control may have a new block size, on which the shown step size depends, so the
    // step is worked out again.
    connect(SubRangeCtrl1, &SubRangeCtrl::UpdateControls, this, [this](bool acceptable) {
        okBut->setEnabled(acceptable);
        checkValues();
    });
    connect(stepEdit, &QLineEdit::textChanged, this, [this] { checkValues(); });
    // Handlers answer the user's clicks; values restored from the preferences run none.
    for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{
             radioLogAppend, radioLogReplace, radioLogUnique, radioModeScanForErrors, radioModeReportEmpty,
             radioModeClearUnreadables, reverseChk})
        connect(button, &QAbstractButton::clicked, this, [this] { checkValues(); });
    // Clicking the Choose button from code runs chooseScript before the next line. This branch
    // must return, since without a held script there is no path to look up below.
    connect(radioModeUseScript, &QAbstractButton::clicked, this, [this] {
        if (!mScriptFile) {
            scriptChooseBut->click();
            checkValues();
            return;
        }
        checkValues();
        // A held script that is no longer a file is chosen anew.
        whenKnown(*mScriptFile, [this, held = *mScriptFile](Kind kind) {
            // The answer comes later: by then the user may have chosen another script or another
            // mode, and then the chooser must not open.
            if (kind != Kind::File && mScriptFile == held && radioModeUseScript->isChecked()) {
                scriptChooseBut->click();
                checkValues();
            }
        });
    });
    connect(scriptChooseBut, &QPushButton::clicked, this, [this] { chooseScript(); });
    connect(logChooseBut, &QPushButton::clicked, this, [this] { chooseLogFolder(); });
    connect(okBut, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancelBut, &QPushButton::clicked, this, [this] {
        cancelled = true;
        reject();
    });

    // This text has no leading number and so reads as 0; checkValues puts it back when the step is
    // below 1.
    mInitalStepText = stepEdit->text();
    // Push buttons are at least 20 pixels high (AdjustControls): ours are laid out so.
}

ScanBlocksWin* ScanBlocksWin::Current()
{
    return Shown();
}

// Defined here because the header only declares Thread, and destroying mChecks needs the complete
// type.
ScanBlocksWin::~ScanBlocksWin() = default;

bool ScanBlocksWin::Checking() const
{
    return mUnanswered > 0;
}

void ScanBlocksWin::whenKnown(const std::filesystem::path& path, std::function<void(Kind)> answered)
{
    // The finder just returns the known path, so both forms share one checking routine; the answer
    // drops the path, which the caller already has.
    whenKnown([path] { return path; },
              [answered = std::move(answered)](Kind kind, const std::filesystem::path&) { answered(kind); });
}

void ScanBlocksWin::whenKnown(std::function<std::filesystem::path()> where,
                              std::function<void(Kind, const std::filesystem::path&)> answered)
{
    // The thread refers to the dialog through this pointer, which turns null once the dialog is
    // destroyed.
    QPointer<ScanBlocksWin> self(this);
    auto check = std::make_unique<Thread>([self, where = std::move(where), answered = std::move(answered)] {
        struct stat st {};
        bool found = false;
        std::filesystem::path path;
        {
            // Given up when the dialog goes (its threads are ended then).
            BlockingCall::Scope offMainThread([self] { return self.isNull(); });
            // Finding the path belongs inside the scope too, because where may itself have to ask
            // the medium.
            path = where();
            // A failed stat counts as not there, whether the path is missing or cannot be reached.
            found = BlockingCall::Stat(path.string(), st) == 0;
        }
        // What exists and is no directory is reported as File, devices and pipes included.
        const Kind kind = !found ? Kind::None : S_ISDIR(st.st_mode) ? Kind::Folder : Kind::File;
        // On the main context: an answer may open a dialog.
        if (self)
            QTimer::singleShot(0, self.data(), [self, answered, kind, path] {
                // Lowered before the answer runs, since an answer may open a dialog and stay in it
                // for long. The dialog is the timer's context object, so Qt drops the call if the
                // dialog is gone by then.
                --self->mUnanswered;
                answered(kind, path);
            });
    });
    // Finished threads are cleared away here, at the next check; the others must stay, because
    // mChecks owns them while they run.
    mChecks.erase(std::remove_if(mChecks.begin(), mChecks.end(), [](const auto& done) { return !done->IsRunning(); }),
                  mChecks.end());
    // Counted before the thread starts, so that Checking covers it from the outset.
    ++mUnanswered;
    check->Run();
    mChecks.push_back(std::move(check));
}

void ScanBlocksWin::setScriptFile(const std::optional<std::filesystem::path>& file)
{
    mScriptFile = file;
    scriptFileInfo->setText(file ? NameOf(*file) : QString());
}

void ScanBlocksWin::chooseScript()
{
    // Cancelling leaves the held script and its label untouched.
    if (std::optional<std::filesystem::path> file =
            Ask(Seams::DialogRequest::Kind::OpenFile, "Choose a Scan Script", "Scan scripts (*.vxs)", this))
        setScriptFile(file);
}

void ScanBlocksWin::chooseLogFolder()
{
    if (std::optional<std::filesystem::path> folder =
            Ask(Seams::DialogRequest::Kind::ChooseFolder, "Choose the Log Folder", "", this)) {
        // Set only for a folder picked by hand, so that a later answer about the stored folder or
        // the Desktop does not replace it.
        mLogFolderChosen = true;
        setLogFolder(*folder);
    }
}

void ScanBlocksWin::setLogFolder(const std::filesystem::path& folder)
{
    mLogFolder = folder;
    logFolderInfo->setText(NameOf(mLogFolder));
}

std::vector<ScanBlocksWin::Option> ScanBlocksWin::modeOptions() const
{
    // Both fill and Enter go through these pairs, so a mode is restored to the same radio it was
    // stored from.
    return {{ScanOptions::UseScript, radioModeUseScript},
            {ScanOptions::ClearUnreadables, radioModeClearUnreadables},
            {ScanOptions::ReportEmpty, radioModeReportEmpty}};
}

std::vector<ScanBlocksWin::Option> ScanBlocksWin::logOptions() const
{
    return {{ScanOptions::LogAppend, radioLogAppend}, {ScanOptions::LogReplace, radioLogReplace}};
}

int64_t ScanBlocksWin::stepNumber() const
{
    return LeadingNumber(stepEdit->text().toStdString());
}

void ScanBlocksWin::checkValues()
{
    // The clear and setText calls below raise textChanged, which calls this method again; the flag
    // ends those calls at once.
    static bool busy = false;
    if (busy)
        return;
    busy = true;
    const bool noStep = radioModeUseScript->isChecked() || radioModeClearUnreadables->isChecked();
    stepEdit->setEnabled(!noStep);
    stepBytesLbl->setEnabled(!noStep);
    // An emptied field reads as 0, so these modes take the first branch below and show the initial
    // text again.
    if (noStep)
        stepEdit->clear();
    const int64_t n = stepNumber();
    if (n < 1) {
        stepBytesTxt->hide();
        stepEdit->setText(mInitalStepText);
        // Selected so that the next key typed replaces the words instead of being added to them.
        stepEdit->selectAll();
    } else {
        int64_t bytes = 0;
        // Blocks of 512 bytes with a step of 100 give 51200 bytes; a product beyond 64 bits is
        // shown as the largest value.
        if (__builtin_mul_overflow(SubRangeCtrl1->BlockSize(), n, &bytes))
            bytes = INT64_MAX;
        stepBytesTxt->setText(QString::fromStdString(Globals::SizeStr(bytes, false)));
        stepBytesTxt->show();
    }
    busy = false;
}

void ScanBlocksWin::fill(const std::shared_ptr<Container>& target, int64_t startBlock)
{
    // Comes first, since checkValues at the end multiplies the step by this control's block size.
    SubRangeCtrl1->Setup(target, startBlock, true, nullptr);
    targetTxt->setText(targetTxt->text() + QString::fromStdString(Globals::DiskDescription(target.get())));

    SmartPreferences& prefs = App::Prefs();
    // The stored script and folder are taken once they are known to be a file and a folder, unless
    // the user chose another meanwhile.
    setScriptFile(std::nullopt);
    if (std::optional<std::filesystem::path> script = StoredPath("ScanScriptFile"))
        whenKnown(*script, [this, stored = *script](Kind kind) {
            if (kind == Kind::File && !mScriptFile)
                setScriptFile(stored);
        });
    // The Desktop, where the log goes unless a stored folder is found, is asked of the medium off
    // the main thread: a Desktop on a medium that hangs leaves the windows answering.
    if (const std::string known = Seams::KnownDesktopFolder(); !known.empty())
        setLogFolder(known);
    else
        whenKnown([] { return std::filesystem::path(Seams::DesktopFolder()); },
                  [this](Kind, const std::filesystem::path& desktop) {
                      // The Desktop is the weakest choice: it gives way to the user's folder and
                      // to a stored one whose answer came sooner.
                      if (!mLogFolderChosen && !mLogFolderStored)
                          setLogFolder(desktop);
                  });
    if (std::optional<std::filesystem::path> folder = StoredPath("LogFolder"))
        whenKnown(*folder, [this, stored = *folder](Kind kind) {
            // If the Desktop was set first, it is replaced here; if this answer is first, the flag
            // keeps the Desktop out. The folder is the same in either order.
            if (kind == Kind::Folder && !mLogFolderChosen) {
                mLogFolderStored = true;
                setLogFolder(stored);
            }
        });

    // With nothing stored the dialog starts with reporting empty ranges and appending to the log.
    // Selecting a radio from code raises no clicked signal, so a restored script mode does not
    // open the chooser.
    SelectFor(prefs.IntegerValue("ScanMode", ScanOptions::ReportEmpty), modeOptions(), radioModeScanForErrors);
    SelectFor(prefs.IntegerValue("LogFileMode", ScanOptions::LogAppend), logOptions(), radioLogUnique);
    reverseChk->setChecked(prefs.BoolValue("ScanReverse", false));
    // The step field follows the restored mode from the start.
    checkValues();
}

std::optional<IntRange> ScanBlocksWin::Enter(const std::shared_ptr<Container>& target, int64_t startBlock,
                                             int32_t& step, ScanOptions::ScanModes& mode,
                                             std::optional<std::filesystem::path>& scriptFile,
                                             ScanOptions::LogFileModes& logMode, std::filesystem::path& logFolder)
{
    // Without a target no dialog is shown, and the by-reference values and the preferences stay as
    // they are.
    if (!target)
        return std::nullopt;
    ScanBlocksWin win;
    ScanBlocksWin* previous = Shown();
    Shown() = &win;
    win.fill(target, startBlock);
    // Escape and closing the window count as Cancel.
    const bool confirmed = win.exec() == QDialog::Accepted && !win.cancelled;
    // Restored before either return, so Current does not point to a window that is about to be
    // destroyed.
    Shown() = previous;
    if (!confirmed)
        return std::nullopt;

    // The initial text gives a step number of 0 and a typed "100" gives 100; the check box
    // supplies the direction.
    step = ScanOptions::EncodeStep(win.stepNumber(), win.reverseChk->isChecked());
    mode = ScanOptions::ScanModes(ValueOf(win.modeOptions(), ScanOptions::ScanForErrors));
    // Handed back whatever the mode is, so a held script is also remembered when another mode was
    // chosen.
    scriptFile = win.mScriptFile;
    logMode = ScanOptions::LogFileModes(ValueOf(win.logOptions(), ScanOptions::LogUnique));
    // OK pressed before the Desktop was found: the home folder, where the Desktop is not there.
    const char* home = getenv("HOME");
    // The dialog's folder comes first, then HOME, then the root when HOME is not set.
    logFolder = !win.mLogFolder.empty() ? win.mLogFolder : std::filesystem::path(home ? home : "/");

    SmartPreferences& prefs = App::Prefs();
    prefs.SetValue("ScanMode", int32_t(mode));
    prefs.SetValue("ScanReverse", win.reverseChk->isChecked());
    prefs.SetValue("LogFileMode", int32_t(logMode));
    // A fallback folder is stored as well and so becomes the stored folder of the next dialog.
    prefs.SetValue("LogFolder", logFolder.string());
    // With no script held the earlier entry is kept, so a stored script that was not found this
    // time, or whose answer had not come, is tried again at the next opening.
    if (scriptFile)
        prefs.SetValue("ScanScriptFile", scriptFile->string());
    // Read while win still exists, as the result comes from its child control.
    return win.SubRangeCtrl1->Result();
}
