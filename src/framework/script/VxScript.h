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
struct CompileError;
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

    // Code many scripts share, compiled once (CompileLibrary): the script's own text is compiled on
    // top of it, so the library's functions and top-level variables are the script's too, and each
    // run runs the library's top-level code first. None by default; setting it drops the compiled
    // program.
    void SetLibrary(std::shared_ptr<const ProgramAst> library);
    const std::shared_ptr<const ProgramAst>& Library() const { return library_; }
    // Compiles text as a library for scripts whose host has this binding (none for no host);
    // none when it does not compile, with the reasons in errors.
    static std::shared_ptr<const ProgramAst> CompileLibrary(const std::string& text, const HostBinding* binding,
                                                            std::vector<CompileError>& errors);
    // After a Precompile that failed: the library cannot serve this text as it stands (it was
    // compiled for another host's binding, or the text's own top-level names would change what
    // the library's code means, see Compiler::LibraryConflict). No CompilerError was reported;
    // compile the library's text and the script's as one instead.
    bool LibraryConflict() const { return libraryConflict_; }

    // The host object whose members the script calls; none for a script without one.
    void SetContext(ScriptHost* host);
    ScriptHost* Context() const { return host_; }

    // Compiles the current text, reporting every error through CompilerError before it returns.
    // Returns true when there was none. Scripts with the same text, library and host binding share
    // one compiled program (a compiled program is never changed; each script keeps its own
    // variables), so a text used many times is compiled and held in memory once.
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
    std::shared_ptr<const ProgramAst> program_;
    std::shared_ptr<const ProgramAst> library_;
    bool libraryConflict_ = false;
    std::vector<ScriptValue> globals_;
    std::vector<std::vector<ScriptValue>> frames_; // the functions' variables, see Interpreter::Frames
    const HostBinding* compiledBinding_ = nullptr;
    bool compileFailed_ = false;
    bool running_ = false;
    bool stopRequested_ = false;
};
