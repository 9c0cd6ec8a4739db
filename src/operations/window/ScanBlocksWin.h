#pragma once
// The modal dialog "Specify Scan Range and Options": the range of blocks to scan, the step between
// checked blocks, the folder and file mode of the scan log, what the scan does (scan for read
// errors, report empty ranges, run a scan script, clear blocks that hold an "unreadable" marker)
// and its direction. It fills itself from the
// preferences and writes the choices back when the user confirms; neither step nor range is kept.
// Whether a stored or held path is still a file or a folder is asked on a worker, so that a path
// on a medium that hangs leaves the dialog answering: until the answer comes the dialog holds no
// script and logs into the Desktop, as for a path that is gone.

#include "operations/scan/ScanOptions.h"

#include <QDialog>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Container;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class SubRangeCtrl;
class Thread;

class ScanBlocksWin : public QDialog {
    Q_OBJECT
public:
    // The chosen range in blocks of the target, or none when the user cancels. Only after OK are
    // the by-reference values set (step with the direction in its sign, see ScanOptions) and the
    // preferences "ScanMode", "ScanReverse", "LogFileMode", "LogFolder" and, when a script file is
    // held, "ScanScriptFile" written.
    static std::optional<IntRange> Enter(const std::shared_ptr<Container>& target, int64_t startBlock, int32_t& step,
                                         ScanOptions::ScanModes& mode, std::optional<std::filesystem::path>& scriptFile,
                                         ScanOptions::LogFileModes& logMode, std::filesystem::path& logFolder);

    // The window Enter shows now (tests drive it), none outside Enter.
    static ScanBlocksWin* Current();

    SubRangeCtrl* RangeControl() const { return SubRangeCtrl1; }
    QLabel* TargetText() const { return targetTxt; }
    QLineEdit* StepEdit() const { return stepEdit; }
    QLabel* StepBytesText() const { return stepBytesTxt; }
    QLabel* LogFolderInfo() const { return logFolderInfo; }
    QPushButton* LogChooseButton() const { return logChooseBut; }
    QRadioButton* LogAppendRadio() const { return radioLogAppend; }
    QRadioButton* LogReplaceRadio() const { return radioLogReplace; }
    QRadioButton* LogUniqueRadio() const { return radioLogUnique; }
    QRadioButton* ScanForErrorsRadio() const { return radioModeScanForErrors; }
    QRadioButton* ReportEmptyRadio() const { return radioModeReportEmpty; }
    QRadioButton* UseScriptRadio() const { return radioModeUseScript; }
    QRadioButton* ClearUnreadablesRadio() const { return radioModeClearUnreadables; }
    QLabel* ScriptFileInfo() const { return scriptFileInfo; }
    QPushButton* ScriptChooseButton() const { return scriptChooseBut; }
    QCheckBox* ReverseCheck() const { return reverseChk; }
    QPushButton* OkButton() const { return okBut; }
    QPushButton* CancelButton() const { return cancelBut; }

    // Paths are being asked about (tests wait for their answers).
    bool Checking() const;

    // A radio and the value it stands for.
    struct Option {
        int32_t value;
        QRadioButton* radio;
    };

    ~ScanBlocksWin() override;

private:
    ScanBlocksWin();

    void fill(const std::shared_ptr<Container>& target, int64_t startBlock);
    // Keeps the step field in line with the mode and shows the step's size.
    void checkValues();
    void chooseScript();
    void chooseLogFolder();
    void setScriptFile(const std::optional<std::filesystem::path>& file);
    void setLogFolder(const std::filesystem::path& folder);
    // Asks on a worker whether the path is a folder (or else a file), and hands the answer to
    // answered on the main context while the dialog lives; none when the path is not there.
    enum class Kind { None, File, Folder };
    void whenKnown(const std::filesystem::path& path, std::function<void(Kind)> answered);
    // The same for the path that where finds, which it may find on the medium (it runs off the main thread).
    void whenKnown(std::function<std::filesystem::path()> where,
                   std::function<void(Kind, const std::filesystem::path&)> answered);
    int64_t stepNumber() const;
    // The mode radios in the order they are read (the one for scanning for errors stands for
    // every other value), and the log radios (unique files for every other value).
    std::vector<Option> modeOptions() const;
    std::vector<Option> logOptions() const;

    QGroupBox* GroupBox1 = nullptr;
    QLabel* targetTxt = nullptr;
    SubRangeCtrl* SubRangeCtrl1 = nullptr;
    QLabel* stepBytesLbl = nullptr;
    QLineEdit* stepEdit = nullptr;
    QLabel* stepBytesTxt = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QLabel* logFolderInfo = nullptr;
    QPushButton* logChooseBut = nullptr;
    QRadioButton* radioLogAppend = nullptr;
    QRadioButton* radioLogReplace = nullptr;
    QRadioButton* radioLogUnique = nullptr;
    QGroupBox* OpModeBox = nullptr;
    QRadioButton* radioModeScanForErrors = nullptr;
    QRadioButton* radioModeReportEmpty = nullptr;
    QRadioButton* radioModeUseScript = nullptr;
    QLabel* scriptFileInfo = nullptr;
    QPushButton* scriptChooseBut = nullptr;
    QRadioButton* radioModeClearUnreadables = nullptr;
    QCheckBox* reverseChk = nullptr;
    QPushButton* cancelBut = nullptr;
    QPushButton* okBut = nullptr;

    bool cancelled = false;
    QString mInitalStepText;
    std::filesystem::path mLogFolder;
    std::optional<std::filesystem::path> mScriptFile;
    bool mLogFolderChosen = false; // by the user, since the dialog opened
    bool mLogFolderStored = false; // the stored folder, found to be one
    std::vector<std::unique_ptr<Thread>> mChecks;
    int mUnanswered = 0; // checks whose answers have not come
};
