#pragma once
// Resolves a parsed program: every name becomes a slot of a frame, a script function, a member of
// the host's binding or a built-in; every expression gets its static type, with conversions made
// explicit and overloads of host methods chosen. A name that is none of these is refused here, so
// scripts never fail at run time for a misspelt name.

#include "framework/script/Ast.h"
#include "framework/script/CompileError.h"

#include <string>
#include <unordered_map>
#include <vector>

class HostBinding;

class Compiler {
public:
    Compiler(ProgramAst& program, const HostBinding* host, std::vector<CompileError>& errors);
    void Compile();
    // Compiled on top of a library: true when the program's own top-level names (a function, or a
    // variable outside every block) take a name that the library's code reads as a built-in or a
    // host member, or a function takes the name of a library variable. Compiled as one text with
    // the library, such a program would change what the library's code means.
    bool LibraryConflict() const { return libraryConflict_; }

private:
    struct Var {
        int slot;
        TypeRef type;
        bool global;
        bool constant;
    };
    struct Failure {};

    void adoptLibrary();
    void declareFunctions();
    bool isBuiltinOrHostName(const std::string& key) const;
    void compileFunction(FunctionDecl& fn);
    void compileBlock(Block& block);
    void compileStmt(StmtPtr& s);
    void compileDim(Stmt& s);
    void compileAssign(Stmt& s);
    void compileFor(Stmt& s);
    void compileForEach(Stmt& s);
    void compileSelect(Stmt& s);
    void compileTry(Stmt& s);
    void attachIntCode(Block& block);

    void resolve(ExprPtr& e);
    void resolveName(ExprPtr& e);
    void resolveCall(ExprPtr& e);
    void resolveBinary(ExprPtr& e);
    void resolveUnary(ExprPtr& e);
    void resolveMember(ExprPtr& e);
    void resolveFunctionCall(ExprPtr& e, const FunctionDecl* fn);
    bool resolveHostCall(ExprPtr& e, const std::string& lowered, bool assignment);
    void resolveBuiltin(ExprPtr& e, int id);
    void checkArgs(const Expr& e, size_t min, size_t max);
    void expectLvalue(const Expr& e, const char* what);

    ExprPtr convert(ExprPtr e, TypeRef to, const std::string& context);
    int conversionCost(const Expr& e, TypeRef to) const;
    TypeRef typeFromName(const std::string& name, bool isArray, int line);
    TypeRef literalType(const Expr& e) const;

    const Var* lookup(const std::string& lowered) const;
    Var declare(const std::string& name, TypeRef type, int line, bool constant = false);
    int newSlot(TypeRef type, bool& global);
    ExprPtr varRef(const Var& v, int line) const;

    [[noreturn]] void fail(int line, int number, const std::string& message);

    ProgramAst& program_;
    const HostBinding* host_;
    std::vector<CompileError>& errors_;
    std::unordered_map<std::string, const FunctionDecl*> functions_;
    std::vector<std::unordered_map<std::string, Var>> scopes_;  // innermost last
    FunctionDecl* currentFn_ = nullptr;
    size_t functionScopeBase_ = 0;  // the first scope that belongs to the function being compiled
    std::vector<StmtKind> loops_;
    int tryDepth_ = 0;
    bool libraryConflict_ = false;
};
