/*
 * Runs the scan command from the dialog to the started block iterator. doDiskScan hands the
 * current container to AskAndScan, which shows the dialog until a scan starts or the command ends.
 * The answers go into a Prepared, a step for the chosen mode supplies its processor, and Start
 * turns it into a running task. Script scans leave that loop: the text is read by a worker, and
 * the end callback either starts the scan or opens the dialog again. The script runner is reached
 * only through a registered maker, so SetScriptRunnerMaker has to run before a script can be used.
 */
#include "operations/window/ScanCommand.h"

#include "app/App.h"
#include "app/ContainerProvision.h"
#include "app/UITools.h"
#include "model/Container.h"
#include "model/DiskAccessor.h"
#include "model/GlobalsDisks.h"
#include "operations/BlockIteratorTask.h"
#include "operations/scan/BlockScanClearUnreadables.h"
#include "operations/scan/BlockScanReporter.h"
#include "operations/scan/FileLogger.h"
#include "operations/scan/ScanOptions.h"
#include "operations/scan/ScanScriptFile.h"
#include "operations/window/BlockCommands.h"
#include "operations/window/ScanBlocksWin.h"

#include <algorithm>

namespace {

// Holds the maker in a function-local static, so it exists from the first call on, whether
// registration or a scan comes first, and whatever the order in which other statics are
// initialized.
ScanCommand::ScriptRunnerMaker& RunnerMaker()
{
    static ScanCommand::ScriptRunnerMaker maker;
    return maker;
}

// One scan in the making. The range counts blocks of the container, so the two have to be replaced
// together, as PrepareClearing does.
struct Prepared {
    std::shared_ptr<Container> container;
    IntRange range{0, 0};
    // Null until the step for the chosen mode has made it; Start is called once it is set.
    std::shared_ptr<BlockIteratorProcessing> processor;
    bool stopOnReadError = false;
    // Set together with forward by a single DecodeStep call from the dialog's signed step.
    int32_t stepBlocks = 1;
    bool forward = true;
};

// Tells AskAndScan how to go on: Ready starts the scan, AskAgain shows the dialog once more after
// a message, End leaves the command without a scan.
enum class Outcome { Ready, AskAgain, End };

// The processor of a script scan from the script's text, or a message and another pass through
// the dialog.
Outcome PrepareScript(Prepared& scan, const std::shared_ptr<FileLogger>& logger,
                      const std::shared_ptr<ContainerProvision>& provider, const std::string& text)
{
    // Calling an empty std::function would throw, so a missing maker is told to the user here.
    if (!RunnerMaker()) {
        UITools::ShowMsg(nullptr, "Can't use script: scan scripts are not available in this build.", "");
        return Outcome::AskAgain;
    }
    std::string error;
    scan.processor = RunnerMaker()(scan.container, logger, provider, text, error);
    if (!scan.processor) {
        UITools::ShowMsg(nullptr, "Script invalid: " + error, "");
        return Outcome::AskAgain;
    }
    scan.stopOnReadError = true;
    return Outcome::Ready;
}

// Clearing works on 512-byte blocks: the chosen range is converted to cover exactly its bytes.
Outcome PrepareClearing(Prepared& scan, const std::shared_ptr<FileLogger>& logger)
{
    // The range is checked before anything is asked or changed: a refused range leaves writing as it was.
    const int64_t size = BlockScanClearUnreadables::kMarkerSize;
    // Container and range change together. For example, 2 blocks from block 10 at 4096 bytes are
    // the same bytes as 16 blocks from block 80 at 512 bytes.
    if (scan.container->BlockSize() != size) {
        std::optional<IntRange> range = ScanOptions::RangeIn512ByteBlocks(scan.range, scan.container->BlockSize());
        if (!range) {
            UITools::ShowMsg(nullptr, "Can't clear unreadable blocks: the range does not lie on 512-byte blocks.", "");
            return Outcome::End;
        }
        scan.range = *range;
        scan.container = scan.container->Clone(int32_t(size));
    }
    if (!Globals::ManageEnableWriting(*scan.container->BaseDisk(), true, nullptr))
        return Outcome::End;
    // Made after the conversion above, because the processor has to see the container whose blocks
    // the range now counts.
    scan.processor = std::make_shared<BlockScanClearUnreadables>(*scan.container, logger,
                                                                 App::ResourcesFolder() / "korvo-unreadables");
    scan.stopOnReadError = true;
    return Outcome::Ready;
}

std::shared_ptr<BlockIteratorTask> Start(const Prepared& scan)
{
    auto task = std::make_shared<BlockIteratorTask>(scan.container, scan.range, nullptr, nullptr,
                                                    ScanOptions::StepBytes(scan.stepBlocks, scan.container->BlockSize()),
                                                    scan.processor, scan.stopOnReadError, scan.forward);
    task->Start();
    return task;
}

// Declared ahead because this function and ScanWithScript call each other: a script that cannot be
// used leads back to the dialog.
void AskAndScan(const std::shared_ptr<ContainerProvision>& provider, const std::shared_ptr<Container>& target,
                int64_t startBlock);

// The script is read behind a window with Abort, its calls to the file system on workers: a script
// on a medium that hangs leaves the windows answering. A script that cannot be used is told and
// the dialog comes again; Abort ends the command.
void ScanWithScript(Prepared scan, const std::shared_ptr<FileLogger>& logger,
                    const std::shared_ptr<ContainerProvision>& provider, const std::filesystem::path& scriptFile,
                    int64_t startBlock)
{
    // Shared by the worker that fills it and the end callback that reads it. Both lambdas hold a
    // reference, so the string lives on after this function has returned.
    auto text = std::make_shared<std::string>();
    BlockCommands::WorkOnFileThen(
        "Open " + scriptFile.string(), "Reading " + scriptFile.string() + "\u2026", nullptr,
        [text, scriptFile](std::string& message, std::string&) {
            std::string problem;
            std::optional<std::string> read = ScanScriptFile::Read(scriptFile, problem);
            if (read)
                *text = std::move(*read);
            else
                message = "Can't use script: " + problem;
        },
        [scan, text, logger, provider, startBlock](BlockCommands::WorkEnd end) mutable {
            if (end == BlockCommands::WorkEnd::GivenUp)
                return;
            // The text is compiled only after a read that succeeded. The lambda owns its copy of
            // scan, and mutable lets PrepareScript put the processor into that copy.
            if (end == BlockCommands::WorkEnd::Done && PrepareScript(scan, logger, provider, *text) == Outcome::Ready)
                Start(scan);
            else
                AskAndScan(provider, scan.container, startBlock);
        });
}

void AskAndScan(const std::shared_ptr<ContainerProvision>& provider, const std::shared_ptr<Container>& target,
                int64_t startBlock)
{
    // The answers are declared inside the loop, so a pass after AskAgain starts from the initial
    // values here and not from those of the rejected pass.
    for (;;) {
        int32_t step = 0;
        ScanOptions::ScanModes mode = ScanOptions::ScanForErrors;
        std::optional<std::filesystem::path> scriptFile;
        ScanOptions::LogFileModes logMode = ScanOptions::LogAppend;
        std::filesystem::path logFolder;
        std::optional<IntRange> range =
            ScanBlocksWin::Enter(target, startBlock, step, mode, scriptFile, logMode, logFolder);
        if (!range)
            return;
        auto logger = std::make_shared<FileLogger>(logFolder, logMode, "Scan " + target->LocalShortName(), ".txt");
        if (mode == ScanOptions::ScanForErrors || mode == ScanOptions::ReportEmpty) {
            ScanCommand::StartReportingScan(target, *range, step, mode == ScanOptions::ReportEmpty, logger);
            return;
        }
        Prepared scan{target, *range, nullptr, false};
        scan.stepBlocks = ScanOptions::DecodeStep(step, scan.forward);

        Outcome outcome = Outcome::Ready;
        // The script is read outside this loop, so the loop ends here; ScanWithScript calls
        // AskAndScan itself when the dialog is needed again.
        if (mode == ScanOptions::UseScript && scriptFile) {
            ScanWithScript(scan, logger, provider, *scriptFile, startBlock);
            return;
        }
        // Script mode without a file: Read is called with the empty optional just to get its
        // explanation for the message.
        if (mode == ScanOptions::UseScript) {
            std::string problem;
            ScanScriptFile::Read(scriptFile, problem);
            UITools::ShowMsg(nullptr, "Can't use script: " + problem, "");
            outcome = Outcome::AskAgain;
        } else {
            outcome = PrepareClearing(scan, logger);
        }
        if (outcome == Outcome::End)
            return;
        if (outcome == Outcome::AskAgain)
            continue;
        Start(scan);
        return;
    }
}

} // namespace

namespace ScanCommand {

void SetScriptRunnerMaker(ScriptRunnerMaker maker)
{
    RunnerMaker() = std::move(maker);
}

std::shared_ptr<BlockIteratorTask> StartReportingScan(const std::shared_ptr<Container>& target, const IntRange& range,
                                                      int32_t step, bool reportEmpty,
                                                      const std::shared_ptr<FileLogger>& logger)
{
    // The reporter needs no preparation that can fail, so it is built in place and the scan starts
    // at once.
    Prepared scan{target, range, std::make_shared<BlockScanReporter>(*target, logger, reportEmpty), false};
    scan.stepBlocks = ScanOptions::DecodeStep(step, scan.forward);
    return Start(scan);
}

// Does nothing without a provider or a current container. A negative current block number is
// raised to 0, so the dialog proposes the first block.
void doDiskScan(const std::shared_ptr<ContainerProvision>& provider)
{
    std::shared_ptr<Container> target = provider ? provider->CurrentContainer() : nullptr;
    if (!target)
        return;
    AskAndScan(provider, target, std::max<int64_t>(provider->CurrentBlockNumber(), 0));
}

} // namespace ScanCommand
