/*
 * Declares a parser that walks a list of tokens through one shared read position, which the token
 * helpers test and the parse functions work from. After construction, ParseProgram is the only
 * public call. Statement functions are handed the Block or tree node to fill, while expression
 * functions return their result as an ExprPtr.
 */
#pragma once
// Builds the syntax tree from tokens, one parse function per rule of the grammar in
// docs/script-language.md. A syntax error is recorded and the parser goes on after the end of the
// statement, so one compile reports every error it can find.

#include "framework/script/Ast.h"
#include "framework/script/CompileError.h"
#include "framework/script/Lexer.h"

#include <initializer_list>
#include <vector>

class Parser {
public:
    // The error list is held by reference, so it must outlive the parser; the tokens are held as
    // the parser's own vector.
    Parser(std::vector<Token> tokens, std::vector<CompileError>& errors);

    // program := { statement | functionDecl } EOF
    void ParseProgram(ProgramAst& program);

private:
    struct Failure {};

    void parseFunctionDecl(ProgramAst& program);
    Param parseParam();
    // The array behind stops lasts only for the call, so the list must not be kept afterwards.
    Block parseBlock(std::initializer_list<const char*> stops, const char* opener, int openLine);
    void parseStatement(Block& into);
    void parseSimpleStatement(Block& into);
    void parseDim(Block& into);
    void parseConst(Block& into);
    void parseIf(Block& into);
    void parseOneLineIf(StmtPtr& s);
    void parseFor(Block& into);
    void parseForEach(Block& into, int line);
    void parseWhile(Block& into);
    void parseDo(Block& into);
    void parseSelect(Block& into);
    std::vector<CaseClause> parseCaseList();
    void parseTry(Block& into);
    void parseRaise(Block& into);
    void parseReturn(Block& into);
    void parseExit(Block& into);
    void parsePrint(Block& into);
    void parseRedim(Block& into);
    void parseAssignmentOrCall(Block& into);

    ExprPtr parseExpr();
    ExprPtr parseOr();
    ExprPtr parseAnd();
    ExprPtr parseNot();
    ExprPtr parseComparison();
    ExprPtr parseShift();
    ExprPtr parseAdditive();
    ExprPtr parseMod();
    ExprPtr parseIntDiv();
    ExprPtr parseMultiplicative();
    ExprPtr parseUnary();
    ExprPtr parsePower();
    ExprPtr parsePostfix();
    ExprPtr parsePrimary();
    std::vector<ExprPtr> parseArguments();

    // Token helpers
    const Token& cur() const { return toks_[pos_]; }
    const Token& ahead(size_t n) const;
    // Only the token's lower-cased text is compared, so word must be given in lower case: "If"
    // would never match.
    bool isWord(const char* word) const { return cur().kind == Token::Name && cur().lower == word; }
    bool isOp(const char* op) const { return cur().kind == Token::Op && cur().text == op; }
    bool acceptWord(const char* word);
    bool acceptOp(const char* op);
    void expectWord(const char* word, const char* context);
    void expectOp(const char* op, const char* context);
    std::string expectName(const char* what);
    void parseTypeClause(std::string& typeName, bool& isArray);
    // The end of the text counts as an end of statement too, so a last statement needs no
    // separator after it. Nothing is consumed here.
    bool atEndOfStatement() const { return cur().kind == Token::EndOfStatement || cur().kind == Token::EndOfText; }
    void expectEndOfStatement();
    void skipToEndOfStatement();
    // Control never comes back from this call, so callers need no return or recovery code after
    // it.
    [[noreturn]] void fail(const std::string& message, int number = CompileError::Syntax);
    void error(int line, int number, const std::string& message);
    std::string describe(const Token& t) const;
    ExprPtr binary(Op op, ExprPtr l, ExprPtr r, int line);

    std::vector<Token> toks_;
    size_t pos_ = 0;
    std::vector<CompileError>& errors_;
    int depth_ = 0;
    bool inFunction_ = false;
};
