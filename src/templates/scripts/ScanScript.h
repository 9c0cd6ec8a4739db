#pragma once
// A user's scan script: template code that a block scan runs once for every block of its range,
// with that block as the current data, and once more after the last block (the finishing run,
// without data). One script and its host serve the whole scan; the host's flags tell the script
// which run it is in. A run-time error ends the run with VxScriptException: the message and
// " (line N)", N the line of the script.

#include "templates/scripts/TmplScript.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Templates {

class ScanScriptContext;
class ScanScriptUser;

class ScanScript : public TmplScript {
public:
    // Does not compile: the runner calls Prepare.
    ScanScript(const std::string& source, std::weak_ptr<ScanScriptUser> runner);

    // One run with view as the cursor; sets abort (never clears it) when the script asked to stop.
    void Execute(const DataViewPtr& view, bool& abort);
    // The next run is the finishing one; it reports aborted and the block.
    void SetupFinishingCall(bool aborted, int64_t block);
    ScanScriptContext& Host() const;

protected:
    void RuntimeError(int line, const RuntimeException& error) override;
    std::unique_ptr<TmplScriptContext> newContext() const override;
    std::string errorWhere() const override { return std::to_string(errorLine_); }

    bool mDidInvoke = false;

private:
    std::weak_ptr<ScanScriptUser> runner_;
    int errorLine_ = 0;
};

} // namespace Templates
