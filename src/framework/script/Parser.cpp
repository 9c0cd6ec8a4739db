/*
 * Builds the syntax tree of a script from its tokens by recursive descent. ParseProgram sorts the
 * top level into functions and main code; parseBlock gathers statements up to a closing word,
 * which it leaves for the statement that opened the block to check. Expressions run down a ladder
 * from parseOr to parsePrimary, one method per rank of operators, the loosest first. The methods
 * share the position pos_ and the nesting count depth_. A syntax error is added to the caller's
 * list and thrown as Failure, which parseStatement or the function header catches to resume at the
 * next separator.
 */
#include "framework/script/Parser.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// Deep enough for any hand-written script, shallow enough for the stack of a cooperative thread.
constexpr int kMaxNesting = 150;

// In ascending order, for the binary search: every name of every script is looked up here.
constexpr std::string_view kReserved[] = {
    "and", "as", "byref", "byval", "case", "catch", "const", "dim", "do", "each", "else", "elseif", "end",
    "exit", "false", "for", "function", "if", "in", "is", "loop", "mod", "next", "nil", "not", "or", "print", "raise",
    "redim", "return", "select", "shl", "shr", "step", "sub", "then", "to", "true", "try", "until", "wend",
    "while", "xor"};
// Stops the build when a word is added out of order, since the binary search would then miss words
// without a sign.
static_assert(std::is_sorted(std::begin(kReserved), std::end(kReserved)));

// Expects the lower-case text of a token; a word in its written case, such as "End", would not be
// found.
bool IsReserved(const std::string& lower)
{
    return std::binary_search(std::begin(kReserved), std::end(kReserved), std::string_view(lower));
}

// The destructor also runs when a Failure unwinds the stack, so an abandoned statement does not
// leave the count raised. Blocks and expressions share the one count: inside 100 nested blocks, an
// expression has 50 levels left.
struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
};

} // namespace

// The token list must end with EndOfText, as Lexer::Tokens() leaves it: the loops stop there and
// ahead() falls back on it. The error list belongs to the caller and must outlive the parser.
Parser::Parser(std::vector<Token> tokens, std::vector<CompileError>& errors)
    : toks_(std::move(tokens)), errors_(errors)
{
}

// program := { statement | functionDecl } EOF
void Parser::ParseProgram(ProgramAst& program)
{
    while (cur().kind != Token::EndOfText) {
        if (cur().kind == Token::EndOfStatement) {
            ++pos_;
            continue;
        }
        // Functions are accepted only here at the top level; parseBlock treats the same words as
        // proof of an unclosed block.
        if (isWord("function") || isWord("sub")) {
            parseFunctionDecl(program);
            continue;
        }
        // Caught ahead of parseStatement so that the message can name the kind of end; other stray
        // closing words take the general path below.
        if (isWord("end") && (ahead(1).lower == "function" || ahead(1).lower == "sub")) {
            error(cur().line, CompileError::Misplaced, "\"End " + ahead(1).text + "\" without a matching \"" + ahead(1).text + "\"");
            skipToEndOfStatement();
            continue;
        }
        // An unchanged pos_ can only mean a closing word. A statement that failed has moved,
        // because its handler skips to the next separator and the current token is not one.
        size_t before = pos_;
        parseStatement(program.main);
        if (pos_ == before) {
            // A word that closes a block where none is open: report it once and step over it.
            error(cur().line, CompileError::Misplaced, describe(cur()) + " without a matching block");
            skipToEndOfStatement();
        }
    }
}

// functionDecl := ("Function" | "Sub") name "(" [param {"," param}] ")" ["As" type] EOS block
//                 "End" ("Function" | "Sub")
void Parser::parseFunctionDecl(ProgramAst& program)
{
    auto fn = std::make_unique<FunctionDecl>();
    fn->line = cur().line;
    fn->isSub = isWord("sub");
    const char* kind = fn->isSub ? "sub" : "function";
    // A broken header is reported and skipped here, so that the body is still read as this
    // function's body and its closing End finds its match. If the Failure went further, it would
    // leave ParseProgram altogether.
    try {
        ++pos_;
        fn->name = expectName(fn->isSub ? "a sub name" : "a function name");
        // The parentheses may be left out altogether when there are no parameters, so "Sub
        // Refresh" is a full header.
        if (acceptOp("(")) {
            if (!isOp(")")) {
                do {
                    fn->params.push_back(parseParam());
                } while (acceptOp(","));
            }
            expectOp(")", "after the parameters");
        }
        // A function must name its result type and a sub must not have one; both cases end in the
        // handler below.
        if (acceptWord("as")) {
            if (fn->isSub)
                fail("A sub has no result type");
            parseTypeClause(fn->returnTypeName, fn->returnsArray);
        } else if (!fn->isSub) {
            fail("Function " + fn->name + " needs a result type (\"As Type\")");
        }
        expectEndOfStatement();
    } catch (const Failure&) {
        skipToEndOfStatement();
    }
    inFunction_ = true;
    // The block stops at whichever "end" it does not consume itself; the word after it is checked
    // below.
    fn->body = parseBlock({"end"}, fn->isSub ? "Sub" : "Function", fn->line);
    inFunction_ = false;
    // Without an "end" here, parseBlock has stopped at the end of the script or at another
    // function and has already reported it.
    if (isWord("end")) {
        ++pos_;
        // The mismatch is recorded with error() and not fail(), because no handler for Failure
        // surrounds this point.
        if (!acceptWord(kind))
            error(cur().line, CompileError::BlockNotClosed,
                  std::string("Expected \"End ") + (fn->isSub ? "Sub" : "Function") + "\" to close the " + kind +
                      " opened at line " + std::to_string(fn->line) + ", found " + describe(cur()));
        skipToEndOfStatement();
    }
    // The function is kept even after errors, so the tree alone does not show whether the script
    // was correct; the error list does.
    program.functions.push_back(std::move(fn));
}

// param := ["ByVal" | "ByRef"] name ["(" ")"] "As" type
Param Parser::parseParam()
{
    Param p;
    p.line = cur().line;
    // By value is the default, so "ByVal" is merely stepped over and leaves no mark.
    if (acceptWord("byref"))
        p.byRef = true;
    else
        acceptWord("byval");
    p.name = expectName("a parameter name");
    if (acceptOp("(")) {
        expectOp(")", "in an array parameter");
        p.isArray = true;
    }
    expectWord("as", "after the parameter name");
    bool arr = false;
    parseTypeClause(p.typeName, arr);
    // An array can be marked after the name or after the type: "a() As Integer" and "a As
    // Integer()" give the same parameter.
    p.isArray = p.isArray || arr;
    return p;
}

// block := { statement EOS } up to one of the stop words
Block Parser::parseBlock(std::initializer_list<const char*> stops, const char* opener, int openLine)
{
    Block block;
    // The count covers this block and what it holds, so each block opened inside another adds one
    // level. The 150th level still passes and the next one is refused.
    DepthGuard guard(depth_);
    if (depth_ > kMaxNesting) {
        error(cur().line, CompileError::TooComplex, "Blocks are nested too deeply");
        // Running on to the end of the script gives up the parse, because resuming inside such
        // nesting would only reach the limit again.
        while (cur().kind != Token::EndOfText)
            ++pos_;
        return block;
    }
    for (;;) {
        if (cur().kind == Token::EndOfStatement) {
            ++pos_;
            continue;
        }
        // The line of the opener is reported, not the last line, since that is where the user has
        // to look.
        if (cur().kind == Token::EndOfText) {
            error(openLine, CompileError::BlockNotClosed,
                  std::string(opener) + " opened at line " + std::to_string(openLine) + " is not closed");
            return block;
        }
        // The stop word stays unread: the caller needs it to tell, for example, "ElseIf" from
        // "Else" and "End".
        if (cur().kind == Token::Name &&
            std::any_of(stops.begin(), stops.end(), [&](const char* w) { return cur().lower == w; }))
            return block;
        // A function cannot stand inside a block. The word is left unread, so when the open block
        // is a function's body, control returns to ParseProgram, which reads the new function as a
        // declaration of its own.
        if (isWord("function") || isWord("sub")) {
            error(cur().line, CompileError::Misplaced,
                  std::string(opener) + " opened at line " + std::to_string(openLine) +
                      " is not closed before this " + cur().text);
            return block;
        }
        // A closing word that is not among the stops leaves pos_ where it was. A "Wend" inside an
        // If, for instance, is reported and skipped, and the If goes on to its own end.
        size_t before = pos_;
        parseStatement(block);
        if (pos_ == before) {
            error(cur().line, CompileError::Misplaced,
                  describe(cur()) + " does not belong to the " + opener + " opened at line " + std::to_string(openLine));
            skipToEndOfStatement();
        }
    }
}

// statement := dim | const | if | for | while | do | select | try | raise | return | exit | print
//              | redim | assignmentOrCall
void Parser::parseStatement(Block& into)
{
    // The statements that hold blocks check their own end. A Failure from any depth of the
    // statement ends up here at the latest, after its one error has been recorded, and parsing
    // resumes at the next separator.
    try {
        if (isWord("if"))
            parseIf(into);
        else if (isWord("for"))
            parseFor(into);
        else if (isWord("while"))
            parseWhile(into);
        else if (isWord("do"))
            parseDo(into);
        else if (isWord("select"))
            parseSelect(into);
        else if (isWord("try"))
            parseTry(into);
        else {
            // On a closing word nothing was read, and the end check must be left out: it would
            // fail, the handler would skip the word, and the caller could no longer see that pos_
            // stood still.
            size_t before = pos_;
            parseSimpleStatement(into);
            if (pos_ != before)
                expectEndOfStatement();
        }
    } catch (const Failure&) {
        skipToEndOfStatement();
    }
}

// simpleStatement: the statements that fit on one line (also the bodies of a one-line If)
void Parser::parseSimpleStatement(Block& into)
{
    // Statements with blocks are not offered by this method, so "If a Then While b" falls through
    // to parseAssignmentOrCall, which rejects the reserved word.
    static const char* const closers[] = {"end", "else", "elseif", "next", "wend", "loop", "case", "catch"};
    if (cur().kind == Token::Name && std::any_of(std::begin(closers), std::end(closers), [&](const char* w) { return cur().lower == w; }))
        return;  // the caller reports a closing word it did not expect
    if (isWord("dim"))
        parseDim(into);
    else if (isWord("const"))
        parseConst(into);
    else if (isWord("raise"))
        parseRaise(into);
    else if (isWord("return"))
        parseReturn(into);
    else if (isWord("exit"))
        parseExit(into);
    else if (isWord("print"))
        parsePrint(into);
    else if (isWord("redim"))
        parseRedim(into);
    else
        parseAssignmentOrCall(into);
}

// dim := "Dim" dimItem {"," dimItem}
// dimItem := name ["(" [expr] ")"] ["As" type] ["=" expr]
void Parser::parseDim(Block& into)
{
    int line = cur().line;
    ++pos_;
    // The items are held back until their types are settled, so a failure halfway through the list
    // adds none of them to the block.
    std::vector<StmtPtr> items;
    do {
        auto s = std::make_unique<Stmt>(StmtKind::Dim, line);
        s->name = expectName("a variable name");
        if (acceptOp("(")) {
            s->typeIsArray = true;
            // "Dim a(10)" keeps the size expression in target, while "Dim a()" declares an array
            // and leaves target empty.
            if (!isOp(")"))
                s->target = parseExpr();
            expectOp(")", "after the array size");
        }
        if (acceptWord("as")) {
            bool arr = false;
            parseTypeClause(s->typeName, arr);
            s->typeIsArray = s->typeIsArray || arr;
        }
        if (acceptOp("="))
            s->value = parseExpr();
        items.push_back(std::move(s));
    } while (acceptOp(","));
    // "Dim a, b As Integer": a name without a type takes the type of the next name that has one.
    std::string typeName;
    // Walking backwards carries each type to the names before it. In "Dim a, b As Integer, c As
    // String", c sets String, b sets Integer and a takes Integer. An item with a value but no type
    // is passed over and keeps its empty type name. Only the type name is carried, not the array
    // mark.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (!(*it)->typeName.empty())
            typeName = (*it)->typeName;
        else if (!(*it)->value)
            (*it)->typeName = typeName;
    }
    for (auto& s : items) {
        // "Dim a As Integer, b" ends here for b, as no later name gives it a type. With error()
        // the loop goes on, so the other names are checked too and all items still reach the
        // block.
        if (s->typeName.empty() && !s->value)
            error(line, CompileError::Syntax, "Variable " + s->name + " needs a type (\"As Type\") or a value");
        into.push_back(std::move(s));
    }
}

// const := "Const" name ["As" type] "=" expr
void Parser::parseConst(Block& into)
{
    auto s = std::make_unique<Stmt>(StmtKind::Const, cur().line);
    ++pos_;
    s->name = expectName("a constant name");
    if (acceptWord("as")) {
        bool arr = false;
        parseTypeClause(s->typeName, arr);
        if (arr)
            fail("A constant cannot be an array");
    }
    // The value is not optional: a constant without "=" fails here and never reaches the block.
    expectOp("=", "in a constant declaration");
    s->value = parseExpr();
    into.push_back(std::move(s));
}

// if := "If" expr "Then" (oneLineIf | EOS block {"ElseIf" expr "Then" EOS block} ["Else" EOS block] "End" "If")
void Parser::parseIf(Block& into)
{
    auto s = std::make_unique<Stmt>(StmtKind::If, cur().line);
    ++pos_;
    // conditions[i] decides over blocks[i]. An Else adds a last block without a condition, so If,
    // ElseIf and Else together give two conditions and three blocks.
    s->conditions.push_back(parseExpr());
    expectWord("then", "after the condition of If");
    // It is a one-line If when a statement follows Then, or when the separator is a bare ":". With
    // "Then :" and a line end, the lexer has merged both into a token with newline set, and the
    // block form applies.
    if (!atEndOfStatement() || (cur().kind == Token::EndOfStatement && !cur().newline)) {
        parseOneLineIf(s);
        into.push_back(std::move(s));
        return;
    }
    int openLine = s->line;
    s->blocks.push_back(parseBlock({"elseif", "else", "end"}, "If", openLine));
    while (isWord("elseif")) {
        ++pos_;
        s->conditions.push_back(parseExpr());
        expectWord("then", "after the condition of ElseIf");
        s->blocks.push_back(parseBlock({"elseif", "else", "end"}, "If", openLine));
    }
    if (acceptWord("else")) {
        s->hasElse = true;
        s->blocks.push_back(parseBlock({"end"}, "If", openLine));
    }
    // Stored before the end is checked, so that a wrong closing word is reported without losing
    // the parsed statement.
    into.push_back(std::move(s));
    // When no "end" stands here, the block ended early and parseBlock has reported it.
    if (isWord("end")) {
        ++pos_;
        if (!acceptWord("if"))
            fail("Expected \"End If\" to close the If opened at line " + std::to_string(openLine) + ", found \"End\" " + describe(cur()), CompileError::BlockNotClosed);
    }
    expectEndOfStatement();
}

// oneLineIf := statement {":" statement} ["Else" statement {":" statement}] (up to the line end)
void Parser::parseOneLineIf(StmtPtr& s)
{
    auto parseRun = [&](Block& block) {
        for (;;) {
            // A ":" joins the next statement to the same branch; a separator with a line end
            // finishes the whole If.
            if (cur().kind == Token::EndOfStatement && !cur().newline)
                ++pos_;
            if (atEndOfStatement() || isWord("else"))
                return;
            size_t before = pos_;
            parseSimpleStatement(block);
            // A closing word such as "Next" reads nothing, and is named here as misplaced in this
            // form of If.
            if (before == pos_)
                fail(describe(cur()) + " cannot stand in a one-line If");
            if (cur().kind == Token::EndOfStatement && !cur().newline)
                continue;
            return;
        }
    };
    // The branch is filled in place through a reference into blocks. That holds because the second
    // block is added only after the first run has finished.
    s->blocks.emplace_back();
    parseRun(s->blocks.back());
    if (acceptWord("else")) {
        s->hasElse = true;
        s->blocks.emplace_back();
        parseRun(s->blocks.back());
    }
    expectEndOfStatement();
}

// for := "For" name ["As" type] "=" expr "To" expr ["Step" expr] EOS block "Next" [name]
//      | "For" "Each" name ["As" type] "In" expr EOS block "Next" [name]
void Parser::parseFor(Block& into)
{
    int line = cur().line;
    ++pos_;
    // "Each" is a reserved word, so it cannot be mistaken for a loop variable of that name.
    if (acceptWord("each")) {
        parseForEach(into, line);
        return;
    }
    auto s = std::make_unique<Stmt>(StmtKind::For, line);
    s->name = expectName("the loop variable");
    if (acceptWord("as")) {
        bool arr = false;
        parseTypeClause(s->typeName, arr);
        // declares records that the loop brings its own variable; without "As" the flag is left
        // alone.
        s->declares = true;
    }
    expectOp("=", "after the loop variable");
    s->value = parseExpr();
    expectWord("to", "in the For statement");
    s->value2 = parseExpr();
    if (acceptWord("step"))
        s->step = parseExpr();
    s->blocks.push_back(parseBlock({"next"}, "For", line));
    into.push_back(std::move(s));
    // The name after Next is optional and only stepped over; the nesting of the blocks alone pairs
    // a Next with its For.
    if (acceptWord("next") && cur().kind == Token::Name)
        ++pos_;
    expectEndOfStatement();
}

// The caller has already read "For Each" and passes the line of "For", which the messages about an
// unclosed loop refer to.
void Parser::parseForEach(Block& into, int line)
{
    auto s = std::make_unique<Stmt>(StmtKind::ForEach, line);
    s->name = expectName("the loop variable");
    if (acceptWord("as")) {
        bool arr = false;
        parseTypeClause(s->typeName, arr);
        s->declares = true;
    }
    // "In" is reserved, so the collection expression after it starts at a clear point even when
    // the type clause is missing.
    expectWord("in", "in the For Each statement");
    s->value = parseExpr();
    s->blocks.push_back(parseBlock({"next"}, "For Each", line));
    into.push_back(std::move(s));
    if (acceptWord("next") && cur().kind == Token::Name)
        ++pos_;
    expectEndOfStatement();
}

// while := "While" expr EOS block ("Wend" | "End" "While")
void Parser::parseWhile(Block& into)
{
    auto s = std::make_unique<Stmt>(StmtKind::While, cur().line);
    ++pos_;
    s->conditions.push_back(parseExpr());
    s->blocks.push_back(parseBlock({"wend", "end"}, "While", s->line));
    // The line is saved first, because s is empty once it has been moved into the block.
    int openLine = s->line;
    into.push_back(std::move(s));
    if (isWord("end")) {
        ++pos_;
        if (!acceptWord("while"))
            fail("Expected \"Wend\" to close the While opened at line " + std::to_string(openLine), CompileError::BlockNotClosed);
    } else {
        // Accepted without complaint when missing: the block then ended early, which parseBlock
        // has already reported.
        acceptWord("wend");
    }
    expectEndOfStatement();
}

// do := "Do" [("While" | "Until") expr] EOS block "Loop" [("While" | "Until") expr]
void Parser::parseDo(Block& into)
{
    auto s = std::make_unique<Stmt>(StmtKind::Do, cur().line);
    ++pos_;
    // The condition may stand at the top, at the bottom or nowhere. Without one, conditions stays
    // empty.
    if (isWord("while") || isWord("until")) {
        s->until = isWord("until");
        ++pos_;
        s->conditions.push_back(parseExpr());
    }
    s->blocks.push_back(parseBlock({"loop"}, "Do", s->line));
    if (acceptWord("loop") && (isWord("while") || isWord("until"))) {
        // The loop is not yet in the block at this point, so one with two conditions is dropped as
        // a whole after the error.
        if (!s->conditions.empty())
            fail("A Do loop takes its condition at one end only");
        s->until = isWord("until");
        // Tells a test after the body from one before it; until is set again just above because
        // the word at this end decides its sense.
        s->conditionAtEnd = true;
        ++pos_;
        s->conditions.push_back(parseExpr());
    }
    into.push_back(std::move(s));
    expectEndOfStatement();
}

// select := "Select" "Case" expr EOS {"Case" caseList EOS block} ["Case" "Else" EOS block] "End" "Select"
void Parser::parseSelect(Block& into)
{
    auto s = std::make_unique<Stmt>(StmtKind::Select, cur().line);
    int openLine = s->line;
    ++pos_;
    expectWord("case", "after Select");
    s->value = parseExpr();
    expectEndOfStatement();
    // Steps over the separator after the header, as the loop below expects "Case" or "End" as the
    // very next token.
    while (cur().kind == Token::EndOfStatement)
        ++pos_;
    while (acceptWord("case")) {
        if (acceptWord("else")) {
            s->hasElse = true;
            // An empty clause list keeps the two lists in step: cases[i] belongs to blocks[i], for
            // Case Else as well.
            s->cases.emplace_back();
        } else {
            // A further Case with values after Case Else is refused, so an Else entry is not
            // followed by one with clauses.
            if (s->hasElse)
                fail("\"Case Else\" must be the last case");
            s->cases.push_back(parseCaseList());
        }
        s->blocks.push_back(parseBlock({"case", "end"}, "Select Case", openLine));
    }
    into.push_back(std::move(s));
    if (!acceptWord("end") || !acceptWord("select"))
        fail("Expected \"Case\" or \"End Select\" in the Select Case opened at line " + std::to_string(openLine) + ", found " + describe(cur()), CompileError::BlockNotClosed);
    expectEndOfStatement();
}

// caseList := caseItem {"," caseItem};  caseItem := expr ["To" expr] | "Is" comparison-operator expr
std::vector<CaseClause> Parser::parseCaseList()
{
    std::vector<CaseClause> list;
    // "Case 1, 5 To 9, Is > 20" gives three clauses: one with a = 1, a Range with a = 5 and b = 9,
    // and an Is with Op::Gt and a = 20.
    do {
        CaseClause c;
        if (acceptWord("is")) {
            static const struct {
                const char* text;
                Op op;
            } ops[] = {{"=", Op::Eq}, {"<>", Op::Ne}, {"<", Op::Lt}, {"<=", Op::Le}, {">", Op::Gt}, {">=", Op::Ge}};
            bool found = false;
            // pos_ moves only after the loop; moving it on a match would test the remaining rows
            // against the token behind the operator.
            for (const auto& o : ops) {
                if (isOp(o.text)) {
                    c.op = o.op;
                    found = true;
                }
            }
            if (!found)
                fail("Expected a comparison after \"Case Is\", found " + describe(cur()));
            ++pos_;
            c.kind = CaseClause::Is;
            c.a = parseExpr();
        } else {
            c.a = parseExpr();
            if (acceptWord("to")) {
                c.kind = CaseClause::Range;
                c.b = parseExpr();
            }
        }
        list.push_back(std::move(c));
    } while (acceptOp(","));
    return list;
}

// try := "Try" EOS block ["Catch" [name ["As" type]] EOS block] ("End" "Try" | "End")
void Parser::parseTry(Block& into)
{
    auto s = std::make_unique<Stmt>(StmtKind::Try, cur().line);
    int openLine = s->line;
    ++pos_;
    s->blocks.push_back(parseBlock({"catch", "end"}, "Try", openLine));
    // The second block is added with or without a Catch, so a Try has two blocks in either case:
    // blocks[0] is guarded and blocks[1] handles the error, empty when there is no Catch.
    s->blocks.emplace_back();
    if (acceptWord("catch")) {
        // The separator after a bare "Catch" keeps the first word of the handler from being taken
        // as the error variable.
        if (cur().kind == Token::Name) {
            s->name = expectName("the error variable");
            if (acceptWord("as")) {
                std::string typeName;
                bool arr = false;
                parseTypeClause(typeName, arr);
                // The type is checked here and then dropped, because only one type is possible for
                // this variable.
                if (ScriptTypes::FromName(Lexer::Lowered(typeName)) != ScriptType::Error || arr)
                    fail("The error variable of Catch is a RuntimeException, not " + typeName);
            }
        }
        s->blocks.back() = parseBlock({"end"}, "Try", openLine);
    }
    into.push_back(std::move(s));
    // The generated code closes a Try with a plain "End".
    if (acceptWord("end"))
        acceptWord("try");
    expectEndOfStatement();
}

// raise := "Raise" expr ["," expr]
void Parser::parseRaise(Block& into)
{
    auto s = std::make_unique<Stmt>(StmtKind::Raise, cur().line);
    ++pos_;
    s->value = parseExpr();
    // The second expression is optional; value2 stays empty without it.
    if (acceptOp(","))
        s->value2 = parseExpr();
    into.push_back(std::move(s));
}

// return := "Return" [expr]
void Parser::parseReturn(Block& into)
{
    auto s = std::make_unique<Stmt>(StmtKind::Return, cur().line);
    ++pos_;
    // "Else" ends the statement as well, so that "If a Then Return Else b = 1" does not try to
    // read "Else" as the result.
    if (!atEndOfStatement() && !isWord("else"))
        s->value = parseExpr();
    into.push_back(std::move(s));
}

// exit := "Exit" ["For" | "While" | "Do" | "Sub" | "Function"]
void Parser::parseExit(Block& into)
{
    auto s = std::make_unique<Stmt>(StmtKind::Exit, cur().line);
    ++pos_;
    // Another word after Exit is not taken here; the check for the end of the statement then
    // reports it.
    if (acceptWord("for"))
        s->exitKind = ExitKind::For;
    else if (acceptWord("while"))
        s->exitKind = ExitKind::While;
    else if (acceptWord("do"))
        s->exitKind = ExitKind::Do;
    else if (acceptWord("sub") || acceptWord("function"))
        s->exitKind = ExitKind::Method;
    into.push_back(std::move(s));
}

// print := "Print" expr
void Parser::parsePrint(Block& into)
{
    auto s = std::make_unique<Stmt>(StmtKind::Print, cur().line);
    ++pos_;
    s->value = parseExpr();
    into.push_back(std::move(s));
}

// redim := "Redim" name "(" expr ")"
void Parser::parseRedim(Block& into)
{
    auto s = std::make_unique<Stmt>(StmtKind::Redim, cur().line);
    ++pos_;
    // The name is read on its own and not through parsePostfix, which would take "a(10)" for a
    // call with one argument.
    s->target = std::make_unique<Expr>(ExprKind::Name, cur().line);
    s->target->text = expectName("an array name");
    expectOp("(", "after the array name");
    s->value = parseExpr();
    expectOp(")", "after the new upper bound");
    into.push_back(std::move(s));
}

// assignmentOrCall := postfix "=" expr | postfix [argument {"," argument}]
void Parser::parseAssignmentOrCall(Block& into)
{
    int line = cur().line;
    if (cur().kind != Token::Name)
        fail("Expected a statement, found " + describe(cur()));
    if (IsReserved(cur().lower))
        fail("\"" + cur().text + "\" cannot start a statement here");
    // Only a postfix is read, because a full expression would swallow the "=" as a comparison and
    // turn "a = 5" into a test.
    ExprPtr target = parsePostfix();
    if (acceptOp("=")) {
        auto s = std::make_unique<Stmt>(StmtKind::Assign, line);
        s->target = std::move(target);
        // On this side "=" does compare: "a = b = c" assigns the result of b = c to a.
        s->value = parseExpr();
        into.push_back(std::move(s));
        return;
    }
    auto s = std::make_unique<Stmt>(StmtKind::Call, line);
    // Parentheses would already have made a Call in parsePostfix, so a plain name with something
    // after it starts an argument list. "Move -1" becomes a call with the argument -1, since the
    // postfix ends before the minus. "Else" is left for the one-line If.
    if (target->kind == ExprKind::Name && !atEndOfStatement() && !isWord("else")) {
        // A call without parentheses: "Append list, 5".
        auto call = std::make_unique<Expr>(ExprKind::Call, line);
        call->text = target->text;
        do {
            call->args.push_back(parseExpr());
        } while (acceptOp(","));
        target = std::move(call);
    } else if (target->kind == ExprKind::Name) {
        auto call = std::make_unique<Expr>(ExprKind::Call, line);
        call->text = target->text;
        target = std::move(call);
    } else if (target->kind != ExprKind::Call) {
        // What is left is a member access such as "a.b", which yields a value but does nothing as
        // a statement.
        fail("Expected a statement, found an expression");
    }
    s->value = std::move(target);
    into.push_back(std::move(s));
}

ExprPtr Parser::parseExpr()
{
    // Parentheses and arguments come back through here, so this guard bounds their recursion. Not,
    // signs and powers recurse without passing here and carry guards of their own.
    DepthGuard guard(depth_);
    if (depth_ > kMaxNesting)
        fail("The expression is nested too deeply", CompileError::TooComplex);
    return parseOr();
}

// The left operand is args[0] and the right one args[1]; the operators that are not symmetric
// depend on that order.
ExprPtr Parser::binary(Op op, ExprPtr l, ExprPtr r, int line)
{
    auto e = std::make_unique<Expr>(ExprKind::Binary, line);
    e->op = op;
    e->args.push_back(std::move(l));
    e->args.push_back(std::move(r));
    return e;
}

// or := and {("Or" | "Xor") and}
ExprPtr Parser::parseOr()
{
    ExprPtr e = parseAnd();
    for (;;) {
        // Taken before the operator is read, so the node carries the operator's line even when the
        // right operand stands on a joined line below.
        int line = cur().line;
        // Or and Xor share one rank and group from the left: "a Or b Xor c" is (a Or b) Xor c.
        if (acceptWord("or"))
            e = binary(Op::Or, std::move(e), parseAnd(), line);
        else if (acceptWord("xor"))
            e = binary(Op::Xor, std::move(e), parseAnd(), line);
        else
            return e;
    }
}

// and := not {"And" not}
ExprPtr Parser::parseAnd()
{
    ExprPtr e = parseNot();
    while (isWord("and")) {
        int line = cur().line;
        ++pos_;
        e = binary(Op::And, std::move(e), parseNot(), line);
    }
    return e;
}

// not := "Not" not | comparison
ExprPtr Parser::parseNot()
{
    // Not binds more loosely than a comparison, so "Not a = b" means Not (a = b).
    if (isWord("not")) {
        auto e = std::make_unique<Expr>(ExprKind::Unary, cur().line);
        ++pos_;
        e->op = Op::Not;
        DepthGuard guard(depth_);
        if (depth_ > kMaxNesting)
            fail("The expression is nested too deeply", CompileError::TooComplex);
        e->args.push_back(parseNot());
        return e;
    }
    return parseComparison();
}

// comparison := shift [("=" | "<>" | "<" | "<=" | ">" | ">=") shift]
ExprPtr Parser::parseComparison()
{
    static const struct {
        const char* text;
        Op op;
    } ops[] = {{"=", Op::Eq}, {"<>", Op::Ne}, {"<", Op::Lt}, {"<=", Op::Le}, {">", Op::Gt}, {">=", Op::Ge}};
    ExprPtr e = parseShift();
    // The loop also takes a chain: "a < b < c" compares the result of a < b with c.
    for (;;) {
        bool matched = false;
        for (const auto& o : ops) {
            if (isOp(o.text)) {
                int line = cur().line;
                ++pos_;
                e = binary(o.op, std::move(e), parseShift(), line);
                matched = true;
                break;
            }
        }
        if (!matched)
            return e;
    }
}

// shift := additive {("Shl" | "Shr") additive}
ExprPtr Parser::parseShift()
{
    // Shifts bind more loosely than sums: "1 Shl 2 + 3" shifts by 5 and gives 32.
    ExprPtr e = parseAdditive();
    for (;;) {
        int line = cur().line;
        if (acceptWord("shl"))
            e = binary(Op::Shl, std::move(e), parseAdditive(), line);
        else if (acceptWord("shr"))
            e = binary(Op::Shr, std::move(e), parseAdditive(), line);
        else
            return e;
    }
}

// additive := mod {("+" | "-") mod}
ExprPtr Parser::parseAdditive()
{
    ExprPtr e = parseMod();
    // Each turn makes the tree so far the left operand, so "10 - 3 - 2" is (10 - 3) - 2 = 5.
    for (;;) {
        int line = cur().line;
        if (acceptOp("+"))
            e = binary(Op::Add, std::move(e), parseMod(), line);
        else if (acceptOp("-"))
            e = binary(Op::Sub, std::move(e), parseMod(), line);
        else
            return e;
    }
}

// mod := intDiv {"Mod" intDiv}
ExprPtr Parser::parseMod()
{
    ExprPtr e = parseIntDiv();
    // Mod ranks between sums and products: "17 Mod 2 * 4" is 17 Mod 8 = 1, while "10 Mod 4 + 1" is
    // 2 + 1 = 3.
    while (isWord("mod")) {
        int line = cur().line;
        ++pos_;
        e = binary(Op::Mod, std::move(e), parseIntDiv(), line);
    }
    return e;
}

// intDiv := multiplicative {"\" multiplicative}
ExprPtr Parser::parseIntDiv()
{
    ExprPtr e = parseMultiplicative();
    while (isOp("\\")) {
        int line = cur().line;
        ++pos_;
        e = binary(Op::IntDiv, std::move(e), parseMultiplicative(), line);
    }
    return e;
}

// multiplicative := unary {("*" | "/") unary}
ExprPtr Parser::parseMultiplicative()
{
    ExprPtr e = parseUnary();
    // These two share a rank and group from the left: "8 / 2 * 4" is 16.
    for (;;) {
        int line = cur().line;
        if (acceptOp("*"))
            e = binary(Op::Mul, std::move(e), parseUnary(), line);
        else if (acceptOp("/"))
            e = binary(Op::Div, std::move(e), parseUnary(), line);
        else
            return e;
    }
}

// unary := ("-" | "+") unary | power
ExprPtr Parser::parseUnary()
{
    if (isOp("-") || isOp("+")) {
        bool negate = isOp("-");
        int line = cur().line;
        ++pos_;
        DepthGuard guard(depth_);
        if (depth_ > kMaxNesting)
            fail("The expression is nested too deeply", CompileError::TooComplex);
        // The operand takes in a power, so "-2 ^ 2" is -(2 ^ 2) = -4.
        ExprPtr operand = parseUnary();
        // A plus sign leaves no node behind.
        if (!negate)
            return operand;
        auto e = std::make_unique<Expr>(ExprKind::Unary, line);
        e->op = Op::Neg;
        e->args.push_back(std::move(operand));
        return e;
    }
    return parsePower();
}

// power := postfix ["^" unary]
ExprPtr Parser::parsePower()
{
    ExprPtr e = parsePostfix();
    if (isOp("^")) {
        int line = cur().line;
        ++pos_;
        DepthGuard guard(depth_);
        if (depth_ > kMaxNesting)
            fail("The expression is nested too deeply", CompileError::TooComplex);
        // Reading the right side as a unary allows "2 ^ -1" and groups from the right: "2 ^ 3 ^ 2"
        // is 2 ^ 9 = 512.
        e = binary(Op::Pow, std::move(e), parseUnary(), line);
    }
    return e;
}

// postfix := primary { "(" arguments ")" | "." name }
ExprPtr Parser::parsePostfix()
{
    ExprPtr e = parsePrimary();
    for (;;) {
        // Only a plain name can take an argument list. "a(3)" becomes a Call node whether a is a
        // function or an array, as the parser keeps no table of names.
        if (isOp("(") && e->kind == ExprKind::Name) {
            auto call = std::make_unique<Expr>(ExprKind::Call, e->line);
            call->text = e->text;
            call->args = parseArguments();
            e = std::move(call);
        } else if (isOp(".")) {
            ++pos_;
            auto m = std::make_unique<Expr>(ExprKind::Member, cur().line);
            m->text = expectName("a member name after \".\"");
            // The object goes into args[0], so "a.b.c" nests with a innermost.
            m->args.push_back(std::move(e));
            e = std::move(m);
        } else {
            return e;
        }
    }
}

// arguments := "(" [expr {"," expr}] ")"
std::vector<ExprPtr> Parser::parseArguments()
{
    std::vector<ExprPtr> args;
    expectOp("(", "before the arguments");
    // "f()" gives an empty list. After a comma an expression must follow, so "f(1,)" fails at the
    // closing parenthesis.
    if (!isOp(")")) {
        do {
            args.push_back(parseExpr());
        } while (acceptOp(","));
    }
    expectOp(")", "after the arguments");
    return args;
}

// primary := integer | double | string | "True" | "False" | "Nil" | name | "(" expr ")"
ExprPtr Parser::parsePrimary()
{
    // The reference stays valid after pos_ moves, because the token list does not change during
    // the parse.
    const Token& t = cur();
    switch (t.kind) {
    case Token::Integer: {
        auto e = std::make_unique<Expr>(ExprKind::IntLit, t.line);
        e->integer = t.integer;
        e->hexLiteral = t.isHex;
        ++pos_;
        return e;
    }
    case Token::Double: {
        auto e = std::make_unique<Expr>(ExprKind::DoubleLit, t.line);
        e->real = t.real;
        ++pos_;
        return e;
    }
    case Token::String: {
        auto e = std::make_unique<Expr>(ExprKind::StringLit, t.line);
        e->text = t.text;
        ++pos_;
        return e;
    }
    case Token::Name: {
        if (t.lower == "true" || t.lower == "false") {
            auto e = std::make_unique<Expr>(ExprKind::BoolLit, t.line);
            e->integer = t.lower == "true";
            ++pos_;
            return e;
        }
        if (t.lower == "nil") {
            auto e = std::make_unique<Expr>(ExprKind::IntLit, t.line);
            // Nil travels as an integer literal; this mark is what sets it apart from a written
            // number.
            e->nilLiteral = true;
            ++pos_;
            return e;
        }
        // Must come after True, False and Nil, which are reserved words too but do have a value.
        if (IsReserved(t.lower))
            fail("Expected a value, found the word \"" + t.text + "\"");
        auto e = std::make_unique<Expr>(ExprKind::Name, t.line);
        e->text = t.text;
        ++pos_;
        return e;
    }
    case Token::Op:
        if (t.text == "(") {
            ++pos_;
            ExprPtr e = parseExpr();
            expectOp(")", "to close the parenthesis");
            // Parentheses get no node of their own; the mark on the inner expression is the only
            // trace of them.
            e->parenthesized = true;
            return e;
        }
        break;
    default:
        break;
    }
    fail("Expected a value, found " + describe(t));
}

const Token& Parser::ahead(size_t n) const
{
    // Looking past the end gives the last token again, so callers may look ahead without checking
    // the length.
    return pos_ + n < toks_.size() ? toks_[pos_ + n] : toks_.back();
}

// Moves on only when the word matches and reports nothing otherwise, which lets callers try one
// alternative after another.
bool Parser::acceptWord(const char* word)
{
    if (!isWord(word))
        return false;
    ++pos_;
    return true;
}

bool Parser::acceptOp(const char* op)
{
    if (!isOp(op))
        return false;
    ++pos_;
    return true;
}

void Parser::expectWord(const char* word, const char* context)
{
    if (!acceptWord(word))
        fail(std::string("Expected \"") + word + "\" " + context + ", found " + describe(cur()));
}

void Parser::expectOp(const char* op, const char* context)
{
    if (!acceptOp(op))
        fail(std::string("Expected \"") + op + "\" " + context + ", found " + describe(cur()));
}

std::string Parser::expectName(const char* what)
{
    if (cur().kind != Token::Name || IsReserved(cur().lower))
        fail(std::string("Expected ") + what + ", found " + describe(cur()));
    // The spelling is returned as written, so comparing names needs Lexer::Lowered first.
    return toks_[pos_++].text;
}

// type := typeName ["(" ")"]
void Parser::parseTypeClause(std::string& typeName, bool& isArray)
{
    if (cur().kind != Token::Name)
        fail("Expected a type name, found " + describe(cur()));
    typeName = cur().text;
    ++pos_;
    // isArray is only ever set, not cleared, so the caller must start it at false.
    if (acceptOp("(")) {
        expectOp(")", "after the array type");
        isArray = true;
    }
}

// The separator is checked but not consumed; the loops of ParseProgram and parseBlock step over
// it.
void Parser::expectEndOfStatement()
{
    if (!atEndOfStatement())
        fail("Expected the end of the statement, found " + describe(cur()));
}

void Parser::skipToEndOfStatement()
{
    while (!atEndOfStatement())
        ++pos_;
}

void Parser::fail(const std::string& message, int number)
{
    // The error is placed at the current token, so callers must not have moved past the one they
    // complain about. For a problem that should not abandon the statement, error() records it and
    // returns.
    error(cur().line, number, message);
    throw Failure{};
}

void Parser::error(int line, int number, const std::string& message)
{
    errors_.push_back({line, number, message});
}

std::string Parser::describe(const Token& t) const
{
    switch (t.kind) {
    case Token::EndOfStatement:
        // A separator token has no text of its own, so it is described by whether it holds a line
        // end.
        return t.newline ? "the end of the line" : "\":\"";
    case Token::EndOfText:
        return "the end of the script";
    case Token::String:
        return "the text \"" + t.text + "\"";
    case Token::Integer:
    case Token::Double:
        return "the number " + t.text;
    default:
        return "\"" + t.text + "\"";
    }
}
