#pragma once
// What a scan script's host forwards its log members to: the runner that drives the scan.

#include <cstdint>
#include <string>

namespace Templates {

class ScanScriptUser {
public:
    virtual ~ScanScriptUser() = default;

    // Makes the named file the scan log; replace: its old contents go at the first line written.
    virtual void SetLogFile(const std::string& name, bool replace) = 0;
    virtual void LogWriteLine(const std::string& line, bool flush) = 0;
    // Lists the block with its description in the scan's results window.
    virtual void LogBlock(int64_t block, const std::string& text) = 0;
};

} // namespace Templates
