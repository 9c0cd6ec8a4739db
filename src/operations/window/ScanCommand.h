#pragma once
// The Disk menu's "Scan...": asks for the range and the scan options, prepares the scan log, picks
// the processor the mode needs and starts the block iterator, which runs the scan behind its own
// progress window. The command returns as soon as the scan has started.

#include "model/IntRange.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class BlockIteratorProcessing;
class BlockIteratorTask;
class Container;
class ContainerProvision;
class FileLogger;

namespace ScanCommand {

void doDiskScan(const std::shared_ptr<ContainerProvision>& provider);

// What the dialog's OK starts for a scan for read errors (or, with reportEmpty, for empty and used
// ranges): the reporter logging into the logger and the iterator behind its own progress window,
// step as the dialog encodes it (negative: backward). The task, started.
std::shared_ptr<BlockIteratorTask> StartReportingScan(const std::shared_ptr<Container>& target, const IntRange& range,
                                                      int32_t step, bool reportEmpty,
                                                      const std::shared_ptr<FileLogger>& logger);

// Makes the processor that runs a scan script over every block of the container, logging into
// the logger: none, with the reason in error, when the script does not compile. The scan-script
// runner registers itself here once at start-up; without one a script cannot be run.
using ScriptRunnerMaker = std::function<std::shared_ptr<BlockIteratorProcessing>(
    const std::shared_ptr<Container>& container, const std::shared_ptr<FileLogger>& logger,
    const std::shared_ptr<ContainerProvision>& provider, const std::string& scriptText, std::string& error)>;
void SetScriptRunnerMaker(ScriptRunnerMaker maker);

} // namespace ScanCommand
