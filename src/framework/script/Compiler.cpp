/*
 * Turns a parsed program into one whose names, types and slots are settled, working in place on
 * the syntax tree. Names of a library come first, then function signatures, then the main code,
 * then function bodies; statements resolve their expressions bottom-up and may replace nodes
 * through the owning pointer. The scope stack, the loop stack and the current function are shared
 * state that decides what a name means and where its slot lies. Errors are collected while
 * compiling goes on, and integer step code is attached only when none were found.
 */
#include "framework/script/Compiler.h"

#include "framework/script/Builtins.h"
#include "framework/script/HostBinding.h"
#include "framework/script/IntCode.h"

#include "framework/script/Lexer.h"
#include <limits>

namespace {

// Works on resolved nodes: a plain Name or Call has been rewritten to one of these kinds by then.
// A Convert node is not among them, so a converted variable no longer counts as something that can
// be written to.
bool IsLvalue(const Expr& e)
{
    return e.kind == ExprKind::Local || e.kind == ExprKind::Global || e.kind == ExprKind::Index ||
           e.kind == ExprKind::HostProp;
}

// True when the target type can hold each value of the source. Unsigned to signed needs strictly
// more bits, so UInt64 to Int64 fails (64 is not above 64); signed to unsigned fails at any width
// because of negative values.
bool IntWidens(ScriptType from, ScriptType to)
{
    int a = ScriptTypes::Bits(from), b = ScriptTypes::Bits(to);
    bool ua = ScriptTypes::IsUnsigned(from), ub = ScriptTypes::IsUnsigned(to);
    if (ua == ub)
        return b >= a;
    return ua && !ub && b > a;
}

// The extra test is for UInt64: a negative number already fills 64 bits, so wrapping leaves its
// bits alone and the comparison by itself would accept -1.
bool LiteralFits(int64_t v, ScriptType t)
{
    return ScriptTypes::Wrap(v, t) == v && (t != ScriptType::UInt64 || v >= 0);
}

} // namespace

Compiler::Compiler(ProgramAst& program, const HostBinding* host, std::vector<CompileError>& errors)
    : program_(program), host_(host), errors_(errors)
{
}

// Scope 0 holds the top-level names and must exist before the library is adopted. The order of the
// following steps decides what each part of the program can see.
void Compiler::Compile()
{
    scopes_.emplace_back();
    if (program_.library)
        adoptLibrary();
    // Signatures come before any code, so main and the functions can call functions that stand
    // further down, with parameter and return types already known.
    declareFunctions();
    compileBlock(program_.main);
    // Bodies come after main because main's top-level assignments and Dims fill scope 0, and a
    // function may use those variables.
    for (auto& fn : program_.functions)
        compileFunction(*fn);
    program_.binding = host_;
    // The list is built from scope 0 alone, so names declared in nested blocks of main are left
    // out although their slots are global too. It has the form that adoptLibrary reads when this
    // program serves as a library.
    for (const auto& [key, v] : scopes_[0])
        program_.topLevel.push_back({key, v.slot, v.type, v.constant});
    // A statement that failed may hold unresolved nodes or a missing target, which the next pass
    // could not work on.
    if (!errors_.empty())
        return;
    attachIntCode(program_.main);
    for (auto& fn : program_.functions)
        attachIntCode(fn->body);
}

// Once every name is resolved: integer assignments and conditions get their steps.
void Compiler::attachIntCode(Block& block)
{
    for (StmtPtr& s : block) {
        // An array element or a host property as target gets no store code, since BuildStore is
        // given one slot number and a flag for local or global.
        if (s->kind == StmtKind::Assign && s->target->type.UsesInt() &&
            (s->target->kind == ExprKind::Local || s->target->kind == ExprKind::Global))
            s->intCode = IntCode::BuildStore(*s->value, s->target->slot, s->target->kind == ExprKind::Global, s->line);
        if (s->kind == StmtKind::Dim && s->value)
            s->intCode = IntCode::BuildStore(*s->value, s->slot, s->global, s->line);
        for (ExprPtr& c : s->conditions)
            c->intCode = IntCode::Build(*c, s->line);
        // Inner blocks go first: the join below collects the codes that this call attaches to the
        // statements of the loop body.
        for (Block& b : s->blocks)
            attachIntCode(b);
        const bool loop = s->kind == StmtKind::For || s->kind == StmtKind::ForEach || s->kind == StmtKind::While ||
                          s->kind == StmtKind::Do;
        if (loop && !s->blocks[0].empty()) {
            // A body of integer assignments only runs as one code.
            std::vector<const IntCode*> parts;
            // The kind is tested as well as the code, because a nested loop can carry a joined
            // code of its own. That code covers only the nested body, not its counting or
            // conditions, so it must not be taken as a part.
            for (const StmtPtr& inner : s->blocks[0])
                if (inner->intCode && (inner->kind == StmtKind::Assign || inner->kind == StmtKind::Dim))
                    parts.push_back(inner->intCode.get());
            // The counts match only if each statement of the body gave a part. A body of two
            // assignments and a Print yields 2 against 3 and stays without a joined code.
            if (parts.size() == s->blocks[0].size())
                s->intCode = IntCode::Join(parts);
        }
    }
}

// The library's functions and top-level variables become names of this program, as if its text
// stood in front of the program's.
void Compiler::adoptLibrary()
{
    const ProgramAst& library = *program_.library;
    for (const auto& fn : library.functions)
        functions_[Lexer::Lowered(fn->name)] = fn.get();
    for (const TopLevelName& n : library.topLevel)
        scopes_[0][n.key] = Var{n.slot, n.type, true, n.constant};
    // Continuing from the library's count keeps its slots untouched: with three library globals in
    // slots 0 to 2, the program's first own global gets slot 3. Count and type list are copied
    // together so that a slot number still indexes its type.
    program_.globalCount = library.globalCount;
    program_.globalTypes = library.globalTypes;
}

// The key must already be lower case. Any match counts, whether the host has the name as a
// property or as a method.
bool Compiler::isBuiltinOrHostName(const std::string& key) const
{
    return Builtins::Find(key) >= 0 || (host_ && (host_->FindProperty(key) || host_->Methods(key)));
}

void Compiler::declareFunctions()
{
    for (auto& fn : program_.functions) {
        std::string key = Lexer::Lowered(fn->name);
        // Here the clash is only noted in the flag and the function is still declared; it concerns
        // names that the library's own code could have met with another meaning.
        if (program_.library && (isBuiltinOrHostName(key) || scopes_[0].count(key)))
            libraryConflict_ = true;
        // Library functions are already in the table, so reusing one of their names is reported as
        // a duplicate too. The first declaration stays the one that calls reach.
        if (functions_.count(key)) {
            errors_.push_back({fn->line, CompileError::Duplicate, "There is already a function named " + fn->name});
            continue;
        }
        functions_[key] = fn.get();
        try {
            for (Param& p : fn->params)
                p.type = typeFromName(p.typeName, p.isArray, p.line);
            if (!fn->isSub)
                fn->returnType = typeFromName(fn->returnTypeName, fn->returnsArray, fn->line);
        } catch (const Failure&) {
        }
    }
}

// Function bodies see their own scopes and scope 0. Parameters get a scope at index 1 and the body
// block opens another above it, so a Dim in the body may reuse a parameter's name and hides it
// from there on.
void Compiler::compileFunction(FunctionDecl& fn)
{
    currentFn_ = &fn;
    scopes_.resize(1);
    scopes_.emplace_back();
    functionScopeBase_ = scopes_.size() - 1;
    for (Param& p : fn.params) {
        if (scopes_.back().count(Lexer::Lowered(p.name))) {
            errors_.push_back({p.line, CompileError::Duplicate, "Parameter " + p.name + " is declared twice"});
            continue;
        }
        try {
            // Parameters are declared in order before the body, so they take the function's slots
            // ahead of its local variables.
            p.slot = declare(p.name, p.type, p.line).slot;
        } catch (const Failure&) {
        }
    }
    compileBlock(fn.body);
    scopes_.resize(1);
    // Without a current function, newSlot hands out global slots again.
    currentFn_ = nullptr;
    functionScopeBase_ = 0;
}

void Compiler::compileBlock(Block& block)
{
    // Only main's outermost block works directly in scope 0, which is what makes its variables
    // visible to functions. Blocks inside main get a scope of their own like those in a function.
    bool nested = !(currentFn_ == nullptr && &block == &program_.main);
    if (nested)
        scopes_.emplace_back();
    for (auto& s : block) {
        // An error ends the statement it occurs in and compiling goes on with the next, so one
        // pass can report several. Nested blocks catch their own, so a bad statement inside a loop
        // does not stop the rest of that loop from being checked.
        try {
            compileStmt(s);
        } catch (const Failure&) {
        }
    }
    if (nested)
        scopes_.pop_back();
}

void Compiler::compileStmt(StmtPtr& sp)
{
    Stmt& s = *sp;
    switch (s.kind) {
    case StmtKind::Dim:
        compileDim(s);
        break;
    case StmtKind::Const: {
        // The value is resolved before the name is declared, so a constant cannot refer to itself;
        // the same name in its value means an outer variable.
        resolve(s.value);
        TypeRef t = s.typeName.empty() ? s.value->type : typeFromName(s.typeName, false, s.line);
        s.value = convert(std::move(s.value), t, "the constant " + s.name);
        Var v = declare(s.name, t, s.line, true);
        s.slot = v.slot;
        s.global = v.global;
        s.type = t;
        break;
    }
    case StmtKind::Assign:
        compileAssign(s);
        break;
    case StmtKind::Call:
        // Goes straight to resolveCall, because resolve refuses a call without a result, and a sub
        // used as a statement has none.
        resolveCall(s.value);
        break;
    case StmtKind::If:
        for (auto& c : s.conditions) {
            resolve(c);
            c = convert(std::move(c), TypeRef(ScriptType::Boolean), "the condition");
        }
        for (auto& b : s.blocks)
            compileBlock(b);
        break;
    case StmtKind::For:
        compileFor(s);
        break;
    case StmtKind::ForEach:
        compileForEach(s);
        break;
    case StmtKind::While:
    case StmtKind::Do:
        // Conditions are resolved before the body's scope opens. A variable first declared inside
        // the body is therefore unknown to the loop's condition, even where the condition is
        // written after the body.
        for (auto& c : s.conditions) {
            resolve(c);
            c = convert(std::move(c), TypeRef(ScriptType::Boolean), "the loop condition");
        }
        loops_.push_back(s.kind);
        compileBlock(s.blocks[0]);
        loops_.pop_back();
        break;
    case StmtKind::Select:
        compileSelect(s);
        break;
    case StmtKind::Try:
        compileTry(s);
        break;
    case StmtKind::Raise:
        resolve(s.value);
        // An Error value is passed on unchanged. Anything else must already be a String, as no
        // other type converts to one: Raise 5 is a type mismatch.
        if (!s.value->type.Is(ScriptType::Error))
            s.value = convert(std::move(s.value), TypeRef(ScriptType::String), "Raise");
        if (s.value2) {
            resolve(s.value2);
            s.value2 = convert(std::move(s.value2), TypeRef(ScriptType::Int32), "the error number");
        }
        break;
    case StmtKind::Return:
        // A function must give a value, converted to its declared type. A sub and the main code
        // may use Return only without one.
        if (currentFn_ && !currentFn_->isSub) {
            if (!s.value)
                fail(s.line, CompileError::Syntax, "Return in function " + currentFn_->name + " needs a value");
            resolve(s.value);
            s.value = convert(std::move(s.value), currentFn_->returnType, "the result of " + currentFn_->name);
        } else if (s.value) {
            fail(s.line, CompileError::Syntax, currentFn_ ? "A sub returns no value" : "The script's own code returns no value");
        }
        break;
    case StmtKind::Exit: {
        // Searches from the innermost loop outwards, so Exit may name a loop further out: Exit
        // While is allowed in a For that stands inside a While. Exit For accepts both For and For
        // Each.
        auto want = [&](StmtKind k) {
            for (auto it = loops_.rbegin(); it != loops_.rend(); ++it)
                if (*it == k)
                    return true;
            return false;
        };
        if ((s.exitKind == ExitKind::For && !want(StmtKind::For) && !want(StmtKind::ForEach)) ||
            (s.exitKind == ExitKind::While && !want(StmtKind::While)) || (s.exitKind == ExitKind::Do && !want(StmtKind::Do)))
            fail(s.line, CompileError::Misplaced, "Exit names a loop that does not enclose it");
        if (s.exitKind == ExitKind::Method && !currentFn_)
            fail(s.line, CompileError::Misplaced, "Exit Sub or Exit Function outside a sub or function");
        break;
    }
    case StmtKind::Print:
        resolve(s.value);
        if (!s.value->type.IsScalar() || s.value->type.Is(ScriptType::Error))
            fail(s.line, CompileError::TypeMismatch, "Print needs a text or a number, not " + s.value->type.Name());
        // Wraps the value in a finished call of the built-in CStr, with type and slot set by hand,
        // so that Print has a String operand in the tree whatever was written. The node never
        // passes through resolveBuiltin.
        if (!s.value->type.Is(ScriptType::String)) {
            auto c = std::make_unique<Expr>(ExprKind::Builtin, s.line);
            c->slot = Builtins::CStr;
            c->type = TypeRef(ScriptType::String);
            c->args.push_back(std::move(s.value));
            s.value = std::move(c);
        }
        break;
    case StmtKind::Redim:
        resolve(s.target);
        if (!s.target->type.array)
            fail(s.line, CompileError::TypeMismatch, "Redim needs an array, " + s.target->text + " is a " + s.target->type.Name());
        expectLvalue(*s.target, "Redim");
        resolve(s.value);
        s.value = convert(std::move(s.value), TypeRef(ScriptType::Int64), "the new upper bound");
        break;
    }
}

// The initial value and the size are resolved before the variable is declared, so Dim x = x reads
// an x of an outer scope. The type is the written one, or else that of the value.
void Compiler::compileDim(Stmt& s)
{
    if (s.value)
        resolve(s.value);
    TypeRef t;
    if (!s.typeName.empty())
        t = typeFromName(s.typeName, s.typeIsArray, s.line);
    else if (s.value)
        t = s.value->type;
    if (t.IsNone())
        fail(s.line, CompileError::TypeMismatch, "Variable " + s.name + " cannot hold the value of a sub");
    // In a Dim the target holds the array's upper bound, not something to be assigned.
    if (s.target) {
        resolve(s.target);
        s.target = convert(std::move(s.target), TypeRef(ScriptType::Int64), "the array's upper bound");
        if (s.value)
            fail(s.line, CompileError::Syntax, "An array declared with a size takes no initial value");
    }
    if (s.value)
        s.value = convert(std::move(s.value), t, "the initial value of " + s.name);
    Var v = declare(s.name, t, s.line);
    s.slot = v.slot;
    s.global = v.global;
    s.type = t;
}

void Compiler::compileAssign(Stmt& s)
{
    resolve(s.value);
    Expr& target = *s.target;
    // The target is a bare name that no variable has. It is then a function, which is refused, a
    // host property, which is resolved further down, or a new variable.
    if (target.kind == ExprKind::Name && !lookup(Lexer::Lowered(target.text))) {
        std::string key = Lexer::Lowered(target.text);
        bool known = functions_.count(key) || (host_ && (host_->FindProperty(key) || host_->Methods(key))) ||
                     Builtins::Find(key) >= 0;
        if (known && !(host_ && host_->FindProperty(key)))
            fail(s.line, CompileError::Misplaced, target.text + " is a function and cannot be assigned");
        if (!known) {
            // The first assignment to a new name declares it with the type of the value.
            if (s.value->type.IsNone())
                fail(s.line, CompileError::TypeMismatch, "A sub has no value to assign to " + target.text);
            TypeRef t = s.value->type;
            // The variable belongs to the innermost open block. If it is first assigned inside an
            // If, its name is gone after that block, and a later assignment outside declares
            // another variable with another slot.
            Var v = declare(target.text, t, s.line);
            // This replaces and frees the node that the local reference target points to, so that
            // reference must not be used afterwards. No conversion is needed, since the variable
            // has just taken the value's type.
            s.target = varRef(v, target.line);
            return;
        }
    }
    if (target.kind == ExprKind::Call) {
        std::string key = Lexer::Lowered(target.text);
        const Var* v = lookup(key);
        if (!v && host_ && host_->Methods(key)) {
            // Name(args) = value reaches the host's assignment form.
            s.target->args.push_back(std::move(s.value));
            if (!resolveHostCall(s.target, key, true))
                fail(s.line, CompileError::WrongArguments, "The host has no assignment form " + target.text + " for these arguments");
            // From here on the statement is an ordinary call held in value, and its target is
            // empty. The changed kind also keeps attachIntCode from reading that target.
            s.kind = StmtKind::Call;
            s.value = std::move(s.target);
            return;
        }
    }
    resolve(s.target);
    if (s.target->kind == ExprKind::Local || s.target->kind == ExprKind::Global) {
        // The reference node carries no mark for constants, so the variable is looked up again by
        // the name that resolveName kept in the node's text.
        const Var* v = lookup(Lexer::Lowered(s.target->text));
        if (v && v->constant)
            fail(s.line, CompileError::Misplaced, "The constant " + s.target->text + " cannot be assigned");
    }
    expectLvalue(*s.target, "an assignment");
    s.value = convert(std::move(s.value), s.target->type, "the assignment to " + s.target->text);
}

void Compiler::compileFor(Stmt& s)
{
    // Start, end and step are resolved before the loop variable is declared, so with For i As a
    // type, an i in the bounds means an outer variable.
    resolve(s.value);
    resolve(s.value2);
    if (s.step)
        resolve(s.step);
    if (!s.declares && !lookup(Lexer::Lowered(s.name))) {
        // A new loop variable without "As" outlives the loop, like any variable made by assignment.
        TypeRef t = s.value->type;
        // The type comes from both ends: in For i = 1 To 3000000000 the start is an Int32 literal
        // but the end is Int64. If the end is a Double, the variable keeps the start's integer
        // type and the end is converted.
        if (t.IsInteger() && s.value2->type.IsInteger())
            t = TypeRef(ScriptTypes::IntegerResult(t.base, s.value2->type.base));
        declare(s.name, t, s.line);
    }
    scopes_.emplace_back();
    TypeRef t;
    if (s.declares) {
        t = typeFromName(s.typeName, false, s.line);
        Var v = declare(s.name, t, s.line);
        s.target = varRef(v, s.line);
    } else if (const Var* v = lookup(Lexer::Lowered(s.name))) {
        if (v->constant)
            fail(s.line, CompileError::Misplaced, "The constant " + s.name + " cannot count a loop");
        s.target = varRef(*v, s.line);
        t = v->type;
    }
    s.target->text = s.name;
    if (!t.IsNumeric())
        fail(s.line, CompileError::TypeMismatch, "The loop variable " + s.name + " must be a number, not " + t.Name());
    // The end is kept in 64 bits instead of the variable's own type. An Int32 variable with the
    // end 3000000000 keeps that number as its limit, where converting it to Int32 would wrap it to
    // -1294967296.
    TypeRef bound = t.Is(ScriptType::Double) ? TypeRef(ScriptType::Double)
                                             : TypeRef(t.Is(ScriptType::UInt64) ? ScriptType::UInt64 : ScriptType::Int64);
    s.type = bound;
    s.value = convert(std::move(s.value), t, "the start of the loop");
    s.value2 = convert(std::move(s.value2), bound, "the end of the loop");
    // For integers the step is a signed Int64 even when the variable is unsigned, so it can be
    // negative.
    if (s.step)
        s.step = convert(std::move(s.step), t.Is(ScriptType::Double) ? bound : TypeRef(ScriptType::Int64), "the step of the loop");
    loops_.push_back(StmtKind::For);
    compileBlock(s.blocks[0]);
    loops_.pop_back();
    scopes_.pop_back();
}

void Compiler::compileForEach(Stmt& s)
{
    resolve(s.value);
    if (!s.value->type.array)
        fail(s.line, CompileError::TypeMismatch, "For Each needs an array, not " + s.value->type.Name());
    TypeRef elem = s.value->type.Element();
    scopes_.emplace_back();
    if (s.declares) {
        TypeRef t = typeFromName(s.typeName, false, s.line);
        // The types must be equal; unlike in a counted loop, no conversion is made between the
        // element and the variable.
        if (t != elem)
            fail(s.line, CompileError::TypeMismatch, "The loop variable is " + t.Name() + " but the array holds " + elem.Name());
        s.target = varRef(declare(s.name, t, s.line), s.line);
    } else if (const Var* v = lookup(Lexer::Lowered(s.name))) {
        if (v->type != elem || v->constant)
            fail(s.line, CompileError::TypeMismatch, "The loop variable " + s.name + " is " + v->type.Name() + " but the array holds " + elem.Name());
        s.target = varRef(*v, s.line);
    } else {
        // Declared after the loop's scope was opened, so this variable ends with the loop, unlike
        // the new variable of a counted loop.
        s.target = varRef(declare(s.name, elem, s.line), s.line);
    }
    loops_.push_back(StmtKind::ForEach);
    compileBlock(s.blocks[0]);
    loops_.pop_back();
    scopes_.pop_back();
}

void Compiler::compileSelect(Stmt& s)
{
    resolve(s.value);
    TypeRef t = s.value->type;
    if (!t.IsScalar() || t.IsNone() || t.Is(ScriptType::Error))
        fail(s.line, CompileError::TypeMismatch, "Select Case needs a number, a text or a boolean, not " + t.Name());
    // The tested value lives in a hidden slot; each Case becomes one condition over it.
    bool global = false;
    s.hiddenSlot = newSlot(t, global);
    s.global = global;
    // A stand-alone Var that is never entered in a scope: script code cannot name the slot, and
    // only the conditions built here refer to it.
    Var hidden{s.hiddenSlot, t, global, false};
    for (auto& clauses : s.cases) {
        ExprPtr cond;
        for (auto& c : clauses) {
            // Builds "tested value op rhs" as an unresolved node. The line is read from rhs before
            // its ownership moves into the arguments.
            auto compare = [&](Op op, ExprPtr rhs) {
                auto b = std::make_unique<Expr>(ExprKind::Binary, rhs->line);
                b->op = op;
                b->args.push_back(varRef(hidden, rhs->line));
                b->args.push_back(std::move(rhs));
                return b;
            };
            ExprPtr one;
            if (c.kind == CaseClause::Range) {
                // A range becomes two comparisons joined by And: Case 5 To 7 gives value >= 5 And
                // value <= 7, with both ends included.
                one = std::make_unique<Expr>(ExprKind::Binary, c.a->line);
                one->op = Op::And;
                one->args.push_back(compare(Op::Ge, std::move(c.a)));
                one->args.push_back(compare(Op::Le, std::move(c.b)));
            } else {
                one = compare(c.kind == CaseClause::Is ? c.op : Op::Eq, std::move(c.a));
            }
            if (!cond) {
                cond = std::move(one);
            } else {
                // Clauses are chained from the left with Or. Case 1, 5 To 7, Is > 10 becomes ((v =
                // 1) Or (v >= 5 And v <= 7)) Or (v > 10).
                auto o = std::make_unique<Expr>(ExprKind::Binary, one->line);
                o->op = Op::Or;
                o->args.push_back(std::move(cond));
                o->args.push_back(std::move(one));
                cond = std::move(o);
            }
        }
        if (cond) {
            // Resolving the finished tree checks each case value against the tested type, so a
            // text as Case of a number is reported here. The result is a Boolean and needs no
            // conversion.
            resolve(cond);
            s.conditions.push_back(std::move(cond));
        }
    }
    // The case expressions have been moved into the conditions, which leaves empty pointers in the
    // clauses.
    s.cases.clear();
    for (auto& b : s.blocks)
        compileBlock(b);
}

void Compiler::compileTry(Stmt& s)
{
    ++tryDepth_;
    compileBlock(s.blocks[0]);
    --tryDepth_;
    // The error variable gets a scope around the second block, so it is unknown in the tried block
    // and after the statement.
    scopes_.emplace_back();
    if (!s.name.empty()) {
        Var v = declare(s.name, TypeRef(ScriptType::Error), s.line);
        s.slot = v.slot;
        s.global = v.global;
    }
    compileBlock(s.blocks[1]);
    scopes_.pop_back();
}

// Sets the node's type after those of its operands and may exchange the node itself, so callers
// must go on with the pointer they passed and not with an earlier reference to the node.
void Compiler::resolve(ExprPtr& e)
{
    switch (e->kind) {
    case ExprKind::IntLit:
        e->type = e->nilLiteral ? TypeRef(ScriptType::Object) : literalType(*e);
        break;
    case ExprKind::DoubleLit:
        e->type = TypeRef(ScriptType::Double);
        break;
    case ExprKind::StringLit:
        e->type = TypeRef(ScriptType::String);
        break;
    case ExprKind::BoolLit:
        e->type = TypeRef(ScriptType::Boolean);
        break;
    case ExprKind::Name:
        resolveName(e);
        break;
    case ExprKind::Call:
        resolveCall(e);
        // Catches subs and built-ins such as Append when they stand where a value is needed.
        if (e->type.IsNone() && e->kind != ExprKind::Index)
            fail(e->line, CompileError::TypeMismatch, e->text + " returns no value");
        break;
    case ExprKind::Member:
        resolveMember(e);
        break;
    case ExprKind::Unary:
        resolveUnary(e);
        break;
    case ExprKind::Binary:
        resolveBinary(e);
        break;
    default:
        break;  // already resolved (the compiler builds some nodes itself)
    }
}

// Variables win over functions, host methods and built-ins. A host name that is both property and
// method is read as the property, unless a function or a built-in has that name too.
void Compiler::resolveName(ExprPtr& e)
{
    std::string key = Lexer::Lowered(e->text);
    if (const Var* v = lookup(key)) {
        // A reference node starts without text, so the written name is saved before the old node
        // is replaced; later messages and the constant check in compileAssign need it.
        std::string text = e->text;
        e = varRef(*v, e->line);
        e->text = text;
        return;
    }
    if (functions_.count(key) || (host_ && host_->Methods(key) && !host_->FindProperty(key)) || Builtins::Find(key) >= 0) {
        e->kind = ExprKind::Call;  // a call without parentheses
        resolveCall(e);
        if (e->type.IsNone())
            fail(e->line, CompileError::TypeMismatch, e->text + " returns no value");
        return;
    }
    if (host_) {
        if (const HostProperty* p = host_->FindProperty(key)) {
            e->kind = ExprKind::HostProp;
            e->property = p;
            e->type = p->type;
            return;
        }
    }
    fail(e->line, CompileError::UnknownName, "Unknown name \"" + e->text + "\"");
}

// Name(args) can be an array element or a call. The first match decides: variable, script
// function, host method, built-in. A variable declared as Left therefore hides the built-in, and
// Left(s, 2) is then an error unless the variable is an array.
void Compiler::resolveCall(ExprPtr& e)
{
    std::string key = Lexer::Lowered(e->text);
    if (e->kind == ExprKind::Name)
        e->kind = ExprKind::Call;
    if (const Var* v = lookup(key)) {
        if (!v->type.array)
            fail(e->line, CompileError::TypeMismatch, e->text + " is not an array and cannot be indexed");
        if (e->args.size() != 1)
            fail(e->line, CompileError::WrongArguments, "An array takes one index");
        std::string text = e->text;
        ExprPtr arr = varRef(*v, e->line);
        arr->text = text;
        resolve(e->args[0]);
        ExprPtr index = convert(std::move(e->args[0]), TypeRef(ScriptType::Int64), "the index");
        e->args.clear();
        // An Index node has the array as its first operand and the Int64 index as its second.
        e->args.push_back(std::move(arr));
        e->args.push_back(std::move(index));
        e->kind = ExprKind::Index;
        e->type = v->type.Element();
        return;
    }
    auto fn = functions_.find(key);
    if (fn != functions_.end()) {
        resolveFunctionCall(e, fn->second);
        return;
    }
    if (host_ && host_->Methods(key)) {
        // Once the host has methods of this name, a failed match is an error and a built-in of the
        // same name is not tried. The arguments are resolved by then, so the message can list
        // their types.
        if (!resolveHostCall(e, key, false)) {
            std::string types;
            for (auto& a : e->args)
                types += (types.empty() ? "" : ", ") + a->type.Name();
            fail(e->line, CompileError::WrongArguments, "No form of " + e->text + " takes (" + types + ")");
        }
        return;
    }
    int id = Builtins::Find(key);
    if (id >= 0) {
        resolveBuiltin(e, id);
        return;
    }
    if (host_ && host_->FindProperty(key))
        fail(e->line, CompileError::TypeMismatch, e->text + " is a property and takes no arguments");
    fail(e->line, CompileError::UnknownName, "Unknown name \"" + e->text + "\"");
}

void Compiler::resolveFunctionCall(ExprPtr& e, const FunctionDecl* fn)
{
    if (e->args.size() != fn->params.size())
        fail(e->line, CompileError::WrongArguments,
             fn->name + " takes " + std::to_string(fn->params.size()) + " arguments, not " + std::to_string(e->args.size()));
    for (size_t i = 0; i < e->args.size(); ++i) {
        resolve(e->args[i]);
        const Param& p = fn->params[i];
        // A ByRef argument must be a writable place of exactly the parameter's type. Converting it
        // would put a temporary value in place of the variable.
        if (p.byRef) {
            expectLvalue(*e->args[i], "a ByRef argument");
            if (e->args[i]->type != p.type)
                fail(e->line, CompileError::TypeMismatch,
                     "ByRef parameter " + p.name + " needs a " + p.type.Name() + " variable, not " + e->args[i]->type.Name());
        } else {
            e->args[i] = convert(std::move(e->args[i]), p.type, "parameter " + p.name + " of " + fn->name);
        }
    }
    e->kind = ExprKind::FuncCall;
    e->function = fn;
    e->type = fn->isSub ? TypeRef() : fn->returnType;
}

// Picks the form with the lowest sum of conversion costs. With an Int32 variable and a Double, the
// form (Int32, Int32) costs 0 + 4 and (Int64, Double) costs 1 + 0, so the second wins. Returns
// false when none fits, and the caller words the error.
bool Compiler::resolveHostCall(ExprPtr& e, const std::string& key, bool assignment)
{
    for (auto& a : e->args)
        resolve(a);
    const HostMethod* best = nullptr;
    int bestCost = std::numeric_limits<int>::max();
    bool tie = false;
    for (const HostMethod* m : *host_->Methods(key)) {
        if (m->assignmentForm != assignment || m->params.size() != e->args.size())
            continue;
        int cost = 0;
        for (size_t i = 0; i < m->params.size() && cost >= 0; ++i) {
            const HostParam& p = m->params[i];
            if (p.byRef) {
                // A ByRef parameter either matches exactly at no cost or rules the form out; the
                // negative cost ends the loop over the parameters.
                cost = IsLvalue(*e->args[i]) && e->args[i]->type == p.type ? cost : -1;
                continue;
            }
            int c = conversionCost(*e->args[i], p.type);
            cost = c < 0 ? -1 : cost + c;
        }
        if (cost < 0)
            continue;
        if (cost < bestCost) {
            best = m;
            bestCost = cost;
            // A cheaper form clears an earlier tie, so only a tie at the lowest cost is reported.
            tie = false;
        } else if (cost == bestCost) {
            tie = true;
        }
    }
    if (!best)
        return false;
    if (tie)
        fail(e->line, CompileError::WrongArguments, "The call of " + e->text + " fits more than one of its forms equally well");
    // Arguments are converted only after the choice, because the costs of all forms have to be
    // judged on the types as written.
    for (size_t i = 0; i < e->args.size(); ++i)
        if (!best->params[i].byRef)
            e->args[i] = convert(std::move(e->args[i]), best->params[i].type, "argument " + std::to_string(i + 1) + " of " + e->text);
    e->kind = ExprKind::HostCall;
    e->method = best;
    e->type = best->result;
    return true;
}

void Compiler::checkArgs(const Expr& e, size_t min, size_t max)
{
    if (e.args.size() < min || e.args.size() > max) {
        std::string want = min == max ? std::to_string(min) : std::to_string(min) + " to " + std::to_string(max);
        fail(e.line, CompileError::WrongArguments,
             e.text + " takes " + want + " arguments, not " + std::to_string(e.args.size()));
    }
}

// Resolves the arguments, then checks their number and types for each function and sets the result
// type. The comma chains run from left to right, so checkArgs has to come first: the helpers index
// the argument list without checking its length.
void Compiler::resolveBuiltin(ExprPtr& e, int id)
{
    using namespace Builtins;
    const TypeRef S(ScriptType::String), I64(ScriptType::Int64), I32(ScriptType::Int32), D(ScriptType::Double);
    for (auto& a : e->args)
        resolve(a);
    auto arg = [&](size_t i, TypeRef t) { e->args[i] = convert(std::move(e->args[i]), t, "argument " + std::to_string(i + 1) + " of " + e->text); };
    auto needScalar = [&](size_t i) {
        if (!e->args[i]->type.IsScalar() || e->args[i]->type.Is(ScriptType::Error) || e->args[i]->type.IsNone())
            fail(e->line, CompileError::TypeMismatch, e->text + " needs a text or a number, not " + e->args[i]->type.Name());
    };
    auto needNumber = [&](size_t i) {
        if (!e->args[i]->type.IsNumeric())
            fail(e->line, CompileError::TypeMismatch, e->text + " needs a number, not " + e->args[i]->type.Name());
    };
    auto needArray = [&](size_t i) {
        if (!e->args[i]->type.array)
            fail(e->line, CompileError::TypeMismatch, e->text + " needs an array, not " + e->args[i]->type.Name());
    };
    switch (id) {
    case Len:
        checkArgs(*e, 1, 1), arg(0, S), e->type = I64;
        break;
    case Left:
    case Right:
        checkArgs(*e, 2, 2), arg(0, S), arg(1, I64), e->type = S;
        break;
    case Mid:
        checkArgs(*e, 2, 3), arg(0, S), arg(1, I64), e->type = S;
        if (e->args.size() == 3)
            arg(2, I64);
        break;
    case InStr:
        checkArgs(*e, 2, 3);
        // The optional start comes first, not last: InStr(3, s, find) against InStr(s, find). The
        // number of arguments decides what the first one means.
        if (e->args.size() == 3)
            arg(0, I64), arg(1, S), arg(2, S);
        else
            arg(0, S), arg(1, S);
        e->type = I64;
        break;
    case Replace:
    case ReplaceAll:
        checkArgs(*e, 3, 3), arg(0, S), arg(1, S), arg(2, S), e->type = S;
        break;
    case Uppercase:
    case Lowercase:
    case Trim:
    case LTrim:
    case RTrim:
        checkArgs(*e, 1, 1), arg(0, S), e->type = S;
        break;
    case Str:
    case CStr:
        checkArgs(*e, 1, 1), needScalar(0), e->type = S;
        break;
    case Val:
        checkArgs(*e, 1, 1), arg(0, S), e->type = D;
        break;
    case Hex:
        checkArgs(*e, 1, 1);
        // An integer keeps its own type instead of being widened, as HexText takes the type along
        // with the value. Other arguments go through Int64.
        if (!e->args[0]->type.IsInteger())
            arg(0, I64);
        e->type = S;
        break;
    case Chr:
        checkArgs(*e, 1, 1), arg(0, I64), e->type = S;
        break;
    case Asc:
        checkArgs(*e, 1, 1), arg(0, S), e->type = I32;
        break;
    case Abs:
        checkArgs(*e, 1, 1), needNumber(0);
        e->type = e->args[0]->type.IsInteger() ? TypeRef(ScriptTypes::IntegerResult(e->args[0]->type.base, ScriptType::Int32)) : D;
        arg(0, e->type);
        break;
    case Min:
    case Max: {
        // There is no upper limit, so checkArgs is called only when it is certain to fail.
        if (e->args.size() < 2)
            checkArgs(*e, 2, 2);
        TypeRef t = e->args[0]->type;
        for (size_t i = 0; i < e->args.size(); ++i) {
            needNumber(i);
            const TypeRef& a = e->args[i]->type;
            // The common type is gathered over all arguments before any is converted. Max(1, 2.5,
            // 3) starts as Int32, turns Double at the second argument and stays so, and then all
            // three are converted to Double.
            t = (t.Is(ScriptType::Double) || a.Is(ScriptType::Double)) ? D : TypeRef(ScriptTypes::IntegerResult(t.base, a.base));
        }
        for (size_t i = 0; i < e->args.size(); ++i)
            arg(i, t);
        e->type = t;
        break;
    }
    case Floor:
    case Ceil:
    case Round:
    case Sqrt:
        checkArgs(*e, 1, 1), arg(0, D), e->type = D;
        break;
    case Ubound:
        checkArgs(*e, 1, 1), needArray(0), e->type = I64;
        break;
    case Append:
        checkArgs(*e, 2, 2), needArray(0), arg(1, e->args[0]->type.Element()), e->type = TypeRef();
        break;
    case Split:
        checkArgs(*e, 1, 2), arg(0, S), e->type = TypeRef(ScriptType::String, true);
        if (e->args.size() == 2)
            arg(1, S);
        break;
    case Join:
        checkArgs(*e, 1, 2);
        // Arrays never convert, so the type is compared directly.
        if (e->args[0]->type != TypeRef(ScriptType::String, true))
            fail(e->line, CompileError::TypeMismatch, "Join needs a String array, not " + e->args[0]->type.Name());
        if (e->args.size() == 2)
            arg(1, S);
        e->type = S;
        break;
    case CountFields:
        checkArgs(*e, 2, 2), arg(0, S), arg(1, S), e->type = I64;
        break;
    case NthField:
        checkArgs(*e, 3, 3), arg(0, S), arg(1, S), arg(2, I64), e->type = S;
        break;
    case Format:
        checkArgs(*e, 2, 2), arg(0, D), arg(1, S), e->type = S;
        break;
    case Input:
        checkArgs(*e, 0, 1), e->type = S;
        if (e->args.size() == 1)
            arg(0, S);
        break;
    default:
        break;
    }
    // The slot of a Builtin node is the function's number, not a variable's place.
    e->kind = ExprKind::Builtin;
    e->slot = id;
}

void Compiler::resolveMember(ExprPtr& e)
{
    resolve(e->args[0]);
    if (!e->args[0]->type.Is(ScriptType::Error))
        fail(e->line, CompileError::UnknownName, "A " + e->args[0]->type.Name() + " has no member \"" + e->text + "\"");
    std::string key = Lexer::Lowered(e->text);
    // Error values are the only ones with members. The slot tells them apart: 0 for the message, 1
    // for the number.
    if (key == "message") {
        e->slot = 0;
        e->type = TypeRef(ScriptType::String);
    } else if (key == "errornumber") {
        e->slot = 1;
        e->type = TypeRef(ScriptType::Int32);
    } else {
        fail(e->line, CompileError::UnknownName, "A RuntimeException has no member \"" + e->text + "\"");
    }
    e->kind = ExprKind::ErrorMember;
}

void Compiler::resolveUnary(ExprPtr& e)
{
    resolve(e->args[0]);
    TypeRef t = e->args[0]->type;
    if (e->op == Op::Not) {
        if (!t.Is(ScriptType::Boolean) && !t.IsInteger())
            fail(e->line, CompileError::TypeMismatch, "Not needs a boolean or an integer, not " + t.Name());
        e->type = t;
        return;
    }
    if (!t.IsNumeric())
        fail(e->line, CompileError::TypeMismatch, "\"-\" needs a number, not " + t.Name());
    // The literal's bits are compared without sign, so 9223372036854775808, which is UInt64 when
    // it stands alone, is still folded into the smallest Int64. Larger literals and hexadecimal
    // ones take the general path.
    if (e->args[0]->kind == ExprKind::IntLit && !e->args[0]->hexLiteral &&
        static_cast<uint64_t>(e->args[0]->integer) <= (uint64_t(1) << 63)) {
        // Fold "-literal" so that the smallest integer can be written.
        int64_t v = e->args[0]->integer;
        e->kind = ExprKind::IntLit;
        // The subtraction is done without sign because negating the smallest int64_t would
        // overflow. The type is chosen anew afterwards: 2147483648 alone is Int64, but -2147483648
        // fits Int32.
        e->integer = static_cast<int64_t>(0 - static_cast<uint64_t>(v));
        e->args.clear();
        e->type = LiteralFits(e->integer, ScriptType::Int32) ? TypeRef(ScriptType::Int32) : TypeRef(ScriptType::Int64);
        return;
    }
    e->type = t.IsInteger() ? TypeRef(ScriptTypes::IntegerResult(t.base, ScriptType::Int32)) : t;
    e->args[0] = convert(std::move(e->args[0]), e->type, "\"-\"");
}

// Types both operands first, then picks the result type by operator and converts the operands to
// it where needed. No operator mixes texts or booleans with numbers; such pairs end in a mismatch.
void Compiler::resolveBinary(ExprPtr& e)
{
    resolve(e->args[0]);
    resolve(e->args[1]);
    TypeRef a = e->args[0]->type, b = e->args[1]->type;
    auto mismatch = [&](const char* what) {
        fail(e->line, CompileError::TypeMismatch,
             std::string("Type mismatch: ") + what + " cannot combine " + a.Name() + " and " + b.Name());
    };
    auto numericResult = [&]() {
        if (a.Is(ScriptType::Double) || b.Is(ScriptType::Double))
            return TypeRef(ScriptType::Double);
        return TypeRef(ScriptTypes::IntegerResult(a.base, b.base));
    };
    auto both = [&](TypeRef t) {
        e->args[0] = convert(std::move(e->args[0]), t, "the left operand");
        e->args[1] = convert(std::move(e->args[1]), t, "the right operand");
    };
    switch (e->op) {
    case Op::Add:
        // Two texts are joined. Any other pair falls through to arithmetic, where a text beside a
        // number is refused and not converted.
        if (a.Is(ScriptType::String) && b.Is(ScriptType::String)) {
            e->type = a;
            return;
        }
        [[fallthrough]];
    case Op::Sub:
    case Op::Mul:
        if (!a.IsNumeric() || !b.IsNumeric())
            mismatch(e->op == Op::Add ? "\"+\"" : e->op == Op::Sub ? "\"-\"" : "\"*\"");
        e->type = numericResult();
        both(e->type);
        return;
    case Op::Div:
    case Op::Pow:
        if (!a.IsNumeric() || !b.IsNumeric())
            mismatch(e->op == Op::Div ? "\"/\"" : "\"^\"");
        // Division and power give a Double even for two integers, so 7 / 2 is 3.5; "\" is the
        // integer division.
        e->type = TypeRef(ScriptType::Double);
        both(e->type);
        return;
    case Op::IntDiv:
    case Op::Mod:
        if (!a.IsInteger() || !b.IsInteger())
            mismatch(e->op == Op::Mod ? "Mod (integers only)" : "\"\\\" (integers only)");
        e->type = numericResult();
        both(e->type);
        return;
    case Op::Shl:
    case Op::Shr:
        if (!a.IsInteger() || !b.IsInteger())
            mismatch(e->op == Op::Shl ? "Shl (integers only)" : "Shr (integers only)");
        // The count has no say in the result type, so an Int64 count does not widen an Int32
        // value. That is why the operands are converted separately here.
        e->type = TypeRef(ScriptTypes::IntegerResult(a.base, ScriptType::Int32));
        e->args[0] = convert(std::move(e->args[0]), e->type, "the shifted value");
        e->args[1] = convert(std::move(e->args[1]), TypeRef(ScriptType::Int64), "the shift count");
        return;
    default:
        break;
    }
    if (IsComparison(e->op)) {
        e->type = TypeRef(ScriptType::Boolean);
        if (a.IsNumeric() && b.IsNumeric()) {
            if (a.Is(ScriptType::Double) || b.Is(ScriptType::Double))
                both(TypeRef(ScriptType::Double));
            return;  // integers compare by value whatever their widths
        }
        if ((a.Is(ScriptType::String) && b.Is(ScriptType::String)) || (a.Is(ScriptType::Boolean) && b.Is(ScriptType::Boolean)))
            return;
        // Does not return, because fail throws; otherwise a comparison would run on into the rules
        // for And, Or and Xor.
        mismatch("a comparison");
    }
    // And, Or, Xor
    if (a.Is(ScriptType::Boolean) && b.Is(ScriptType::Boolean)) {
        e->type = a;
        return;
    }
    if (a.IsInteger() && b.IsInteger()) {
        e->type = numericResult();
        both(e->type);
        return;
    }
    mismatch(e->op == Op::And ? "And" : e->op == Op::Or ? "Or" : "Xor");
}

void Compiler::expectLvalue(const Expr& e, const char* what)
{
    if (!IsLvalue(e))
        fail(e.line, CompileError::Misplaced, std::string("Only a variable, an array element or a property can take ") + what);
}

// Rates an implicit conversion: 0 for the same type, 1 for one that keeps the value, 2 for integer
// to Double, 3 for an integer type that may not hold the value, 4 for Double to integer, -1 for
// none. Overload choice adds these up, while convert only asks whether the result is negative.
int Compiler::conversionCost(const Expr& e, TypeRef to) const
{
    TypeRef from = e.type;
    if (from == to)
        return 0;
    if (from.array || to.array)
        return -1;
    if (from.IsInteger() && to.IsInteger()) {
        // A literal is judged by its value, not its type: the Int32 literal 5 goes to UInt64 at
        // cost 1, while an Int32 variable costs 3 because it might be negative.
        if (e.kind == ExprKind::IntLit)
            return LiteralFits(e.integer, to.base) ? 1 : 3;
        return IntWidens(from.base, to.base) ? 1 : 3;
    }
    if (from.IsInteger() && to.Is(ScriptType::Double))
        return 2;
    if (from.Is(ScriptType::Double) && to.IsInteger())
        return 4;
    return -1;
}

// Takes over the node and returns it, or a Convert node that owns it, so callers must store the
// result back. Conversions that can lose digits or range are accepted as well; only pairs without
// any conversion fail.
ExprPtr Compiler::convert(ExprPtr e, TypeRef to, const std::string& context)
{
    if (e->type == to)
        return e;
    if (conversionCost(*e, to) < 0)
        fail(e->line, CompileError::TypeMismatch,
             "Type mismatch: " + context + " needs " + to.Name() + ", found " + (e->type.IsNone() ? "no value" : e->type.Name()));
    // Literals are changed at once and need no Convert node. One that does not fit is wrapped to
    // the target's range, not refused.
    if (e->kind == ExprKind::IntLit && to.IsInteger()) {
        e->integer = ScriptTypes::Wrap(e->integer, to.base);
        e->type = to;
        return e;
    }
    auto c = std::make_unique<Expr>(ExprKind::Convert, e->line);
    c->type = to;
    c->args.push_back(std::move(e));
    return c;
}

// Never returns the type None: an unknown name fails instead, so callers need no check of their
// own.
TypeRef Compiler::typeFromName(const std::string& name, bool isArray, int line)
{
    ScriptType t = ScriptTypes::FromName(Lexer::Lowered(name));
    if (t == ScriptType::None)
        fail(line, CompileError::UnknownName, "Unknown type \"" + name + "\"");
    return TypeRef(t, isArray);
}

TypeRef Compiler::literalType(const Expr& e) const
{
    // A literal holds the bits of a number without sign: the narrowest type that shows it unchanged.
    uint64_t u = static_cast<uint64_t>(e.integer);
    // The limits are 2147483647 for Int32 and 9223372036854775807 for Int64. 2147483648 is thus
    // Int64, and 9223372036854775808 is UInt64.
    if (u <= 0x7FFFFFFFu)
        return TypeRef(ScriptType::Int32);
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return TypeRef(ScriptType::Int64);
    return TypeRef(ScriptType::UInt64);
}

// Searches from the innermost scope outwards; inside a function, scope 0 is tried last, so locals
// hide globals. The result points into the scope stack and has to be used before a scope is opened
// or closed. The key must be lower case.
const Compiler::Var* Compiler::lookup(const std::string& key) const
{
    for (size_t i = scopes_.size(); i-- > functionScopeBase_;) {
        auto it = scopes_[i].find(key);
        if (it != scopes_[i].end())
            return &it->second;
        if (i == 0)
            break;
    }
    if (functionScopeBase_ > 0) {
        auto it = scopes_[0].find(key);
        if (it != scopes_[0].end())
            return &it->second;
    }
    return nullptr;
}

// Only the innermost scope is checked for duplicates, so an inner block may hide an outer
// variable, but a script function's name is refused in any scope. Both checks come before newSlot,
// so a refused name uses up no slot.
Compiler::Var Compiler::declare(const std::string& name, TypeRef type, int line, bool constant)
{
    std::string key = Lexer::Lowered(name);
    if (scopes_.back().count(key))
        fail(line, CompileError::Duplicate, "There is already a variable named " + name + " here");
    if (functions_.count(key))
        fail(line, CompileError::Duplicate, name + " is the name of a function");
    Var v{0, type, false, constant};
    v.slot = newSlot(type, v.global);
    if (program_.library && scopes_.size() == 1 && isBuiltinOrHostName(key))
        libraryConflict_ = true;
    scopes_.back()[key] = v;
    return v;
}

// Slots are numbered upwards and not reused when a block ends. The type is appended in step with
// the count, so the slot number is also the index into the type list. Variables in nested blocks
// of main get global slots as well.
int Compiler::newSlot(TypeRef type, bool& global)
{
    if (currentFn_) {
        global = false;
        currentFn_->slotTypes.push_back(type);
        return currentFn_->slotCount++;
    }
    global = true;
    program_.globalTypes.push_back(type);
    return program_.globalCount++;
}

ExprPtr Compiler::varRef(const Var& v, int line) const
{
    auto e = std::make_unique<Expr>(v.global ? ExprKind::Global : ExprKind::Local, line);
    e->slot = v.slot;
    e->type = v.type;
    return e;
}

// Records the error and then throws, so code after a call of fail does not run. The exception
// carries nothing; the handlers in compileBlock, declareFunctions and compileFunction only use it
// to move on to the next item.
void Compiler::fail(int line, int number, const std::string& message)
{
    errors_.push_back({line, number, message});
    throw Failure{};
}
