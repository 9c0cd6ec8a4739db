#include "operations/scanscript/BlockScanScriptRunner.h"

#include "core/Exceptions.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "operations/scan/FileLogger.h"
#include "operations/ScanResultsList.h"
#include "templates/parser/Templates.h"
#include "templates/scripts/ScanScript.h"
#include "templates/scripts/ViewContext.h"

#include <cstring>
#include <filesystem>

BlockScanScriptRunner::BlockScanScriptRunner(std::shared_ptr<Container> container, std::shared_ptr<FileLogger> logger,
                                             ResultsListMaker makeResultsList)
    : mLogfile(std::move(logger))
    , mBlockSize(int32_t(container->BlockSize()))
    , makeResultsList_(std::move(makeResultsList))
    , mContainer(std::move(container))
{
}

BlockScanScriptRunner::~BlockScanScriptRunner() = default;

bool BlockScanScriptRunner::SetScript(const std::string& source, std::string& error)
{
    Templates::WaitForLoadToFinish();
    mScript = std::make_unique<Templates::ScanScript>(source, weak_from_this());
    if (!mScript->Prepare()) {
        error = mScript->ErrorMessage();
        mScript.reset();
        return false;
    }
    mViewContext = std::make_shared<ViewContext>("scan-script", "scan-script", mContainer);
    error.clear();
    return true;
}

void BlockScanScriptRunner::run(const Templates::DataViewPtr& view, bool& stop)
{
    try {
        mScript->Execute(view, stop);
    } catch (...) {
        runFailed_ = true;
        throw;
    }
}

void BlockScanScriptRunner::CheckBlock(const std::shared_ptr<Container>& source, int64_t firstBlock,
                                       int64_t blockCount, const std::shared_ptr<DataCache>& data, bool forward,
                                       bool& stop)
{
    if (!mScript) {
        stop = true;
        return;
    }
    Exceptions::Assert(blockCount >= 0 && data && int64_t(data->Size()) >= blockCount * mBlockSize,
                       "chunk smaller than its blocks");
    auto buffer = std::make_shared<DataCache>(source, firstBlock, 1);
    Exceptions::Assert(buffer->Size() == size_t(mBlockSize), "wrong DataCache size");
    const Templates::DataViewPtr view = Templates::DataView::New(mViewContext, buffer, nullptr, 0);
    for (int64_t k = 0; k < blockCount; ++k) {
        const int64_t i = forward ? k : blockCount - 1 - k;
        mCurrentBlk = firstBlock + i;
        buffer->SetStartBlock(mCurrentBlk);
        std::memcpy(buffer->Data(), data->Data() + i * mBlockSize, size_t(mBlockSize));
        run(view, stop);
        if (stop)
            return;
        Thread::YieldWhenDue();
    }
}

void BlockScanScriptRunner::ScanFinished(const std::shared_ptr<Container>&, int64_t, bool aborted)
{
    if (mScript && !runFailed_) {
        mScript->SetupFinishingCall(aborted, mCurrentBlk);
        bool ignored = false;
        try {
            run(Templates::DataView::New(mViewContext), ignored);
        } catch (const std::exception& e) {
            Seams::Beep();
            Seams::DialogRequest tell;
            tell.icon = "stop";
            tell.message = "The scan script failed at its end";
            tell.explanation = e.what();
            Seams::AskUser(tell);
        }
    }
    if (mLogfile)
        mLogfile->Close();
    mLogfile.reset();
    mScript.reset();
    mViewContext.reset();
    mContainer.reset();
}

void BlockScanScriptRunner::SetLogFile(const std::string& name, bool replace)
{
    if (!mLogfile)
        return;
    const std::filesystem::path path(name);
    if (name.find('/') == std::string::npos) {
        mLogfile->SetFileName(name, replace);
    } else if (Seams::EffectiveUserId() == 0) {
        // As root a script names a file in the log's folder only: a path could reach any file.
        mLogfile->SetFileName(path.filename().string(), replace);
    } else if (path.is_absolute()) {
        mLogfile->SetFile(path, replace);
    } else if (mLogfile->File()) {
        mLogfile->SetFile(mLogfile->File()->parent_path() / path, replace);
    } else {
        mLogfile->SetFile(std::nullopt, replace);
    }
}

void BlockScanScriptRunner::LogWriteLine(const std::string& line, bool flush)
{
    if (!mLogfile)
        return;
    mLogfile->WriteLine(line);
    if (flush)
        mLogfile->Flush();
}

void BlockScanScriptRunner::LogBlock(int64_t block, const std::string& text)
{
    if ((!mBlockListWin || !mBlockListWin->IsOpen()) && makeResultsList_)
        mBlockListWin = makeResultsList_();
    if (mBlockListWin)
        mBlockListWin->AddBlock(block, text);
}
