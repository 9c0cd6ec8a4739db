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
#include "operations/window/ScanBlocksWin.h"

#include <algorithm>

namespace {

ScanCommand::ScriptRunnerMaker& RunnerMaker()
{
    static ScanCommand::ScriptRunnerMaker maker;
    return maker;
}

struct Prepared {
    std::shared_ptr<Container> container;
    IntRange range{0, 0};
    std::shared_ptr<BlockIteratorProcessing> processor;
    bool stopOnReadError = false;
};

enum class Outcome { Ready, AskAgain, End };

// The processor of a script scan, or a message and another pass through the dialog.
Outcome PrepareScript(Prepared& scan, const std::shared_ptr<FileLogger>& logger,
                      const std::shared_ptr<ContainerProvision>& provider,
                      const std::optional<std::filesystem::path>& scriptFile)
{
    std::string problem;
    std::optional<std::string> text = ScanScriptFile::Read(scriptFile, problem);
    if (!text) {
        UITools::ShowMsg(nullptr, "Can't use script: " + problem, "");
        return Outcome::AskAgain;
    }
    if (!RunnerMaker()) {
        UITools::ShowMsg(nullptr, "Can't use script: scan scripts are not available in this build.", "");
        return Outcome::AskAgain;
    }
    std::string error;
    scan.processor = RunnerMaker()(scan.container, logger, provider, *text, error);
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
    scan.processor = std::make_shared<BlockScanClearUnreadables>(*scan.container, logger,
                                                                 App::ResourcesFolder() / "korvo-unreadables");
    scan.stopOnReadError = true;
    return Outcome::Ready;
}

} // namespace

namespace ScanCommand {

void SetScriptRunnerMaker(ScriptRunnerMaker maker)
{
    RunnerMaker() = std::move(maker);
}

void doDiskScan(const std::shared_ptr<ContainerProvision>& provider)
{
    std::shared_ptr<Container> target = provider ? provider->CurrentContainer() : nullptr;
    if (!target)
        return;
    const int64_t startBlock = std::max<int64_t>(provider->CurrentBlockNumber(), 0);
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
        bool forward = true;
        const int32_t stepBlocks = ScanOptions::DecodeStep(step, forward);
        auto logger = std::make_shared<FileLogger>(logFolder, logMode, "Scan " + target->LocalShortName(), ".txt");

        Prepared scan{target, *range, nullptr, false};
        Outcome outcome = Outcome::Ready;
        if (mode == ScanOptions::UseScript)
            outcome = PrepareScript(scan, logger, provider, scriptFile);
        else if (mode == ScanOptions::ClearUnreadables)
            outcome = PrepareClearing(scan, logger);
        else
            scan.processor =
                std::make_shared<BlockScanReporter>(*target, logger, mode == ScanOptions::ReportEmpty);
        if (outcome == Outcome::End)
            return;
        if (outcome == Outcome::AskAgain)
            continue;

        auto task = std::make_shared<BlockIteratorTask>(
            scan.container, scan.range, nullptr, nullptr, ScanOptions::StepBytes(stepBlocks, scan.container->BlockSize()),
            scan.processor, scan.stopOnReadError, forward);
        task->Start();
        return;
    }
}

} // namespace ScanCommand
