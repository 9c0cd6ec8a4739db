#pragma once
// The processor of a script scan: runs the user's scan script once for every block of the scanned
// range, with a copy of that block as the script's current data, in scan order, and once more when
// the scan has ended (the finishing run, without data). It serves the script's log members: naming
// the log file, writing lines, and listing blocks in a results list that is opened at the first
// listed block (and again when the user has closed it).
//
// A run-time error of the script ends the scan: CheckBlock raises it (the iterator shows its
// message, "<message> (line N)", and closes the progress window), no finishing run follows, and the
// log is closed. A failure of the finishing run is told through the dialog seam.

#include "operations/BlockIteratorProcessing.h"
#include "templates/elements/DataView.h"
#include "templates/scripts/ScanScriptUser.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class Container;
class FileLogger;
class ScanResultsList;
class ViewContext;

namespace Templates {
class ScanScript;
}

class BlockScanScriptRunner : public BlockIteratorProcessing,
                              public Templates::ScanScriptUser,
                              public std::enable_shared_from_this<BlockScanScriptRunner> {
public:
    // Opens a results list (shown at once); none when there is no window to show it in.
    using ResultsListMaker = std::function<std::shared_ptr<ScanResultsList>()>;

    // Made with std::make_shared: the script reaches the runner through a weak reference.
    BlockScanScriptRunner(std::shared_ptr<Container> container, std::shared_ptr<FileLogger> logger,
                          ResultsListMaker makeResultsList);
    ~BlockScanScriptRunner() override;

    // Compiles the script (once the templates have loaded); false with the compiler's message.
    bool SetScript(const std::string& source, std::string& error);

    // The script's log members. A name without "/" is a file in the log's folder; a path is that
    // file, except when running as root, where only its last part is taken as a name in the folder.
    void SetLogFile(const std::string& name, bool replace) override;
    void LogWriteLine(const std::string& line, bool flush) override;
    void LogBlock(int64_t block, const std::string& text) override;

    void CheckBlock(const std::shared_ptr<Container>& source, int64_t firstBlock, int64_t blockCount,
                    const std::shared_ptr<DataCache>& data, bool forward, bool& stop) override;
    void ScanFinished(const std::shared_ptr<Container>& source, int64_t lastBlock, bool aborted) override;
    int32_t BlocksPerChunk() override { return 256; }

private:
    // One run; a run-time error is remembered (no finishing run follows) and raised on.
    void run(const Templates::DataViewPtr& view, bool& stop);

    std::shared_ptr<FileLogger> mLogfile;
    int32_t mBlockSize = 0;
    std::unique_ptr<Templates::ScanScript> mScript;
    ResultsListMaker makeResultsList_;
    std::shared_ptr<ViewContext> mViewContext;
    std::shared_ptr<Container> mContainer;
    std::shared_ptr<ScanResultsList> mBlockListWin;
    int64_t mCurrentBlk = 0;
    bool runFailed_ = false;
};
