#pragma once
// Runs a compiled program. Every name was resolved to a slot or a member by the compiler, and
// every expression carries its static type, so evaluation is a switch over node kinds with typed
// fast paths for integers, doubles and texts; integer assignments, conditions and loop bodies made
// of integer assignments run as compiled steps instead (IntCode). Loops count their turns: every
// few thousand turns the run checks for a stop request and, on a cooperative thread, yields to the
// others.

#include "framework/script/Ast.h"
#include "framework/script/IntCode.h"
#include "framework/RuntimeException.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ScriptHost;

// A stop request ends the run; the script's own Try cannot catch it.
DRAVIK_EXCEPTION(ScriptStoppedException, RuntimeException)

class Interpreter {
public:
    // What a run needs of its engine.
    class Hooks {
    public:
        virtual ~Hooks() = default;
        virtual void PrintText(const std::string& text) = 0;
        virtual std::string InputText(const std::string& prompt) = 0;
        virtual bool StopRequested() const = 0;
    };

    static constexpr int kStepsPerYield = 4000;
    static constexpr int kMaxCallDepth = 400;

    // The variables of the function calls under way, one frame per call from the outermost in;
    // the frames past the calls under way are spare, kept for the next calls.
    using Frames = std::vector<std::vector<ScriptValue>>;

    // globals is the storage of the top-level variables and frames that of the functions'
    // variables, both kept by the engine from run to run so that scripts run without allocating.
    Interpreter(const ProgramAst& program, ScriptHost* host, Hooks& hooks, std::vector<ScriptValue>& globals,
                Frames& frames);
    // Runs the top-level code from its first line, the library's first when the program has one. Errors the script does not catch leave as
    // exceptions; CurrentLine then names the line that raised them.
    void Run();
    int CurrentLine() const { return line_; }

    // Runs body and hands back the error it raised, if any, as a copy made inside the handler so
    // that the caller can act on it outside (and yield there). A stop request goes through unless
    // stopsToo is set; the end of the cooperative thread always goes through.
    static std::unique_ptr<RuntimeException> Capture(const std::function<void()>& body, bool stopsToo);

private:
    enum class Flow { Next, ExitFor, ExitWhile, ExitDo, ExitLoop, Return };

    Flow execBlock(const Block& block);
    Flow exec(const Stmt& s);
    Flow execIf(const Stmt& s);
    Flow execFor(const Stmt& s);
    Flow execForEach(const Stmt& s);
    Flow execWhile(const Stmt& s);
    Flow execDo(const Stmt& s);
    Flow execTry(const Stmt& s);
    void execDim(const Stmt& s);
    void execRaise(const Stmt& s);
    // One turn of a loop's body. False ends the loop, with out set to what the loop hands on:
    // Next after its own Exit, else the Return or the Exit of an outer loop.
    bool turn(const Stmt& loop, Flow own, Flow& out)
    {
        const Block& body = loop.blocks[0];
        if (loop.intCode) {
            // A body of integer assignments runs as one code and cannot leave the loop.
            runInt(*loop.intCode);
            line_ = body.back()->line;
        } else {
            Flow f = execBlock(body);
            if (f != Flow::Next) {
                out = f == own || f == Flow::ExitLoop ? Flow::Next : f;
                return false;
            }
        }
        backEdge();
        return true;
    }

    int64_t evalInt(const Expr& e);
    double evalDbl(const Expr& e);
    std::string evalStr(const Expr& e);
    // Appends the text of e: the operands of a joined text go to their place without a text of
    // their own where they are literals or variables.
    void appendStr(const Expr& e, std::string& to);
    // The text of a literal or a variable where it is kept; none for other expressions.
    const std::string* storedStr(const Expr& e) const;
    // Conditions: through their steps where they have them.
    bool evalBool(const Expr& e) { return (e.intCode ? runInt(*e.intCode) : evalInt(e)) != 0; }
    int64_t runInt(const IntCode& code);
    // Runs the steps, and again from the first for as long as again() says so at the end.
    template <class AtEnd>
    int64_t runSteps(const IntCode& code, AtEnd again);
    [[noreturn]] [[gnu::noinline]] [[gnu::cold]] void failShift(const IntCode::Step& s, int64_t count);
    void eval(const Expr& e, ScriptValue& out);

    int64_t evalIntOther(const Expr& e);
    // Calls, properties, error members and array elements, into a value of any type.
    void evalCall(const Expr& e, ScriptValue& out);
    // Leaves are read in place; only inner nodes cost a call.
    int64_t intOperand(const Expr& e)
    {
        switch (e.kind) {
        case ExprKind::IntLit:
            return e.integer;
        case ExprKind::Local:
            return locals_[e.slot].i;
        case ExprKind::Global:
            return globals_[static_cast<size_t>(e.slot)].i;
        default:
            return evalInt(e);
        }
    }
    int64_t intBinary(const Expr& e);
    int64_t compare(const Expr& e);
    int64_t convertToInt(const Expr& e);
    double convertToDbl(const Expr& e);
    void callFunction(const Expr& e, ScriptValue& out);
    // The next spare frame, made fresh for fn's variables.
    ScriptValue* takeFrame(const FunctionDecl& fn);
    void callHost(const Expr& e, ScriptValue& out);
    void callBuiltin(const Expr& e, ScriptValue& out);
    ScriptValue& slot(const Expr& e);
    ScriptValue& element(const Expr& e);
    void readProperty(const Expr& e, ScriptValue& out);
    void store(const Expr& target, ScriptValue& value);
    void assign(const Expr& target, const Expr& value);

    void backEdge()
    {
        if (--budget_ <= 0)
            checkpoint();
    }
    void checkpoint();
    void enterCall();

    const ProgramAst& program_;
    ScriptHost* host_;
    Hooks& hooks_;
    std::vector<ScriptValue>& globals_;
    Frames& frames_;
    size_t framesUsed_ = 0;
    ScriptValue* locals_ = nullptr;
    ScriptValue returnValue_;
    int line_ = 0;
    int budget_ = kStepsPerYield;
    int depth_ = 0;
    const char* stackStart_ = nullptr;
    size_t stackBudget_ = 0;
};
