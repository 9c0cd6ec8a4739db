/*
 * Runs one script repeatedly against one host, setting the host's flags before a run and reading
 * its abort request afterwards. SetupFinishingCall has to precede the last Execute, which then
 * runs with the flags it set.
 */
#include "templates/scripts/ScanScript.h"

#include "templates/scripts/ScanScriptContext.h"

namespace Templates {

ScanScript::ScanScript(const std::string& source, std::weak_ptr<ScanScriptUser> runner)
    : TmplScript(std::make_unique<ScanScriptContext>(runner), source)
    , runner_(std::move(runner))
{
}

ScanScriptContext& ScanScript::Host() const
{
    return static_cast<ScanScriptContext&>(*mContext);
}

void ScanScript::Execute(const DataViewPtr& view, bool& abort)
{
    ScanScriptContext& host = Host();
    host.p_IsFirstCall = !mDidInvoke;
    // Set before the run, so a first run that raises still uses up the first-call flag.
    mDidInvoke = true;
    TmplScript::Execute(view);
    if (host.p_AbortScan)
        abort = true;
}

void ScanScript::SetupFinishingCall(bool aborted, int64_t block)
{
    ScanScriptContext& host = Host();
    host.p_IsFinishingCall = true;
    host.p_HasBeenAborted = aborted;
    host.p_EndingBlkNum = block;
}

void ScanScript::RuntimeError(int line, const RuntimeException& error)
{
    // Stored before the base class handles the error, since errorWhere reports this line.
    errorLine_ = line;
    TmplScript::RuntimeError(line, error);
}

std::unique_ptr<TmplScriptContext> ScanScript::newContext() const
{
    return std::make_unique<ScanScriptContext>(runner_);
}

} // namespace Templates
