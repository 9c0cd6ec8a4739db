/*
 * Flattens integer expression trees into a linear list of steps whose operands are byte offsets
 * from one of four bases: temporaries, locals, globals and constants. Build and BuildStore each
 * run a Builder over one tree; it walks the tree depth first, hands what it cannot express to an
 * Eval step that refers back to the node, and closes the list with End. Join strings finished
 * lists together and rebases their indexes. The fallbacks are plain pointers into the tree, so the
 * tree must outlive the code.
 */
#include "framework/script/IntCode.h"

#include "framework/script/Ast.h"

namespace {

using Code = IntCode::Code;

struct Place {
    uint8_t base;
    uint32_t offset;
};

Place Temp(int k)
{
    return {IntCode::Temps, static_cast<uint32_t>(static_cast<size_t>(k) * sizeof(int64_t))};
}

Place SlotPlace(int slot, bool global)
{
    // Slots are whole ScriptValues and lie that far apart, while temporaries and constants are
    // packed as bare 64-bit integers.
    return {global ? IntCode::Globals : IntCode::Locals, static_cast<uint32_t>(static_cast<size_t>(slot) * sizeof(ScriptValue))};
}

// True where cutting a value to the width of the type can change it (ScriptTypes::Wrap).
bool Narrow(ScriptType t)
{
    switch (t) {
    case ScriptType::Boolean:
    case ScriptType::Int8:
    case ScriptType::Int16:
    case ScriptType::Int32:
    case ScriptType::UInt8:
    case ScriptType::UInt16:
    case ScriptType::UInt32:
        return true;
    default:
        return false;
    }
}

Code ComparisonCode(Op op)
{
    switch (op) {
    case Op::Eq:
        return Code::Eq;
    case Op::Ne:
        return Code::Ne;
    case Op::Lt:
        return Code::Lt;
    case Op::Le:
        return Code::Le;
    case Op::Gt:
        return Code::Gt;
    // Ge takes the default, so the caller must have checked IsComparison first.
    default:
        return Code::Ge;
    }
}

// True where evaluating the node calls nothing, so no variable it did not read can change meanwhile.
bool CallsNothing(const Expr& e)
{
    switch (e.kind) {
    case ExprKind::IntLit:
    case ExprKind::BoolLit:
    case ExprKind::DoubleLit:
    case ExprKind::StringLit:
    case ExprKind::Local:
    case ExprKind::Global:
    case ExprKind::Unary:
    case ExprKind::Binary:
    case ExprKind::Convert:
    case ExprKind::Index:
        for (const ExprPtr& a : e.args)
            if (!CallsNothing(*a))
                return false;
        return true;
    // Kinds not listed count as calling, which costs at most a spare Move in operands.
    default:
        return false;
    }
}

// Inner integer nodes: the roots worth compiling.
bool Compilable(const Expr& e)
{
    return e.type.UsesInt() &&
           (e.kind == ExprKind::Binary || e.kind == ExprKind::Unary || e.kind == ExprKind::Convert);
}

} // namespace

class IntCode::Builder {
public:
    Builder(IntCode& code, int line) : code_(code), line_(line) {}

    // Emits the steps of e; the value ends where the returned place says. Temporaries from next
    // up are free to use; a value computed here goes to temporary next.
    Place emit(const Expr& e, int next)
    {
        switch (e.kind) {
        case ExprKind::IntLit:
        case ExprKind::BoolLit:
            code_.constants_.push_back(e.integer);
            // The place holds a byte offset, not an index: the third constant lies at 16.
            return {Constants, static_cast<uint32_t>((code_.constants_.size() - 1) * sizeof(int64_t))};
        case ExprKind::Local:
        case ExprKind::Global:
            return SlotPlace(e.slot, e.kind == ExprKind::Global);
        default:
            break;
        }
        // The last temporary is kept for the node itself: deeper trees go to the interpreter.
        if (next + 1 >= kMaxTemps || !e.type.UsesInt())
            return fallback(e, next);
        switch (e.kind) {
        case ExprKind::Convert:
            return convert(e, next);
        case ExprKind::Unary:
            return unary(e, next);
        case ExprKind::Binary:
            return binary(e, next);
        default:
            return fallback(e, next);
        }
    }

    // The value into the slot: the last step writes there itself where it can.
    void store(Place value, Place slot)
    {
        Step* last = code_.steps_.empty() ? nullptr : &code_.steps_.back();
        // The last step can be redirected only if it produced this very temporary and runs on
        // every path. For an Int64 sum the Add then writes the slot itself; for an Int32 sum the
        // Wrap after it does. A value still lying in a variable or constant needs the Move.
        if (value.base == Temps && last && !joinAtEnd_ && last->dBase == Temps && last->d == value.offset) {
            last->dBase = slot.base;
            last->d = slot.offset;
        } else {
            push(Code::Move, slot, value);
        }
        end(slot);
    }

    void end(Place value) { push(Code::End, Temp(0), value); }

private:
    // Every step goes through here, which clears joinAtEnd_, as a jump to the old end now lands on
    // this step. The returned reference holds only until the next push, since the vector may move
    // its steps.
    Step& push(Code c, Place d, Place a = Temp(0), Place b = Temp(0), ScriptType type = ScriptType::None)
    {
        Step s{};
        s.code = c;
        s.dBase = d.base;
        s.d = d.offset;
        s.aBase = a.base;
        s.a = a.offset;
        s.bBase = b.base;
        s.b = b.offset;
        s.type = type;
        s.line = line_;
        joinAtEnd_ = false;
        code_.steps_.push_back(s);
        return code_.steps_.back();
    }

    // Brings a result back into the range of its type. Types of 64 bits, signed or not, need no
    // step, so the value stays where it was.
    Place wrapped(Place value, ScriptType t, int next)
    {
        if (!Narrow(t))
            return value;
        push(Code::Wrap, Temp(next), value, Temp(0), t);
        return Temp(next);
    }

    // Leaves the whole subtree to the interpreter; target is the node's index in fallbacks_.
    Place fallback(const Expr& e, int next)
    {
        code_.fallbacks_.push_back(&e);
        push(Code::Eval, Temp(next)).target = static_cast<uint32_t>(code_.fallbacks_.size() - 1);
        return Temp(next);
    }

    Place convert(const Expr& e, int next)
    {
        const Expr& from = *e.args[0];
        // A source such as Double or String has no integer place to read, so the interpreter
        // converts it.
        if (!from.type.UsesInt())
            return fallback(e, next);
        return wrapped(emit(from, next), e.type.base, next);
    }

    Place unary(const Expr& e, int next)
    {
        Place v = emit(*e.args[0], next);
        // A Boolean needs its own step: inverting the bits of 1 gives -2, which still counts as
        // true.
        if (e.op == Op::Not && e.type.Is(ScriptType::Boolean)) {
            push(Code::NotBool, Temp(next), v);
            return Temp(next);
        }
        push(e.op == Op::Not ? Code::Not : Code::Neg, Temp(next), v);
        // Even a negation can leave the range: for Int8, -(-128) is 128 and has to be cut to -128.
        return wrapped(Temp(next), e.type.base, next);
    }

    // Both operands, the left one first; a variable read on the left is copied before a call on
    // the right can change it.
    std::pair<Place, Place> operands(const Expr& e, int next)
    {
        Place a = emit(*e.args[0], next);
        // In x + f(), emit returns the slot of x without reading it, so a change that f makes to x
        // would show in the sum. The Move fixes the value first.
        if ((a.base == Locals || a.base == Globals) && !CallsNothing(*e.args[1])) {
            push(Code::Move, Temp(next), a);
            a = Temp(next);
        }
        // The right side starts one temporary higher, so it cannot overwrite a left value held in
        // Temp(next).
        return {a, emit(*e.args[1], next + 1)};
    }

    Place binary(const Expr& e, int next)
    {
        const Expr& left = *e.args[0];
        const Expr& right = *e.args[1];
        const ScriptType t = e.type.base;
        if (IsComparison(e.op)) {
            if (!left.type.UsesInt())
                return fallback(e, next);
            auto [a, b] = operands(e, next);
            // A UInt64 is kept in a signed 64-bit integer, so its largest value reads as -1 and
            // would compare below 0. Compare gets both operand types to tell such cases apart;
            // values of the other types keep their order as signed numbers.
            if (left.type.Is(ScriptType::UInt64) || right.type.Is(ScriptType::UInt64)) {
                Step& s = push(Code::Compare, Temp(next), a, b, left.type.base);
                s.typeB = right.type.base;
                s.op = e.op;
            } else {
                push(ComparisonCode(e.op), Temp(next), a, b);
            }
            return Temp(next);
        }
        // On the other integer types And and Or fall through to the switch below and evaluate both
        // operands.
        if ((e.op == Op::And || e.op == Op::Or) && t == ScriptType::Boolean)
            return shortCircuit(e, next);
        Code c;
        switch (e.op) {
        case Op::Add: c = Code::Add; break;
        case Op::Sub: c = Code::Sub; break;
        case Op::Mul: c = Code::Mul; break;
        case Op::And: c = Code::And; break;
        case Op::Or: c = Code::Or; break;
        case Op::Xor: c = Code::Xor; break;
        case Op::Shl: c = Code::Shl; break;
        case Op::Shr: c = t == ScriptType::UInt64 ? Code::ShrUnsigned : Code::ShrSigned; break;
        case Op::IntDiv:
        case Op::Mod: c = Code::Divide; break;
        default:
            return fallback(e, next);
        }
        auto [a, b] = operands(e, next);
        Step& s = push(c, Temp(next), a, b, t);
        s.op = e.op;
        // For shifts target carries a bit width and not a step index, so Join must not rebase it.
        if (c == Code::Shl || c == Code::ShrSigned || c == Code::ShrUnsigned)
            s.target = static_cast<uint32_t>(ScriptTypes::Bits(t));
        if (c == Code::Divide)
            return Temp(next);  // cut to its width already
        return wrapped(Temp(next), t, next);
    }

    // Boolean And and Or evaluate their right operand only where the left one leaves the answer open.
    Place shortCircuit(const Expr& e, int next)
    {
        // The left result doubles as the final one when the jump is taken: False And x leaves 0 in
        // Temp(next) and skips x. That is why the right side may reuse the same temporary.
        push(Code::IsTrue, Temp(next), emit(*e.args[0], next));
        // Kept as an index, since emitting the right operand may reallocate the steps. The target
        // is filled in once the end is known.
        const size_t jump = code_.steps_.size();
        push(e.op == Op::And ? Code::JumpIfZero : Code::JumpIfNotZero, Temp(next), Temp(next));
        push(Code::IsTrue, Temp(next), emit(*e.args[1], next));
        code_.steps_[jump].target = static_cast<uint32_t>(code_.steps_.size());
        // Set after the last push, which clears it. It keeps store from redirecting the second
        // IsTrue, as the slot would then stay unwritten whenever the jump skips that step.
        joinAtEnd_ = true;
        return Temp(next);
    }

    IntCode& code_;
    const int line_;
    bool joinAtEnd_ = false;  // a jump lands after the last step, which may not run
};

// Gives null for anything but an inner integer node, so callers need another way to evaluate the
// rest.
std::shared_ptr<const IntCode> IntCode::Build(const Expr& value, int line)
{
    if (!Compilable(value))
        return nullptr;
    auto code = std::make_shared<IntCode>();
    Builder builder(*code, line);
    builder.end(builder.emit(value, 0));
    return code;
}

// Like Build, but the value also lands in the variable's slot, and End names that slot as the
// result.
std::shared_ptr<const IntCode> IntCode::BuildStore(const Expr& value, int slot, bool global, int line)
{
    if (!Compilable(value))
        return nullptr;
    auto code = std::make_shared<IntCode>();
    Builder builder(*code, line);
    builder.store(builder.emit(value, 0), SlotPlace(slot, global));
    return code;
}

// Runs the parts one after another as a single list. Only what they write to slots survives,
// because the End of each part is dropped together with the value it names. No part may be null,
// though Build and BuildStore can return null.
std::shared_ptr<const IntCode> IntCode::Join(const std::vector<const IntCode*>& parts)
{
    auto whole = std::make_shared<IntCode>();
    for (const IntCode* part : parts) {
        // Taken before this part is appended, these are the shifts for its own offsets and
        // indexes. Temporaries and slots need none.
        const auto constants = static_cast<uint32_t>(whole->constants_.size() * sizeof(int64_t));
        const auto fallbacks = static_cast<uint32_t>(whole->fallbacks_.size());
        const auto steps = static_cast<uint32_t>(whole->steps_.size());
        for (Step s : part->steps_) {
            if (s.code == Code::End)
                continue;
            s.a += s.aBase == Constants ? constants : 0;
            s.b += s.bBase == Constants ? constants : 0;
            if (s.code == Code::Eval)
                s.target += fallbacks;
            // If three steps are already in place, a jump to 3 becomes a jump to 6. A jump to the
            // dropped End lands on the next part's first step or on the final End.
            if (s.code == Code::JumpIfZero || s.code == Code::JumpIfNotZero)
                s.target += steps;
            whole->steps_.push_back(s);
        }
        whole->constants_.insert(whole->constants_.end(), part->constants_.begin(), part->constants_.end());
        whole->fallbacks_.insert(whole->fallbacks_.end(), part->fallbacks_.begin(), part->fallbacks_.end());
    }
    Step end{};
    end.code = Code::End;
    whole->steps_.push_back(end);
    return whole;
}
