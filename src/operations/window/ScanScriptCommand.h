#pragma once
// Hands the scan command its way of running scan scripts: a script runner whose Scan Results
// window shows the listed blocks in the block viewer the scan was started from, if it was.

namespace ScanScriptCommand {

void Connect();

} // namespace ScanScriptCommand
