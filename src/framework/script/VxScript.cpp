#include "framework/script/VxScript.h"

#include "framework/script/Ast.h"
#include "framework/script/CompileError.h"
#include "framework/script/Compiler.h"
#include "framework/script/HostBinding.h"
#include "framework/script/Interpreter.h"
#include "framework/script/Lexer.h"
#include "framework/script/Parser.h"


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
    Parser(std::move(tokens), errors).ParseProgram(program);
    if (errors.empty()) {
        Compiler compiler(program, binding, errors);
        compiler.Compile();
        if (libraryConflict)
            *libraryConflict = compiler.LibraryConflict();
    }
    return errors.empty();
}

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
    program_.reset();
    compiledBinding_ = host_ ? &host_->ScriptBinding() : nullptr;
    libraryConflict_ = library_ && library_->binding != compiledBinding_;
    std::vector<CompileError> errors;
    auto program = std::make_unique<ProgramAst>();
    program->library = library_;
    if (!libraryConflict_)
        CompileInto(*program, source_, compiledBinding_, errors, &libraryConflict_);
    compileFailed_ = !errors.empty() || libraryConflict_;
    if (libraryConflict_)
        return false;
    if (!compileFailed_)
        program_ = std::move(program);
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
    if (running_)
        throw VxScriptAlreadyRunningException("The script is already running");
    if (!compiledForCurrentHost() && !Precompile())
        return;
    struct Running {
        VxScript& engine;
        explicit Running(VxScript& e) : engine(e) { engine.running_ = true; }
        ~Running()
        {
            engine.running_ = false;
            engine.stopRequested_ = false;
            // Between runs the variables hold no arrays and no large texts.
            for (ScriptValue& v : engine.globals_) {
                v.a.reset();
                if (v.s.capacity() > 4096)
                    std::string().swap(v.s);
            }
        }
    } running(*this);
    RunHooks hooks(*this);
    Interpreter interpreter(*program_, host_, hooks, globals_);
    // The error is copied inside the handler and reported after it: the event may yield.
    std::unique_ptr<RuntimeException> error = Interpreter::Capture([&] { interpreter.Run(); }, true);
    if (error)
        RuntimeError(interpreter.CurrentLine(), *error);
}

void VxScript::CompilerError(int, int, const std::string&) {}
void VxScript::RuntimeError(int, const RuntimeException&) {}
void VxScript::Print(const std::string&) {}

std::string VxScript::Input(const std::string&)
{
    return {};
}
