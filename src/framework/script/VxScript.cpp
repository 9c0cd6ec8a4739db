/*
 * Drives a script text from source to finished run: the text is lexed, parsed and compiled into a
 * program, which an interpreter then executes against the host. Compiled programs sit in a
 * process-wide, mutex-guarded table of weak references, so engines with equal inputs share one
 * while at least one of them holds it. Run compiles only when no program fits the host's present
 * binding. Callbacks from the interpreter go back to the engine's overridable events, and variable
 * storage stays with the engine between runs.
 */
#include "framework/script/VxScript.h"

#include "framework/script/Ast.h"
#include "framework/script/CompileError.h"
#include "framework/script/Compiler.h"
#include "framework/script/HostBinding.h"
#include "framework/script/Interpreter.h"
#include "framework/script/Lexer.h"
#include "framework/script/Parser.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

// Being nested in VxScript, it can reach the engine's protected events and its private stop flag.
// Calls go through the virtual methods, so a subclass's overrides receive them.
class VxScript::RunHooks : public Interpreter::Hooks {
public:
    explicit RunHooks(VxScript& engine) : engine_(engine) {}
    void PrintText(const std::string& text) override { engine_.Print(text); }
    std::string InputText(const std::string& prompt) override { return engine_.Input(prompt); }
    bool StopRequested() const override { return engine_.stopRequested_; }

private:
    VxScript& engine_;
};

VxScript::VxScript() = default;
VxScript::~VxScript() = default;

void VxScript::SetSource(std::string source)
{
    source_ = std::move(source);
    program_.reset();
    compileFailed_ = false;
}

void VxScript::SetContext(ScriptHost* host)
{
    host_ = host;
}

bool VxScript::compiledForCurrentHost() const
{
    // Replacing the host does not drop the program. Bindings are compared by address, with null
    // for no host, so another host with the same binding reuses the program and one with a
    // different binding forces a compile.
    return program_ && compiledBinding_ == (host_ ? &host_->ScriptBinding() : nullptr);
}

namespace {

// Lexes, parses and compiles text into program; the errors of all three stages in errors.
bool CompileInto(ProgramAst& program, const std::string& text, const HostBinding* binding,
                 std::vector<CompileError>& errors, bool* libraryConflict)
{
    Lexer lexer(text);
    std::vector<Token> tokens = lexer.Tokens();
    for (const LexError& e : lexer.Errors())
        errors.push_back({e.line, CompileError::Syntax, e.message});
    // Parsing goes ahead even after lexing errors, so one attempt reports both kinds. The compiler
    // runs only on an error-free tree; otherwise libraryConflict keeps the value its caller gave
    // it.
    Parser(std::move(tokens), errors).ParseProgram(program);
    if (errors.empty()) {
        Compiler compiler(program, binding, errors);
        compiler.Compile();
        if (libraryConflict)
            *libraryConflict = compiler.LibraryConflict();
    }
    return errors.empty();
}

// The programs compiled without error, by text, library and host binding, while a script holds
// them. A program holds its library, so a library's address names no other while an entry of it
// lives; a binding is built once per host class and lives as long as the program.
class SharedPrograms {
public:
    static SharedPrograms& Instance()
    {
        static auto* programs = new SharedPrograms();
        return *programs;
    }

    std::shared_ptr<const ProgramAst> Find(const std::string& text, const ProgramAst* library,
                                           const HostBinding* binding)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = programs_.find(Key{text, library, binding});
        // An entry may outlive its program; lock then gives null, which the caller treats as not
        // found.
        return found == programs_.end() ? nullptr : found->second.lock();
    }

    void Keep(const std::string& text, const HostBinding* binding, const std::shared_ptr<const ProgramAst>& program)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Entries whose programs are gone are dropped each time the table has doubled since.
        if (programs_.size() >= 2 * sizeAfterSweep_) {
            std::erase_if(programs_, [](const auto& entry) { return entry.second.expired(); });
            // With 100 survivors the next sweep comes at 200 entries; with 10, the floor of 64
            // puts it at 128.
            sizeAfterSweep_ = std::max<size_t>(programs_.size(), 64);
        }
        // Assignment also replaces an expired entry of the same key.
        programs_[Key{text, program->library.get(), binding}] = program;
    }

private:
    struct Key {
        std::string text;
        const ProgramAst* library;
        const HostBinding* binding;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const
        {
            size_t h = std::hash<std::string>()(key.text);
            // The shifts make the order of the two pointers count. A collision is harmless, since
            // equality still compares the whole text and both addresses.
            h ^= std::hash<const void*>()(key.library) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
            h ^= std::hash<const void*>()(key.binding) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
            return h;
        }
    };

    std::mutex mutex_;
    std::unordered_map<Key, std::weak_ptr<const ProgramAst>, KeyHash> programs_;
    size_t sizeAfterSweep_ = 64;
};

} // namespace

void VxScript::SetLibrary(std::shared_ptr<const ProgramAst> library)
{
    library_ = std::move(library);
    program_.reset();
    compileFailed_ = false;
}

std::shared_ptr<const ProgramAst> VxScript::CompileLibrary(const std::string& text, const HostBinding* binding,
                                                          std::vector<CompileError>& errors)
{
    auto program = std::make_shared<ProgramAst>();
    if (!CompileInto(*program, text, binding, errors, nullptr))
        return nullptr;
    return program;
}

bool VxScript::Precompile()
{
    // Dropped first, so a failed compile leaves no program behind and the next Run tries again.
    program_.reset();
    compiledBinding_ = host_ ? &host_->ScriptBinding() : nullptr;
    libraryConflict_ = library_ && library_->binding != compiledBinding_;
    if (!libraryConflict_) {
        program_ = SharedPrograms::Instance().Find(source_, library_.get(), compiledBinding_);
        if (program_) {
            compileFailed_ = false;
            return true;
        }
    }
    std::vector<CompileError> errors;
    auto program = std::make_shared<ProgramAst>();
    // Keep takes the library part of its key from here, so it must be the library that Find was
    // asked with.
    program->library = library_;
    if (!libraryConflict_)
        CompileInto(*program, source_, compiledBinding_, errors, &libraryConflict_);
    compileFailed_ = !errors.empty() || libraryConflict_;
    if (libraryConflict_)
        return false;
    if (!compileFailed_) {
        SharedPrograms::Instance().Keep(source_, compiledBinding_, program);
        program_ = std::move(program);
    }
    for (const CompileError& e : errors)
        CompilerError(e.line, e.number, e.message);
    return !compileFailed_;
}

void VxScript::Reset()
{
    stopRequested_ = false;
}

void VxScript::Run()
{
    // Thrown before the guard below exists, so the outer run's flags stay untouched.
    if (running_)
        throw VxScriptAlreadyRunningException("The script is already running");
    if (!compiledForCurrentHost() && !Precompile())
        return;
    // Restores the engine on every way out, exceptions included. Declared before the interpreter,
    // it is destroyed after it, and running_ is still true while RuntimeError is called.
    struct Running {
        VxScript& engine;
        explicit Running(VxScript& e) : engine(e) { engine.running_ = true; }
        ~Running()
        {
            engine.running_ = false;
            engine.stopRequested_ = false;
            // Between runs the variables hold no arrays and no large texts.
            auto trim = [](std::vector<ScriptValue>& values) {
                for (ScriptValue& v : values) {
                    v.a.reset();
                    // Swapping with an empty string gives the buffer back, which clear() need not
                    // do; smaller buffers stay for reuse.
                    if (v.s.capacity() > 4096)
                        std::string().swap(v.s);
                }
            };
            trim(engine.globals_);
            for (std::vector<ScriptValue>& frame : engine.frames_)
                trim(frame);
        }
    } running(*this);
    RunHooks hooks(*this);
    Interpreter interpreter(*program_, host_, hooks, globals_, frames_);
    // The error is copied inside the handler and reported after it: the event may yield.
    std::unique_ptr<RuntimeException> error = Interpreter::Capture([&interpreter] { interpreter.Run(); }, true);
    if (error)
        RuntimeError(interpreter.CurrentLine(), *error);
}

void VxScript::CompilerError(int, int, const std::string&) {}
void VxScript::RuntimeError(int, const RuntimeException&) {}
void VxScript::Print(const std::string&) {}

// Answers at once with an empty text unless overridden, so the script does not wait.
std::string VxScript::Input(const std::string&)
{
    return {};
}
