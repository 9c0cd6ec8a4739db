#pragma once
// The host of a scan script: the whole template script API plus what a scan needs: stopping the
// scan, telling the first and the finishing run apart, the scan log and the results list (passed on
// to the runner), writing the current block back and enabling writing.

#include "templates/scripts/TmplScriptContext.h"

#include <cstdint>
#include <memory>
#include <string>

class Container;

namespace Templates {

class ScanScriptUser;

class ScanScriptContext : public TmplScriptContext {
public:
    // The runner is held weakly: it owns the script, which owns this host.
    explicit ScanScriptContext(std::weak_ptr<ScanScriptUser> runner);
    const HostBinding& ScriptBinding() const override;
    const std::weak_ptr<ScanScriptUser>& Runner() const { return p_User; }

    void AbortScan() { p_AbortScan = true; }
    void LogSetFilename_ReplacingExisting(const std::string& name);
    void LogBlock(int64_t block, const std::string& text);
    void LogSetFilename(const std::string& name);
    void LogWriteLine(const std::string& text);
    // The current data written as that block of the view context's container, or back to its own
    // block; false when writing is not enabled, or the write fails.
    bool Container_WriteBlockAt(int64_t block, bool journaled);
    bool Container_WriteBlock(bool journaled);
    // Zeroes the current data in memory.
    void Data_ClearBlock();
    bool IsFirstCall() { return p_IsFirstCall; }
    bool IsFinishingCall() { return p_IsFinishingCall; }
    int64_t FinishingBlockNumber() { return p_EndingBlkNum; }
    bool HasBeenAborted() { return p_HasBeenAborted; }
    // Makes the base disk of the view context's container writable, asking first when ask is set.
    bool EnableWriting(bool ask);

    bool p_AbortScan = false;
    bool p_IsFirstCall = false;
    bool p_IsFinishingCall = false;
    int64_t p_EndingBlkNum = 0;
    bool p_HasBeenAborted = false;

private:
    std::shared_ptr<ScanScriptUser> user() const;
    bool p_WriteBlock(const std::shared_ptr<Container>& container, int64_t block, bool journaled);
    // The container the current data came from, or the view context's when there is no data.
    std::shared_ptr<Container> writeTarget() const;

    std::weak_ptr<ScanScriptUser> p_User;
};

} // namespace Templates
