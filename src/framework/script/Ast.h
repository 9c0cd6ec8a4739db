#pragma once
// The syntax tree. The parser builds it from tokens; the compiler then resolves every name to a
// slot, a function, a host member or a built-in, fixes the static type of every expression and
// inserts the conversions, so the interpreter never looks a name up while it runs.

#include "framework/script/ScriptValue.h"

#include <memory>
#include <string>
#include <vector>

class IntCode;
struct HostMethod;
struct HostProperty;
struct FunctionDecl;

enum class ExprKind : uint8_t {
    // as parsed
    IntLit, DoubleLit, StringLit, BoolLit, Name, Call, Member, Unary, Binary,
    // as resolved by the compiler
    Local, Global, Index, FuncCall, HostCall, HostProp, Builtin, Convert, ErrorMember
};

enum class Op : uint8_t {
    Add, Sub, Mul, Div, IntDiv, Mod, Pow, Shl, Shr, Eq, Ne, Lt, Le, Gt, Ge, And, Or, Xor, Not, Neg
};

inline bool IsComparison(Op op)
{
    return op >= Op::Eq && op <= Op::Ge;
}

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
    ExprKind kind;
    int line = 0;
    TypeRef type;             // the static type, set by the compiler
    Op op = Op::Add;
    int64_t integer = 0;
    double real = 0;
    std::string text;         // name as written, string literal, member name
    bool hexLiteral = false;
    bool nilLiteral = false; // an IntLit that stands for Nil
    bool parenthesized = false;
    std::vector<ExprPtr> args; // operands, call arguments, the indexed array first

    // Resolution
    int slot = -1;                      // Local, Global; Builtin: its number
    const HostMethod* method = nullptr; // HostCall
    const HostProperty* property = nullptr;
    const FunctionDecl* function = nullptr; // FuncCall
    std::vector<ExprPtr> writeBack;     // ByRef arguments: where the value goes after the call
    std::shared_ptr<const IntCode> intCode; // conditions: the value as steps (see IntCode)

    Expr(ExprKind k, int l) : kind(k), line(l) {}
};

enum class StmtKind : uint8_t {
    Dim, Const, Assign, Call, If, For, ForEach, While, Do, Select, Try, Raise, Return, Exit, Print, Redim
};

enum class ExitKind : uint8_t { Innermost, For, While, Do, Method };

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Block = std::vector<StmtPtr>;

struct CaseClause {
    enum Kind { Value, Range, Is };
    Kind kind = Value;
    Op op = Op::Eq;
    ExprPtr a, b;
};

struct Stmt {
    StmtKind kind;
    int line = 0;
    std::string name;        // Dim/Const/For/ForEach variable, Catch variable
    std::string typeName;    // Dim/Const "As" type as written
    bool typeIsArray = false;
    bool declares = false;   // For/ForEach with "As": declares its variable
    ExprPtr target;          // Assign target, Redim array, Dim array bound, loop variable (resolved)
    ExprPtr value;           // Assign value, Dim initial value, Call expression, Return/Raise/Print value
    ExprPtr value2;          // For end, Raise error number
    ExprPtr step;            // For step
    std::vector<ExprPtr> conditions; // If/ElseIf conditions; While/Do condition
    std::vector<Block> blocks;       // If: one per condition plus Else; loops: the body; Try: body, catch
    bool hasElse = false;
    // Do loops: where the condition stands and whether it is "Until"
    bool conditionAtEnd = false;
    bool until = false;
    // Select Case
    std::vector<std::vector<CaseClause>> cases; // one list per Case block; empty list: Case Else
    ExitKind exitKind = ExitKind::Innermost;
    int endLine = 0;

    // Resolution
    int slot = -1;
    bool global = false;
    TypeRef type;
    int hiddenSlot = -1;     // For Each: the loop's position; Select: the tested value
    // Integer Assign and Dim: the whole statement as steps; loops whose body holds only such
    // statements: the body as one code (see IntCode).
    std::shared_ptr<const IntCode> intCode;

    Stmt(StmtKind k, int l) : kind(k), line(l) {}
};

struct Param {
    std::string name;
    std::string typeName;
    bool isArray = false;
    bool byRef = false;
    int line = 0;
    TypeRef type;
    int slot = -1;
};

struct FunctionDecl {
    std::string name;
    bool isSub = false;
    int line = 0;
    std::vector<Param> params;
    std::string returnTypeName;
    bool returnsArray = false;
    TypeRef returnType;
    Block body;
    int slotCount = 0;
    std::vector<TypeRef> slotTypes;
};

// A top-level variable or constant of a compiled program, by its name in lower case.
struct TopLevelName {
    std::string key;
    int slot = -1;
    TypeRef type;
    bool constant = false;
};

class HostBinding;

// A whole script: the top-level statements and the functions declared among them.
struct ProgramAst {
    Block main;
    std::vector<std::unique_ptr<FunctionDecl>> functions;
    int globalCount = 0;
    std::vector<TypeRef> globalTypes;
    // Code compiled once that this program was compiled on top of (see VxScript::SetLibrary): its
    // functions and top-level variables are this program's too, its globals take the first slots,
    // and its top-level code runs before this program's.
    std::shared_ptr<const ProgramAst> library;
    // What a program compiled on top of this one needs: the top-level names and the host binding
    // their members were resolved against.
    std::vector<TopLevelName> topLevel;
    const HostBinding* binding = nullptr;
};
