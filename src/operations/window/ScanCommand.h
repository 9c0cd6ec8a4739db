#pragma once
// The Disk menu's "Scan...": asks for the range and the scan options, prepares the scan log, picks
// the processor the mode needs and starts the block iterator, which runs the scan behind its own
// progress window. The command returns as soon as the scan has started.

#include <functional>
#include <memory>
#include <string>

class BlockIteratorProcessing;
class Container;
class ContainerProvision;
class FileLogger;

namespace ScanCommand {

void doDiskScan(const std::shared_ptr<ContainerProvision>& provider);

// Makes the processor that runs a scan script over every block of the container, logging into
// the logger: none, with the reason in error, when the script does not compile. The scan-script
// runner registers itself here once at start-up; without one a script cannot be run.
using ScriptRunnerMaker = std::function<std::shared_ptr<BlockIteratorProcessing>(
    const std::shared_ptr<Container>& container, const std::shared_ptr<FileLogger>& logger,
    const std::shared_ptr<ContainerProvision>& provider, const std::string& scriptText, std::string& error)>;
void SetScriptRunnerMaker(ScriptRunnerMaker maker);

} // namespace ScanCommand
