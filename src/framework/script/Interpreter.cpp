/*
 * Carries out a parsed script by walking its tree. Statements return a Flow that tells the
 * enclosing block, loop or call how to go on, while expressions go to an evaluator picked by their
 * type, which leaves the result in the matching field of a ScriptValue. Variables live in globals_
 * or in the frame behind locals_, which callFunction switches and puts back; integer work that has
 * an IntCode runs in runSteps on those same slots. Errors travel as C++ exceptions until Capture
 * copies them for a Try. Run must prepare the globals, the stack mark and the counters before any
 * statement is executed.
 */
#include "framework/script/Interpreter.h"

#include "framework/Thread.h"
#include "framework/script/Builtins.h"
#include "framework/script/HostBinding.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Arrays and texts grow on the script's request only up to these sizes, so a runaway script
// fails with an error instead of exhausting the machine's memory.
constexpr int64_t kMaxArrayItems = int64_t(1) << 24;
// In numbers, an array holds at most 16777216 elements, so its highest upper bound is 16777215,
// and a joined text at most 67108864 bytes.
constexpr size_t kMaxTextBytes = size_t(1) << 26;

[[noreturn]] void Fail(const std::string& message)
{
    throw VxScriptException(message);
}

// Out of line, so the hot arithmetic keeps a small frame.
[[noreturn]] [[gnu::noinline]] [[gnu::cold]] void FailShift(int64_t count, const TypeRef& type)
{
    int bits = ScriptTypes::Bits(type.base);
    Fail("Shift count " + std::to_string(count) + " is out of range for " + type.Name() + " (0 to " + std::to_string(bits - 1) + ")");
}

[[noreturn]] [[gnu::noinline]] [[gnu::cold]] void FailTextSize()
{
    throw OutOfMemoryException("A text of more than " + std::to_string(kMaxTextBytes) + " bytes is too large");
}

[[noreturn]] [[gnu::noinline]] [[gnu::cold]] void FailDivision(bool remainder)
{
    Fail(remainder ? "Remainder of a division by zero" : "Division by zero");
}

// Integer division, remainder and shifts of values of type t, cut to its width.
int64_t IntDivideOrShift(Op op, ScriptType t, int64_t x, int64_t y)
{
    // Values of all integer types travel as int64_t; the unsigned views read the same bits for
    // UInt64 and give arithmetic that wraps instead of overflowing.
    uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
    switch (op) {
    case Op::IntDiv:
    case Op::Mod:
        // Tested before the type is looked at, since dividing by zero is undefined in C++ for
        // signed and unsigned operands alike.
        if (y == 0)
            FailDivision(op == Op::Mod);
        // Taken before the test for -1 below: in a UInt64 those bits are the largest value, an
        // ordinary divisor.
        if (t == ScriptType::UInt64)
            return static_cast<int64_t>(op == Op::Mod ? ux % uy : ux / uy);
        // Even the remainder of the smallest integer by -1 is undefined in C++, so it is answered
        // as 0 without dividing. The quotient is a negation in unsigned arithmetic, where the
        // smallest Int64 comes back as itself.
        if (y == -1)  // the one quotient that does not fit: the smallest integer divided by -1
            return op == Op::Mod ? 0 : ScriptTypes::Wrap(static_cast<int64_t>(0 - ux), t);
        return ScriptTypes::Wrap(op == Op::Mod ? x % y : x / y, t);
    case Op::Shl:
    case Op::Shr: {
        // C++ leaves a shift by a negative count, or by the full width or more, undefined, so the
        // count is checked first. For 64 bits the counts 0 to 63 pass.
        if (y < 0 || y >= ScriptTypes::Bits(t))
            FailShift(y, TypeRef(t));
        if (op == Op::Shl)
            return ScriptTypes::Wrap(static_cast<int64_t>(ux << y), t);
        if (t == ScriptType::UInt64)
            return static_cast<int64_t>(ux >> y);
        // A signed right shift keeps the sign and rounds down: -5 shifted by 1 gives -3, while the
        // integer division of -5 by 2 gives -2.
        return ScriptTypes::Wrap(x >> y, t);
    }
    default:
        return 0;
    }
}

int64_t IntOfDouble(double d, ScriptType t)
{
    // Truncates toward zero; a value that fits no 64-bit integer is an error, not undefined.
    if (std::isnan(d))
        Fail("NaN cannot become an integer");
    // A double holds 2^63 exactly but not 2^63 - 1, which would round up to it. The upper bounds
    // are therefore tested with >= against the power of two itself.
    double limit = 9223372036854775808.0;  // 2^63
    if (t == ScriptType::UInt64) {
        // Fractions above -1 are let through because they truncate to 0: -0.5 becomes 0, -1.0 is
        // an error. The upper bound is 2^64.
        if (d <= -1.0 || d >= 2 * limit)
            Fail("The number " + ScriptTypes::DoubleText(d) + " does not fit into UInt64");
        return static_cast<int64_t>(static_cast<uint64_t>(std::trunc(d < 0 ? 0 : d)));
    }
    // The lower bound itself is accepted, as -2^63 is the smallest Int64.
    if (d < -limit || d >= limit)
        Fail("The number " + ScriptTypes::DoubleText(d) + " does not fit into " + TypeRef(t).Name());
    // Only the 64-bit range is an error; a narrower type cuts the integer to its width, so 300.7
    // would become 44 in an unsigned type of 8 bits.
    return ScriptTypes::Wrap(static_cast<int64_t>(d), t);
}

double DoubleOf(int64_t v, ScriptType t)
{
    return t == ScriptType::UInt64 ? static_cast<double>(static_cast<uint64_t>(v)) : static_cast<double>(v);
}

// Gives -1, 0 or 1 by the mathematical values, even where only one side is UInt64. A negative
// signed value is settled before the unsigned comparison; cast to unsigned, -1 would count as
// larger than 1.
int CompareInts(int64_t x, ScriptType tx, int64_t y, ScriptType ty)
{
    bool ux = tx == ScriptType::UInt64, uy = ty == ScriptType::UInt64;
    if (ux || uy) {
        if (!ux && x < 0)
            return -1;
        if (!uy && y < 0)
            return 1;
        uint64_t a = static_cast<uint64_t>(x), b = static_cast<uint64_t>(y);
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Turns the sign of a three-way comparison into the answer for one operator. Anything not listed
// is treated as Ge, so callers must pass comparison operators only.
bool Holds(Op op, int c)
{
    switch (op) {
    case Op::Eq:
        return c == 0;
    case Op::Ne:
        return c != 0;
    case Op::Lt:
        return c < 0;
    case Op::Le:
        return c <= 0;
    case Op::Gt:
        return c > 0;
    default:
        return c >= 0;
    }
}

// Takes the last index, not the length: 4 makes five elements and -1 empties the array. Elements
// within the new length keep their values. The array is changed in place, so every variable that
// shares it sees the new length.
void Resize(ScriptArray& a, int64_t upper)
{
    if (upper < -1)
        throw OutOfBoundsException("An array's upper bound cannot be " + std::to_string(upper));
    if (upper >= kMaxArrayItems)
        throw OutOfMemoryException("An array of " + std::to_string(upper + 1) + " elements is too large");
    size_t old = a.items.size();
    a.items.resize(static_cast<size_t>(upper + 1));
    // Only the added elements are filled, with the default of the element type; after shrinking,
    // the loop has nothing to do.
    for (size_t k = old; k < a.items.size(); ++k)
        ScriptTypes::SetDefault(a.items[k], a.element);
}

} // namespace

// The host may be null: such a script runs until it touches a host property or method, which
// raises NilObjectException.
Interpreter::Interpreter(const ProgramAst& program, ScriptHost* host, Hooks& hooks, std::vector<ScriptValue>& globals,
                         Frames& frames)
    : program_(program), host_(host), hooks_(hooks), globals_(globals), frames_(frames)
{
}

void Interpreter::Run()
{
    // The address of this local marks where the script's stack use begins; enterCall measures its
    // distance from there.
    char marker = 0;
    stackStart_ = &marker;
    Thread* fiber = Thread::Current();
    // Half of the fiber's stack is left for what runs between two checks in enterCall, such as
    // nested expressions and host calls. Without a current Thread the budget is 2 MiB.
    stackBudget_ = fiber ? fiber->StackSize() / 2 : size_t(2) << 20;
    // Drops what an earlier run left in the globals. Only array globals need more than the empty
    // value, because the code dereferences their array pointer without a test.
    globals_.assign(static_cast<size_t>(program_.globalCount), ScriptValue());
    for (size_t k = 0; k < globals_.size(); ++k)
        if (program_.globalTypes[k].array)
            ScriptTypes::SetDefault(globals_[k], program_.globalTypes[k]);
    // Top-level code has no frame of its own, so locals_ starts at the globals. With no globals
    // the pointer may be null, which runSteps allows for.
    locals_ = globals_.data();
    budget_ = kStepsPerYield;
    depth_ = 0;
    framesUsed_ = 0;
    line_ = 0;
    // A Return in the library's top-level code ends the run, as it would in one text.
    if (program_.library && execBlock(program_.library->main) == Flow::Return)
        return;
    // The library's top-level code has run by now, so its globals are set before the main program
    // starts.
    execBlock(program_.main);
}

// Runs statements until one gives something other than Next and hands that Flow up unchanged. An
// Exit or Return thus leaves nested blocks one after the other, until a loop or callFunction takes
// it.
Interpreter::Flow Interpreter::execBlock(const Block& block)
{
    for (const StmtPtr& s : block) {
        Flow f = exec(*s);
        if (f != Flow::Next)
            return f;
    }
    return Flow::Next;
}

Interpreter::Flow Interpreter::exec(const Stmt& s)
{
    // Set before anything is evaluated, so that an error in the statement is found with its line.
    // Statements nested in a block overwrite it in turn.
    line_ = s.line;
    switch (s.kind) {
    case StmtKind::Dim:
        execDim(s);
        return Flow::Next;
    case StmtKind::Const: {
        ScriptValue& target = s.global ? globals_[static_cast<size_t>(s.slot)] : locals_[s.slot];
        eval(*s.value, target);
        return Flow::Next;
    }
    case StmtKind::Assign:
        // The steps end by storing into the variable's slot themselves, so the value runInt
        // returns is not needed here.
        if (s.intCode)
            runInt(*s.intCode);
        else
            assign(*s.target, *s.value);
        return Flow::Next;
    case StmtKind::Call: {
        ScriptValue ignored;
        eval(*s.value, ignored);
        return Flow::Next;
    }
    case StmtKind::If:
    case StmtKind::Select:
        return execIf(s);
    case StmtKind::For:
        return execFor(s);
    case StmtKind::ForEach:
        return execForEach(s);
    case StmtKind::While:
        return execWhile(s);
    case StmtKind::Do:
        return execDo(s);
    case StmtKind::Try:
        return execTry(s);
    case StmtKind::Raise:
        execRaise(s);
        return Flow::Next;
    case StmtKind::Return:
        if (s.value) {
            // Through a temporary: the value may itself come out of a call's returnValue_.
            ScriptValue v;
            eval(*s.value, v);
            returnValue_ = std::move(v);
        }
        return Flow::Return;
    case StmtKind::Exit:
        switch (s.exitKind) {
        case ExitKind::For:
            return Flow::ExitFor;
        case ExitKind::While:
            return Flow::ExitWhile;
        case ExitKind::Do:
            return Flow::ExitDo;
        case ExitKind::Method:
            // Leaving the method is the same Flow as a Return without a value.
            return Flow::Return;
        default:
            return Flow::ExitLoop;
        }
    case StmtKind::Print:
        hooks_.PrintText(evalStr(*s.value));
        return Flow::Next;
    case StmtKind::Redim: {
        // The copy shares its array with the variable, so resizing through it changes the
        // variable's array. It also keeps the array alive while the bound is evaluated.
        ScriptValue arr;
        eval(*s.target, arr);
        int64_t upper = evalInt(*s.value);
        Resize(*arr.a, upper);
        return Flow::Next;
    }
    }
    return Flow::Next;
}

void Interpreter::execDim(const Stmt& s)
{
    if (s.intCode) {
        runInt(*s.intCode);
        return;
    }
    ScriptValue& v = s.global ? globals_[static_cast<size_t>(s.slot)] : locals_[s.slot];
    if (s.value) {
        eval(*s.value, v);
        return;
    }
    // A Dim without a value resets the variable each time it is executed, so one in a loop body
    // starts every turn from the default.
    ScriptTypes::SetDefault(v, s.type);
    // For a Dim, target is the upper bound of the array and not a place to assign to. SetDefault
    // must come first, because it gives the variable the array that is resized.
    if (s.target)
        Resize(*v.a, evalInt(*s.target));
}

Interpreter::Flow Interpreter::execIf(const Stmt& s)
{
    if (s.kind == StmtKind::Select) {
        // The value of a Select is evaluated once, into a slot of its own, before any case is
        // tested. From there on its cases are tried in order like the branches of an If.
        ScriptValue& hidden = s.global ? globals_[static_cast<size_t>(s.hiddenSlot)] : locals_[s.hiddenSlot];
        eval(*s.value, hidden);
    }
    for (size_t k = 0; k < s.conditions.size(); ++k) {
        if (evalBool(*s.conditions[k]))
            return execBlock(s.blocks[k]);
    }
    // The Else block is the last entry of blocks, one past those that belong to conditions.
    if (s.hasElse)
        return execBlock(s.blocks.back());
    return Flow::Next;
}

Interpreter::Flow Interpreter::execFor(const Stmt& s)
{
    // The reference may be held for the whole loop: calls in the body take other frames, and
    // neither this frame's values nor the globals move meanwhile.
    ScriptValue& var = slot(*s.target);
    if (s.target->type.Is(ScriptType::Double)) {
        // Start, end and step are evaluated once, in this order and before the variable is
        // written, so they may use its old value.
        double v = evalDbl(*s.value), end = evalDbl(*s.value2);
        double step = s.step ? evalDbl(*s.step) : 1.0;
        // NaN has to be refused by name: it equals nothing, and the loop test below would take it
        // for a downward step.
        if (step == 0 || std::isnan(step))
            Fail("The step of a For loop cannot be 0");
        Flow out = Flow::Next;
        // The variable itself is the counter, so a body that assigns to it steers the loop.
        // Rounding adds up: from 0 to 0.3 by 0.1 there are three turns, because 0.2 + 0.1 comes
        // out just above 0.3.
        for (var.d = v; step > 0 ? var.d <= end : var.d >= end; var.d += step)
            if (!turn(s, Flow::ExitFor, out))
                break;
        return out;
    }
    ScriptType t = s.target->type.base;
    // The end keeps its own type, which may differ from the variable's; the comparison needs both
    // to order a UInt64 against a signed value.
    ScriptType endType = s.type.base;
    int64_t start = evalInt(*s.value), end = evalInt(*s.value2);
    int64_t step = s.step ? evalInt(*s.step) : 1;
    if (step == 0)
        Fail("The step of a For loop cannot be 0");
    var.i = start;
    const bool plainSigned = t != ScriptType::UInt64 && endType != ScriptType::UInt64;
    auto beyondEnd = [&] {
        // Without a UInt64 on either side a plain comparison gives the same -1, 0 or 1 as
        // CompareInts.
        int c = plainSigned ? (var.i < end ? -1 : var.i > end) : CompareInts(var.i, t, end, endType);
        return step > 0 ? c > 0 : c < 0;
    };
    // The next value must exist in the variable's type; past its end the loop is over.
    auto advance = [&] {
        int64_t next;
        if (t == ScriptType::UInt64) {
            uint64_t u = static_cast<uint64_t>(var.i);
            // Tests for room before adding, since unsigned addition would wrap silently. With the
            // variable at 2 and a step of -3 the distance down is 3, and 2 < 3 ends the loop
            // instead of going on near 2^64.
            if (step > 0 ? u > std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(step)
                         : u < static_cast<uint64_t>(0 - static_cast<uint64_t>(step)))
                return false;
            next = static_cast<int64_t>(u + static_cast<uint64_t>(step));
        } else if (__builtin_add_overflow(var.i, step, &next) || ScriptTypes::Wrap(next, t) != next) {
            // At the top of a signed 8-bit type, 127 plus 1 is 128 but wraps to -128, so the two
            // differ and the loop ends with the variable still at 127.
            return false;
        }
        // Written before the end is tested, so a loop from 1 to 3 normally leaves 4 in the
        // variable.
        var.i = next;
        return !beyondEnd();
    };
    // A loop whose start already lies beyond its end makes no turn, but the variable has received
    // the start value.
    if (beyondEnd())
        return Flow::Next;
    if (s.intCode) {
        // The body's code runs again from its end for as long as the loop goes on.
        const int lastLine = s.blocks[0].back()->line;
        // The steps hold only integer assignments, which cannot exit the loop or return, so no
        // Flow has to be passed out. The line is set by hand because most steps do not touch
        // line_, and backEdge may be where the script is interrupted.
        runSteps(*s.intCode, [&] {
            line_ = lastLine;
            backEdge();
            return advance();
        });
        return Flow::Next;
    }
    do {
        Flow out = Flow::Next;
        if (!turn(s, Flow::ExitFor, out))
            return out;
    } while (advance());
    return Flow::Next;
}

Interpreter::Flow Interpreter::execForEach(const Stmt& s)
{
    ScriptValue arr;
    eval(*s.value, arr);
    // The loop holds the array it started with; elements appended meanwhile are visited too.
    for (size_t k = 0; k < arr.a->items.size(); ++k) {
        // A copy, because the body may append to the array and so move its elements.
        ScriptValue item = arr.a->items[k];
        store(*s.target, item);
        Flow out = Flow::Next;
        if (!turn(s, Flow::ExitFor, out))
            return out;
    }
    return Flow::Next;
}

Interpreter::Flow Interpreter::execWhile(const Stmt& s)
{
    Flow out = Flow::Next;
    // The condition is tested before each turn. If it is what ends the loop, out is still Next and
    // the script goes on after the loop.
    while (evalBool(*s.conditions[0]) && turn(s, Flow::ExitWhile, out)) {
    }
    return out;
}

Interpreter::Flow Interpreter::execDo(const Stmt& s)
{
    const Expr* cond = s.conditions.empty() ? nullptr : s.conditions[0].get();
    for (;;) {
        // One comparison serves both forms: with until set the loop ends when the condition is
        // true, otherwise when it is false. Without a condition only the body can end it.
        if (cond && !s.conditionAtEnd && evalBool(*cond) == s.until)
            break;
        Flow out = Flow::Next;
        if (!turn(s, Flow::ExitDo, out))
            return out;
        if (cond && s.conditionAtEnd && evalBool(*cond) == s.until)
            break;
    }
    return Flow::Next;
}

Interpreter::Flow Interpreter::execTry(const Stmt& s)
{
    // Only copy the error inside the C++ handler: the script's Catch block runs after it, where
    // it may yield or show a dialog.
    Flow f = Flow::Next;
    auto body = [&] { f = execBlock(s.blocks[0]); };
    // With false, a request to stop the script passes through, so a script cannot catch its own
    // stopping and run on.
    std::unique_ptr<RuntimeException> caught = Capture(std::ref(body), false);
    // The block may have ended by an Exit or Return, which must reach the enclosing loop or call.
    if (!caught)
        return f;
    if (s.slot >= 0) {
        // Unwinding has already run the Restore of every call left by the error, so locals_ is
        // again the frame in which the Try stands.
        ScriptValue& v = s.global ? globals_[static_cast<size_t>(s.slot)] : locals_[s.slot];
        // An Error value keeps its message in s and its number in i; execRaise and the ErrorMember
        // nodes read it back from there.
        v.s = caught->Message();
        v.i = caught->ErrorNumber();
    }
    caught.reset();
    return execBlock(s.blocks[1]);
}

// Runs body and returns a copy of the error that ended it, owned by the caller, or null if it
// ended normally. C++ takes the first handler that matches, so the particular types must stay
// ahead of the general ones.
std::unique_ptr<RuntimeException> Interpreter::Capture(const std::function<void()>& body, bool stopsToo)
{
    try {
        body();
    } catch (const ScriptStoppedException& e) {
        if (!stopsToo)
            throw;
        return e.Clone();
    } catch (const ThreadEndException&) {
        // Passed on whatever stopsToo says: the end of the thread is not an error to be held here.
        throw;
    } catch (const RuntimeException& e) {
        return e.Clone();
    } catch (const std::bad_alloc&) {
        // Has to precede std::exception, its base class, or running out of memory would lose its
        // own error type.
        return std::make_unique<OutOfMemoryException>("Out of memory");
    } catch (const std::exception& e) {
        return std::make_unique<RuntimeException>(e.what());
    }
    return nullptr;
}

void Interpreter::execRaise(const Stmt& s)
{
    ScriptValue v;
    eval(*s.value, v);
    // An explicit number wins; otherwise raising a caught Error again keeps its number, and a
    // plain text gets 0. The message is in s in both cases.
    int number = s.value2 ? static_cast<int>(evalInt(*s.value2)) : static_cast<int>(s.value->type.Is(ScriptType::Error) ? v.i : 0);
    throw VxScriptException(v.s, number);
}

// Valid only for Local and Global nodes; any other kind would be taken for an index into the
// globals.
ScriptValue& Interpreter::slot(const Expr& e)
{
    return e.kind == ExprKind::Local ? locals_[e.slot] : globals_[static_cast<size_t>(e.slot)];
}

// Finds an array element for reading or writing. The array operand must be a variable, because it
// is reached through slot. The reference holds only until the array changes its size, so callers
// use it at once.
ScriptValue& Interpreter::element(const Expr& e)
{
    const Expr& arrExpr = *e.args[0];
    ScriptArray& arr = *slot(arrExpr).a;
    int64_t index = evalInt(*e.args[1]);
    // Negative values are refused first, which makes the unsigned comparison with the size valid.
    // An array of five elements takes 0 to 4, and index 5 is reported with Ubound 4.
    if (index < 0 || static_cast<uint64_t>(index) >= arr.items.size())
        throw OutOfBoundsException("Index " + std::to_string(index) + " is outside the array " + arrExpr.text + " (Ubound " +
                                   std::to_string(static_cast<int64_t>(arr.items.size()) - 1) + ")");
    return arr.items[static_cast<size_t>(index)];
}

void Interpreter::readProperty(const Expr& e, ScriptValue& out)
{
    if (!host_)
        throw NilObjectException("The script has no host object");
    e.property->read(*host_, out);
}

// The one way to write a finished value to any target; For Each and the copying back of byRef
// arguments use it as well as assign.
void Interpreter::store(const Expr& target, ScriptValue& value)
{
    switch (target.kind) {
    case ExprKind::Local:
    case ExprKind::Global:
        slot(target) = value;
        return;
    case ExprKind::Index:
        element(target) = value;
        return;
    case ExprKind::HostProp:
        if (!host_)
            throw NilObjectException("The script has no host object");
        target.property->write(*host_, value);
        return;
    // Anything else has no place to write to. A byRef argument that is a literal or a sum, for
    // example, is passed normally and its changed value is dropped.
    default:
        return;
    }
}

void Interpreter::assign(const Expr& target, const Expr& value)
{
    if (target.kind == ExprKind::Local || target.kind == ExprKind::Global) {
        // For a plain variable the value goes straight into the field its type uses, without a
        // temporary ScriptValue.
        ScriptValue& v = slot(target);
        if (target.type.UsesInt())
            v.i = evalInt(value);
        else if (target.type.Is(ScriptType::Double))
            v.d = evalDbl(value);
        else if (target.type.Is(ScriptType::String))
            v.s = evalStr(value);
        else
            eval(value, v);
        return;
    }
    // The value first: it may change the array whose element it goes to.
    ScriptValue tmp;
    eval(value, tmp);
    store(target, tmp);
}

// Fills only the field that belongs to the expression's type and leaves the others of out as they
// were. Whole values are copied just for the remaining types, such as arrays and errors, and a
// copied array is shared, not duplicated.
void Interpreter::eval(const Expr& e, ScriptValue& out)
{
    const TypeRef& t = e.type;
    if (t.UsesInt()) {
        out.i = evalInt(e);
        return;
    }
    if (t.Is(ScriptType::Double)) {
        out.d = evalDbl(e);
        return;
    }
    if (t.Is(ScriptType::String)) {
        out.s = evalStr(e);
        return;
    }
    if (e.kind == ExprKind::Local || e.kind == ExprKind::Global)
        out = slot(e);
    else
        evalCall(e, out);
}

// The frequent kinds are answered here and the rest in evalIntOther, whose ScriptValue temporary
// would otherwise burden each recursion.
int64_t Interpreter::evalInt(const Expr& e)
{
    switch (e.kind) {
    case ExprKind::IntLit:
    case ExprKind::BoolLit:
        return e.integer;
    case ExprKind::Local:
        return locals_[e.slot].i;
    case ExprKind::Global:
        return globals_[static_cast<size_t>(e.slot)].i;
    case ExprKind::Binary:
        switch (e.op) {
        case Op::And:
            // On Booleans, And and Or skip the right side when the left decides. On integers they
            // work bit by bit and evaluate both: 6 And 3 is 2.
            if (e.type.base == ScriptType::Boolean)
                return intOperand(*e.args[0]) && intOperand(*e.args[1]);
            return intBinary(e);
        case Op::Or:
            if (e.type.base == ScriptType::Boolean)
                return intOperand(*e.args[0]) || intOperand(*e.args[1]);
            return intBinary(e);
        default:
            return IsComparison(e.op) ? compare(e) : intBinary(e);
        }
    default:
        return evalIntOther(e);
    }
}

void Interpreter::failShift(const IntCode::Step& s, int64_t count)
{
    // Shift steps do not set line_ while all is well, so it is set just before the error is
    // thrown.
    line_ = s.line;
    FailShift(count, TypeRef(s.type));
}

int64_t Interpreter::runInt(const IntCode& code)
{
    return runSteps(code, [] { return false; });
}

// Runs the steps from the first to End, then asks again whether to start over. The bases are taken
// once: an Eval step may call a script function that switches locals_, but callFunction puts it
// back before returning, and the slots do not move.
template <class AtEnd>
int64_t Interpreter::runSteps(const IntCode& code, AtEnd again)
{
    using Code = IntCode::Code;
    // Not cleared between passes or at the start, so steps may read a temporary only after an
    // earlier step has written it.
    int64_t temps[IntCode::kMaxTemps];
    // Every operand is a byte offset into one of these; the steps never write to the constants.
    char* const bases[] = {reinterpret_cast<char*>(temps), locals_ ? reinterpret_cast<char*>(&locals_->i) : nullptr,
                           globals_.empty() ? nullptr : reinterpret_cast<char*>(&globals_.front().i),
                           reinterpret_cast<char*>(const_cast<int64_t*>(code.ConstantValues()))};
    const IntCode::Step* const first = code.Steps();
    for (const IntCode::Step* s = first;;) {
        // The lambdas see s by reference and so follow the current step. The base points at the i
        // of slot 0, so an offset of 2 * sizeof(ScriptValue) reaches the i of slot 2.
        auto a = [&] {
            int64_t v;
            std::memcpy(&v, bases[s->aBase] + s->a, sizeof v);
            return v;
        };
        auto b = [&] {
            int64_t v;
            std::memcpy(&v, bases[s->bBase] + s->b, sizeof v);
            return v;
        };
        auto put = [&](int64_t v) { std::memcpy(bases[s->dBase] + s->d, &v, sizeof v); };
        auto putU = [&](uint64_t v) { put(static_cast<int64_t>(v)); };
        switch (s->code) {
        case Code::Move:
            put(a());
            break;
        case Code::Add:
            // Done unsigned because signed overflow is undefined in C++. Narrower types need a
            // Wrap step afterwards, since nothing is cut here.
            putU(static_cast<uint64_t>(a()) + static_cast<uint64_t>(b()));
            break;
        case Code::Sub:
            putU(static_cast<uint64_t>(a()) - static_cast<uint64_t>(b()));
            break;
        case Code::Mul:
            putU(static_cast<uint64_t>(a()) * static_cast<uint64_t>(b()));
            break;
        case Code::And:
            put(a() & b());
            break;
        case Code::Or:
            put(a() | b());
            break;
        case Code::Xor:
            put(a() ^ b());
            break;
        case Code::Wrap:
            put(ScriptTypes::Wrap(a(), s->type));
            break;
        case Code::Not:
            put(~a());
            break;
        case Code::NotBool:
            put(!a());
            break;
        case Code::Neg:
            putU(0 - static_cast<uint64_t>(a()));
            break;
        case Code::Shl: {
            const int64_t count = b();
            // For shifts, target is the number of bits of the type and not a step to jump to.
            // Unlike IntDivideOrShift, the left shift does not cut its result to the type.
            if (count < 0 || count >= static_cast<int64_t>(s->target))
                failShift(*s, count);
            putU(static_cast<uint64_t>(a()) << count);
            break;
        }
        case Code::ShrSigned: {
            const int64_t count = b();
            if (count < 0 || count >= static_cast<int64_t>(s->target))
                failShift(*s, count);
            // Needs no cut: shifting a signed value right only brings it closer to zero or -1, so
            // it stays within its type.
            put(a() >> count);
            break;
        }
        case Code::ShrUnsigned: {
            const int64_t count = b();
            if (count < 0 || count >= static_cast<int64_t>(s->target))
                failShift(*s, count);
            putU(static_cast<uint64_t>(a()) >> count);
            break;
        }
        case Code::Divide:
            // A division can raise an error, so the line is set first; steps that cannot fail
            // leave line_ alone.
            line_ = s->line;
            put(IntDivideOrShift(s->op, s->type, a(), b()));
            break;
        case Code::Eq:
            put(a() == b());
            break;
        case Code::Ne:
            put(a() != b());
            break;
        case Code::Lt:
            put(a() < b());
            break;
        case Code::Le:
            put(a() <= b());
            break;
        case Code::Gt:
            put(a() > b());
            break;
        case Code::Ge:
            put(a() >= b());
            break;
        case Code::Compare:
            // The plain comparisons above are signed and would order a UInt64 of 2^63 or more as
            // negative.
            put(Holds(s->op, CompareInts(a(), s->type, b(), s->typeB)));
            break;
        case Code::IsTrue:
            put(a() != 0);
            break;
        case Code::JumpIfZero:
            if (a() == 0) {
                // Targets count from the first step. The continue skips the ++s at the bottom,
                // which would pass over the step jumped to.
                s = first + s->target;
                continue;
            }
            break;
        case Code::JumpIfNotZero:
            if (a() != 0) {
                s = first + s->target;
                continue;
            }
            break;
        case Code::Eval:
            line_ = s->line;
            // The node may call script functions or yield, and may run runSteps again; this pass
            // keeps its own temporaries on the C++ stack meanwhile.
            put(evalInt(code.Fallback(s->target)));
            break;
        case Code::End:
            // When again returns true the steps restart on the same bases. Otherwise the result is
            // read after again has run, not before.
            if (!again())
                return a();
            s = first;
            continue;
        default:
            // Reaching this is undefined behaviour, so a value added to Code needs its case here
            // before the builder may emit it.
            __builtin_unreachable();  // the builder makes no other codes
        }
        ++s;
    }
}

int64_t Interpreter::evalIntOther(const Expr& e)
{
    switch (e.kind) {
    case ExprKind::Index:
        return element(e).i;
    case ExprKind::Convert:
        return convertToInt(e);
    case ExprKind::Unary: {
        int64_t v = evalInt(*e.args[0]);
        // A Boolean is 0 or 1 and must stay so, hence ! instead of ~, which would turn 1 into -2.
        // For an unsigned type of 8 bits, ~0 is -1 and is cut to 255.
        if (e.op == Op::Not)
            return e.type.Is(ScriptType::Boolean) ? !v : ScriptTypes::Wrap(~v, e.type.base);
        return ScriptTypes::Wrap(static_cast<int64_t>(0 - static_cast<uint64_t>(v)), e.type.base);
    }
    default: {
        ScriptValue v;
        evalCall(e, v);
        return v.i;
    }
    }
}

void Interpreter::evalCall(const Expr& e, ScriptValue& out)
{
    switch (e.kind) {
    case ExprKind::FuncCall:
        callFunction(e, out);
        return;
    case ExprKind::HostCall:
        callHost(e, out);
        return;
    case ExprKind::Builtin:
        callBuiltin(e, out);
        return;
    case ExprKind::HostProp:
        readProperty(e, out);
        return;
    case ExprKind::ErrorMember:
        // Copies the whole Error value; the caller then picks the member by its type, the message
        // from s through evalStr or the number from i through evalInt.
        eval(*e.args[0], out);
        return;
    case ExprKind::Index:
        out = element(e);
        return;
    default:
        return;
    }
}

int64_t Interpreter::intBinary(const Expr& e)
{
    ScriptType t = e.type.base;
    // Separate statements fix the order, left operand before right, which matters when either one
    // calls a function.
    int64_t x = intOperand(*e.args[0]);
    int64_t y = intOperand(*e.args[1]);
    uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
    uint64_t r;
    switch (e.op) {
    case Op::Add:
        r = ux + uy;
        break;
    case Op::Sub:
        r = ux - uy;
        break;
    case Op::Mul:
        r = ux * uy;
        break;
    case Op::And:
        r = ux & uy;
        break;
    case Op::Or:
        r = ux | uy;
        break;
    case Op::Xor:  // booleans are 0 or 1, so this is their Xor too
        r = ux ^ uy;
        break;
    default:
        // Division, remainder and shifts depend on the sign and can fail, so they get the original
        // values and the type, and are cut to width there.
        return IntDivideOrShift(e.op, t, x, y);
    }
    // 64-bit results wrap by themselves; narrower ones are cut to their width.
    return t == ScriptType::Int64 || t == ScriptType::UInt64 ? static_cast<int64_t>(r) : ScriptTypes::Wrap(static_cast<int64_t>(r), t);
}

// The left operand's type decides how both sides are read, so the two must already be of the same
// sort: integers, Doubles or texts.
int64_t Interpreter::compare(const Expr& e)
{
    const Expr& a = *e.args[0];
    const Expr& b = *e.args[1];
    int c;
    if (a.type.UsesInt()) {
        c = CompareInts(intOperand(a), a.type.base, intOperand(b), b.type.base);
    } else if (a.type.Is(ScriptType::Double)) {
        double x = evalDbl(a), y = evalDbl(b);
        // NaN is neither less nor greater than anything, so c would come out as 0 and make it
        // equal to every number. Only Ne holds for it.
        if (std::isnan(x) || std::isnan(y))
            return e.op == Op::Ne;
        c = x < y ? -1 : (x > y ? 1 : 0);
    } else {
        c = Builtins::CompareText(evalStr(a), evalStr(b));
    }
    return Holds(e.op, c);
}

int64_t Interpreter::convertToInt(const Expr& e)
{
    const Expr& from = *e.args[0];
    if (from.type.Is(ScriptType::Double))
        return IntOfDouble(evalDbl(from), e.type.base);
    // Cut to the new width without a range check, unlike a Double outside the 64-bit range.
    return ScriptTypes::Wrap(evalInt(from), e.type.base);
}

double Interpreter::convertToDbl(const Expr& e)
{
    const Expr& from = *e.args[0];
    return DoubleOf(evalInt(from), from.type.base);
}

double Interpreter::evalDbl(const Expr& e)
{
    switch (e.kind) {
    case ExprKind::DoubleLit:
        return e.real;
    case ExprKind::Local:
        return locals_[e.slot].d;
    case ExprKind::Global:
        return globals_[static_cast<size_t>(e.slot)].d;
    case ExprKind::Index:
        return element(e).d;
    case ExprKind::Convert:
        return convertToDbl(e);
    case ExprKind::Unary:
        return -evalDbl(*e.args[0]);
    case ExprKind::Binary: {
        double x = evalDbl(*e.args[0]);
        double y = evalDbl(*e.args[1]);
        switch (e.op) {
        case Op::Add:
            return x + y;
        case Op::Sub:
            return x - y;
        case Op::Mul:
            return x * y;
        case Op::Div:
            // A Double division by zero raises the script's error too, where C++ would give
            // infinity or NaN.
            if (y == 0)
                FailDivision(false);
            return x / y;
        case Op::Pow:
            return std::pow(x, y);
        default:
            return 0;
        }
    }
    default: {
        ScriptValue v;
        evalCall(e, v);
        return v.d;
    }
    }
}

// Points to a text that already exists, or gives null where one has to be made. The pointer is
// good only until the variable changes, so nothing else may be evaluated between getting and using
// it.
const std::string* Interpreter::storedStr(const Expr& e) const
{
    switch (e.kind) {
    case ExprKind::StringLit:
        return &e.text;
    case ExprKind::Local:
        return &locals_[e.slot].s;
    case ExprKind::Global:
        return &globals_[static_cast<size_t>(e.slot)].s;
    default:
        return nullptr;
    }
}

std::string Interpreter::evalStr(const Expr& e)
{
    if (const std::string* kept = storedStr(e))
        return *kept;
    switch (e.kind) {
    case ExprKind::Index:
        return element(e).s;
    case ExprKind::Binary: {
        std::string joined;
        // A chain of joins is built in this one buffer instead of making a new text for each join.
        appendStr(e, joined);
        return joined;
    }
    default: {
        ScriptValue v;
        evalCall(e, v);
        return std::move(v.s);
    }
    }
}

// Appends the text of e to the end of to. For (a + b) + c the recursion goes down the left side
// first, so a, b and c are appended in reading order without copying the partial results.
void Interpreter::appendStr(const Expr& e, std::string& to)
{
    if (e.kind != ExprKind::Binary) {
        if (const std::string* kept = storedStr(e))
            to += *kept;
        else
            to += evalStr(e);
        return;
    }
    // Each join is held to the limit on its own, as when its two sides are joined apart.
    const size_t start = to.size();
    appendStr(*e.args[0], to);
    const Expr& rhs = *e.args[1];
    // A join on the right is appended in place as well, so its length is known, and checked, only
    // afterwards.
    if (rhs.kind == ExprKind::Binary) {
        appendStr(rhs, to);
        if (to.size() - start > kMaxTextBytes)
            FailTextSize();
        return;
    }
    std::string made;
    const std::string* right = storedStr(rhs);
    if (!right) {
        made = evalStr(rhs);
        right = &made;
    }
    // For a single text the length is checked before to grows. Only what was added since start
    // counts, not what an outer join had put there.
    if (to.size() - start + right->size() > kMaxTextBytes)
        FailTextSize();
    to += *right;
}

void Interpreter::checkpoint()
{
    // Refilled before anything can throw or yield, so the next checkpoint is a full budget away.
    budget_ = kStepsPerYield;
    if (hooks_.StopRequested())
        throw ScriptStoppedException("The script was stopped");
    if (!Thread::OnMainContext()) {
        Thread::YieldNow();
        // Asked again because the request may have come while other threads had their turn.
        if (hooks_.StopRequested())
            throw ScriptStoppedException("The script was stopped");
    }
}

// Guards each call of a script function. It runs before a frame is taken or depth_ is raised, so a
// refusal leaves nothing to undo.
void Interpreter::enterCall()
{
    char marker = 0;
    // The stack grows towards lower addresses, so this is the number of bytes in use since Run. It
    // is checked besides the depth because calls inside deep expressions need far more stack than
    // plain ones.
    size_t used = static_cast<size_t>(stackStart_ - &marker);
    if (depth_ >= kMaxCallDepth || used > stackBudget_)
        throw StackOverflowException("Stack overflow: the script's calls are nested too deeply");
    // A call counts like the turn of a loop, so a script that only recurses passes through the
    // same check as one that loops.
    backEdge();
}

// Hands out the next frame of the list, reusing one from an earlier call where there is one, so
// its storage need not be allocated anew.
ScriptValue* Interpreter::takeFrame(const FunctionDecl& fn)
{
    if (framesUsed_ == frames_.size())
        frames_.emplace_back();
    // Frames move when the list grows, their values do not: the pointer stays good.
    std::vector<ScriptValue>& frame = frames_[framesUsed_++];
    const size_t count = static_cast<size_t>(fn.slotCount);
    // Shrinking before the clearing loop spares clearing slots that would be dropped; growing
    // comes after it, since new slots are empty already.
    if (frame.size() > count)
        frame.resize(count);
    for (ScriptValue& v : frame) {
        v.i = 0;
        v.d = 0;
        v.s.clear();
        v.a.reset();
    }
    frame.resize(count);
    // Each call gets new arrays here. Other slots start as zero or an empty text.
    for (size_t k = 0; k < count; ++k)
        if (fn.slotTypes[k].array)
            ScriptTypes::SetDefault(frame[k], fn.slotTypes[k]);
    return frame.data();
}

void Interpreter::callFunction(const Expr& e, ScriptValue& out)
{
    const FunctionDecl& fn = *e.function;
    enterCall();
    // Gives the frame back however the call ends, even when evaluating an argument throws.
    struct Release {
        Interpreter& in;
        ~Release() { --in.framesUsed_; }
    };
    // Taken before the arguments are evaluated: in f(g(1)) the call of g then uses the frame after
    // this one and cannot overwrite it. The arguments still read the caller's variables, as
    // locals_ is switched later.
    ScriptValue* frame = takeFrame(fn);
    Release release{*this};
    for (size_t k = 0; k < fn.params.size(); ++k)
        eval(*e.args[k], frame[fn.params[k].slot]);

    // Puts the caller's frame and the depth back also when an error leaves the body, which a Try
    // further out depends on.
    struct Restore {
        Interpreter& in;
        ScriptValue* locals;
        ~Restore()
        {
            in.locals_ = locals;
            --in.depth_;
        }
    } restore{*this, locals_};
    int callLine = line_;
    ++depth_;
    locals_ = frame;
    Flow f = execBlock(fn.body);
    // A function that runs off its end, and any Sub, yields the default of the return type instead
    // of a value left in returnValue_.
    if (f == Flow::Return && !fn.isSub)
        out = std::move(returnValue_);
    else
        ScriptTypes::SetDefault(out, fn.returnType);
    // Restored here and not left to the destructor, because the targets of the byRef arguments
    // must be found among the caller's variables.
    locals_ = restore.locals;
    line_ = callLine;
    // A byRef parameter is a copy written back after the body, in parameter order. If one variable
    // is passed for two of them, the later parameter's value remains. An error in the body skips
    // the writing back.
    for (size_t k = 0; k < fn.params.size(); ++k)
        if (fn.params[k].byRef)
            store(*e.args[k], frame[fn.params[k].slot]);
}

void Interpreter::callHost(const Expr& e, ScriptValue& out)
{
    if (!host_)
        throw NilObjectException("The script has no host object");
    const HostMethod& m = *e.method;
    // Room for the most arguments a method takes, but only the values this call passes are made.
    struct Arguments {
        // Raw aligned memory, so unused places cost no construction. A call must not pass more
        // than kMaxParams arguments, as the room is fixed.
        alignas(ScriptValue) unsigned char room[HostBinding::kMaxParams * sizeof(ScriptValue)];
        size_t made = 0;
        ScriptValue* values() { return std::launder(reinterpret_cast<ScriptValue*>(room)); }
        ~Arguments()
        {
            for (size_t k = 0; k < made; ++k)
                values()[k].~ScriptValue();
        }
    } held;
    const size_t count = e.args.size();
    // made goes up only after a value is constructed, so the destructor destroys exactly those
    // that exist if something throws.
    for (; held.made < count; ++held.made)
        new (held.room + held.made * sizeof(ScriptValue)) ScriptValue();
    ScriptValue* args = held.values();
    for (size_t k = 0; k < count; ++k)
        eval(*e.args[k], args[k]);
    m.invoke(*host_, args, out);
    // As with script functions, byRef arguments are written back after the call, and only if it
    // did not throw.
    for (size_t k = 0; k < count; ++k)
        if (m.params[k].byRef)
            store(*e.args[k], args[k]);
}

void Interpreter::callBuiltin(const Expr& e, ScriptValue& out)
{
    using namespace Builtins;
    // These evaluate the argument each time they are used, so a case that needs a value twice has
    // to keep it in a variable.
    auto S = [&](size_t k) { return evalStr(*e.args[k]); };
    auto I = [&](size_t k) { return evalInt(*e.args[k]); };
    auto D = [&](size_t k) { return evalDbl(*e.args[k]); };
    // For a built-in call, slot is the number of the function and not the place of a variable.
    switch (e.slot) {
    case Len:
        out.i = static_cast<int64_t>(S(0).size());
        return;
    case Left:
        out.s = LeftText(S(0), I(1));
        return;
    case Right:
        out.s = RightText(S(0), I(1));
        return;
    case Mid:
        out.s = MidText(S(0), I(1), e.args.size() == 3 ? I(2) : -1);
        return;
    case InStr:
        // The optional start comes first, so with three arguments the two texts move up by one;
        // without it the search starts at 1.
        if (e.args.size() == 3)
            out.i = InStrText(I(0), S(1), S(2));
        else
            out.i = InStrText(1, S(0), S(1));
        return;
    case Replace:
    case ReplaceAll:
        out.s = ReplaceText(S(0), S(1), S(2), e.slot == ReplaceAll);
        return;
    case Uppercase:
        out.s = ToUpper(S(0));
        return;
    case Lowercase:
        out.s = ToLower(S(0));
        return;
    case Trim:
    case LTrim:
    case RTrim:
        // Trim passes true for both flags, LTrim only for the first and RTrim only for the second.
        out.s = TrimText(S(0), e.slot != RTrim, e.slot != LTrim);
        return;
    case Str:
    case CStr: {
        const TypeRef& t = e.args[0]->type;
        if (t.Is(ScriptType::String))
            out.s = S(0);
        else if (t.Is(ScriptType::Double))
            out.s = ScriptTypes::DoubleText(D(0));
        else
            out.s = ScriptTypes::IntText(I(0), t.base);
        return;
    }
    case Val:
        out.d = ValText(S(0));
        return;
    case Hex:
        out.s = HexText(I(0), e.args[0]->type.base);
        return;
    case Chr:
        out.s = ChrText(I(0));
        return;
    case Asc:
        out.i = AscText(S(0));
        return;
    case Abs:
        if (e.type.Is(ScriptType::Double)) {
            out.d = std::fabs(D(0));
        } else {
            int64_t v = I(0);
            // A UInt64 is returned as it is, since its high bit is no sign. The smallest value of
            // a signed type has no positive counterpart and wraps back to itself.
            out.i = e.type.Is(ScriptType::UInt64) ? v : ScriptTypes::Wrap(v < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : v, e.type.base);
        }
        return;
    case Min:
    case Max: {
        bool isMax = e.slot == Max;
        if (e.type.Is(ScriptType::Double)) {
            double r = D(0);
            for (size_t k = 1; k < e.args.size(); ++k) {
                double v = D(k);
                // Comparisons with NaN are false, so a NaN after the first argument is passed
                // over, while one in first place remains the result.
                if (isMax ? v > r : v < r)
                    r = v;
            }
            out.d = r;
        } else {
            int64_t r = I(0);
            for (size_t k = 1; k < e.args.size(); ++k) {
                int64_t v = I(k);
                int c = CompareInts(v, e.type.base, r, e.type.base);
                if (isMax ? c > 0 : c < 0)
                    r = v;
            }
            out.i = r;
        }
        return;
    }
    case Floor:
        out.d = std::floor(D(0));
        return;
    case Ceil:
        out.d = std::ceil(D(0));
        return;
    case Round:
        out.d = std::round(D(0));
        // Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
        return;
    case Sqrt: {
        double v = D(0);
        if (v < 0)
            Fail("The square root of a negative number");
        out.d = std::sqrt(v);
        return;
    }
    case Ubound: {
        ScriptValue arr;
        eval(*e.args[0], arr);
        // The last index, so an empty array gives -1, the same bound that empties one in Resize.
        out.i = static_cast<int64_t>(arr.a->items.size()) - 1;
        return;
    }
    case Append: {
        ScriptValue arr, item;
        // arr shares the script's array, so the push below is seen by the variable. The item is
        // evaluated into its own value first, which lets an array append one of its own elements.
        eval(*e.args[0], arr);
        eval(*e.args[1], item);
        if (static_cast<int64_t>(arr.a->items.size()) >= kMaxArrayItems)
            throw OutOfMemoryException("The array is too large to grow");
        arr.a->items.push_back(std::move(item));
        return;
    }
    case Split: {
        std::vector<std::string> parts = SplitText(S(0), e.args.size() == 2 ? S(1) : std::string(" "));
        out.a = std::make_shared<ScriptArray>();
        // Resize takes the default for added elements from this type, so a later Redim of the
        // result fills it with texts.
        out.a->element = TypeRef(ScriptType::String);
        out.a->items.resize(parts.size());
        for (size_t k = 0; k < parts.size(); ++k)
            out.a->items[k].s = std::move(parts[k]);
        return;
    }
    case Join: {
        ScriptValue arr;
        eval(*e.args[0], arr);
        std::string delimiter = e.args.size() == 2 ? S(1) : std::string(" ");
        out.s.clear();
        for (size_t k = 0; k < arr.a->items.size(); ++k) {
            // The delimiter goes before every element but the first, so an empty array gives an
            // empty text and a single element stands alone.
            if (k)
                out.s += delimiter;
            out.s += arr.a->items[k].s;
        }
        return;
    }
    case CountFields:
        out.i = CountFieldsText(S(0), S(1));
        return;
    case NthField:
        out.s = NthFieldText(S(0), S(1), I(2));
        return;
    case Format:
        out.s = FormatNumber(D(0), S(1));
        return;
    case Input:
        out.s = hooks_.InputText(e.args.empty() ? std::string() : S(0));
        return;
    default:
        return;
    }
}
