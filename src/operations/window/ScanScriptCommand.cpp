/*
 * Registers with the scan command a maker that builds a script runner, compiles the script into it
 * and gives it a callback for opening the block list.
 */
#include "operations/window/ScanScriptCommand.h"

#include "app/ContainerProvision.h"
#include "blockviewer/BlockViewer.h"
#include "operations/scanscript/BlockScanScriptRunner.h"
#include "operations/window/BlockListWin.h"
#include "operations/window/ScanCommand.h"

#include <QPointer>

namespace ScanScriptCommand {

void Connect()
{
    ScanCommand::SetScriptRunnerMaker([](const std::shared_ptr<Container>& container,
                                         const std::shared_ptr<FileLogger>& logger,
                                         const std::shared_ptr<ContainerProvision>& provider,
                                         const std::string& scriptText,
                                         std::string& error) -> std::shared_ptr<BlockIteratorProcessing> {
        // A QPointer becomes null when the viewer is destroyed, so the callback can run later
        // without a dangling pointer. A window of another kind gives null as well.
        QPointer<BlockViewer> viewer = provider ? qobject_cast<BlockViewer*>(provider->Window()) : nullptr;
        auto runner = std::make_shared<BlockScanScriptRunner>(
            container, logger, [viewer, container] { return BlockListWin::Open(viewer, container); });
        if (!runner->SetScript(scriptText, error))
            return nullptr;
        return runner;
    });
}

} // namespace ScanScriptCommand
