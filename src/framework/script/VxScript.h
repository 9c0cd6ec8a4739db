#pragma once
// The script engine: compiles a text in the script language (docs/script-language.md) once and
// runs it any number of times against a host object whose registered members the script reaches by
// name. Errors come back through the events: CompilerError for each compile error, RuntimeError for
// an error the script does not catch. A subclass overrides the events it wants.
//
// A run happens in the caller's thread. On a cooperative thread it yields every few thousand steps
// so a runaway script never holds the others up; on the main context it does not yield (the
// caller's own event handling must not run inside it). RequestStop, from another cooperative
// thread or the main context, ends the run at its next loop turn or call, and killing the thread
// that runs a script ends it too; the script's Try cannot catch either.

#include "framework/RuntimeException.h"

#include <memory>
#include <string>
#include <vector>

class ScriptHost;
class HostBinding;
struct ProgramAst;
struct ScriptValue;

class VxScript {
public:
    VxScript();
    virtual ~VxScript();
    VxScript(const VxScript&) = delete;
    VxScript& operator=(const VxScript&) = delete;

    // The whole text to compile; setting it drops the compiled program.
    void SetSource(std::string source);
    const std::string& Source() const { return source_; }

    // The host object whose members the script calls; none for a script without one.
    void SetContext(ScriptHost* host);
    ScriptHost* Context() const { return host_; }

    // Compiles the current text, reporting every error through CompilerError before it returns.
    // Returns true when there was none.
    bool Precompile();
    // Prepares the next run; it starts at the first line with fresh variables.
    void Reset();
    // Runs the code to its end (compiling it first when needed). An error the code does not catch
    // is reported through RuntimeError before Run returns. Raises VxScriptAlreadyRunningException
    // when the same engine is already running (a nested call from the script's own host).
    void Run();

    void RequestStop() { stopRequested_ = true; }
    bool IsRunning() const { return running_; }

protected:
    // Line numbers count from 1 in the text set as Source.
    virtual void CompilerError(int line, int errorNumber, const std::string& message);
    virtual void RuntimeError(int line, const RuntimeException& error);
    virtual void Print(const std::string& text);
    virtual std::string Input(const std::string& prompt);

private:
    class RunHooks;
    bool compiledForCurrentHost() const;

    std::string source_;
    ScriptHost* host_ = nullptr;
    std::unique_ptr<ProgramAst> program_;
    std::vector<ScriptValue> globals_;
    const HostBinding* compiledBinding_ = nullptr;
    bool compileFailed_ = false;
    bool running_ = false;
    bool stopRequested_ = false;
};
