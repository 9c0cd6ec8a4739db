// The parser's steps for code and the rule elements that take its expression ("match", "summary",
// "validation", "view-formatter"), and for context rules with their child contexts and actions.
// A rule element binds "result" to nothing; the innermost "code" inside writes its expression
// there; the rule takes it in its exit step.

#include "templates/parser/Parser.h"

#include "model/Tuple.h"
#include "templates/elements/BaseElem.h"
#include "templates/elements/StructWrapper.h"
#include "templates/parser/Template.h"
#include "templates/parser/Templates.h"
#include "templates/parser/ViewFormatter.h"
#include "templates/scripts/BoolExpr.h"
#include "templates/scripts/ContextCreator.h"
#include "templates/scripts/ContextRules.h"
#include "templates/scripts/IntExpr.h"
#include "templates/scripts/StrExpr.h"
#include "templates/scripts/UserAction.h"

namespace Templates {

namespace {

// An absent or empty "forTypes" serves no type.
std::vector<std::string> forTypes(const std::string& text)
{
    // SplitText would make one empty part of an empty text, hence the test. Parts are not trimmed:
    // "a, b" gives "a" and " b".
    return text.empty() ? std::vector<std::string>() : SplitText(text, ',');
}

// The code of a "-function" kind as a function of the expression's own, after the global code.
std::string Function(const char* type, const std::string& text)
{
    // The name must stay the same as in the "result_function()" calls of makeExpression, and so
    // must the function name that template code assigns its result to.
    return std::string("\nfunction result_function() as ") + type + "\n" + text + "\nend function\n";
}

} // namespace

// --- code ----------------------------------------------------------------------------------------

const std::string& Parser::globalCode() const
{
    // Gives the reference something lasting to refer to when no code is bound. Otherwise it refers
    // into the symbol table and holds only until that binding is replaced or removed.
    static const std::string none;
    auto it = syms.find("ns-globalcode");
    return it == syms.end() || !it->second.has_value() ? none : std::any_cast<const std::string&>(it->second);
}

void Parser::entryBindResult(Frame& frame)
{
    // An empty value differs from a missing one: it marks that a rule is waiting for code, which
    // exitCode checks before it writes.
    bind(frame, "result", std::any());
}

// Builds the expression that a "code" element stands for, by its type. An "-expr" text is the
// expression itself. A "-function" text is a function body, which goes in as extra code while the
// expression merely calls it.
std::shared_ptr<AnyExpr> Parser::makeExpression(const Frame& frame, const std::string& type, const std::string& text)
{
    // Null outside an element, as in a template's match rule or a context.
    BaseElemPtr elem = symbolOrNull<BaseElem>("element");
    const BaseElem* e = elem.get();
    const std::string& global = globalCode();
    std::string ns = qualifiedID("");
    int32_t endian = endianness();
    if (SameText(type, "str-expr"))
        return std::make_shared<StrExpr>(text, e, endian, global, ns, frame.pos);
    if (SameText(type, "str-function"))
        return std::make_shared<StrExpr>("result_function()", e, endian, global, ns, frame.pos,
                                         Function("String", text));
    if (SameText(type, "bool-expr"))
        return std::make_shared<BoolExpr>(text, e, endian, global, ns, frame.pos);
    if (SameText(type, "bool-function"))
        return std::make_shared<BoolExpr>("result_function()", e, endian, global, ns, frame.pos,
                                         Function("Boolean", text));
    if (SameText(type, "int-expr"))
        return std::make_shared<IntExpr>(text, e, endian, global, ns, frame.pos);
    if (SameText(type, "int-function"))
        return std::make_shared<IntExpr>("result_function()", e, endian, global, ns, frame.pos,
                                         Function("Int64", text));
    parseAssert(false, "invalid code type");
    return nullptr;
}

void Parser::exitCode(Frame& frame)
{
    std::string type = frame.node.attribute("type").value();
    // Macro arguments go in before the type is looked at, so they work in global code as well.
    // With the arguments "a,b", "$2" becomes "b".
    std::string text = replaceMacroArgs(fetchText(frame.node.first_child(), false, true));
    if (SameText(type, "global")) {
        // Global code has no result. It is appended to what is there, and the line break keeps the
        // next piece from running on in the same line.
        setSymbol("ns-globalcode", globalCode() + text + "\n");
        return;
    }
    // Fails when the rule already has an expression, so a rule takes at most one "code" that is
    // not global.
    parseAssert(!symbol("result").has_value(), "code elem in wrong place or result not preset");
    // Stored as a pointer to AnyExpr whatever its kind; the exit steps use expressionAs to get the
    // kind they need.
    setSymbol("result", makeExpression(frame, type, text));
}

// --- rules ---------------------------------------------------------------------------------------

void Parser::exitMatch(Frame& frame)
{
    std::any result = symbol("result");
    parseAssert(result.has_value(), "match has no assignment (context, structure)");
    // Inside a select's element the match is the condition of that case. It goes into the tuple
    // that exitElement reads next, and the "kind" is not looked at.
    if (auto caseMatch = symbolOrNull<Tuple>("elem-match")) {
        caseMatch->first = result;
        return;
    }
    std::shared_ptr<Template> t = currentTemplate();
    parseAssert(t != nullptr, "match has no related template");
    std::string kind = frame.node.attribute("kind").value();
    // Each kind has one place, so a later match of the same kind replaces the earlier one,
    // including one inherited from the namespace.
    if (SameText(kind, "location"))
        t->depLocation = expressionAs<BoolExpr>(result);
    else if (SameText(kind, "content"))
        t->depContent = expressionAs<BoolExpr>(result);
    else if (SameText(kind, "context"))
        t->depEnv = expressionAs<BoolExpr>(result);
    else
        parseAssert(false, "illegal match-kind");
}

void Parser::exitSummary(Frame&)
{
    std::any result = symbol("result");
    parseAssert(result.has_value(), "summary has no code");
    // The element goes first, since a structure is also in sight while one of its elements is
    // parsed. A summary for the structure must therefore stand outside its elements.
    if (BaseElemPtr e = symbolOrNull<BaseElem>("element")) {
        e->SetSummaryExpr(expressionAs<StrExpr>(result));
        return;
    }
    auto s = symbolOrNull<StructWrapper>("struct");
    if (!s)
        throw NilObjectException("a summary belongs to an element or a structure");
    s->SetSummaryExpr(expressionAs<StrExpr>(result));
}

void Parser::exitValidation(Frame&)
{
    std::any result = symbol("result");
    parseAssert(result.has_value(), "validation has no value");
    auto rule = symbolAs<ContextRules>("context");
    // A second validation would silently replace the first, so it is refused.
    parseAssert(!rule->mValidation, "repeat validation rule");
    rule->mValidation = expressionAs<BoolExpr>(result);
}

void Parser::entryViewFormatter(Frame& frame)
{
    bind(frame, "view-formatter", std::make_shared<ViewFormatter>(frame.node.attribute("id").value()));
    // Bound next to the formatter because this step takes the place of entryBindResult.
    bind(frame, "result", std::any());
}

void Parser::exitViewFormatter(Frame&)
{
    auto formatter = symbolAs<ViewFormatter>("view-formatter");
    std::any result = symbol("result");
    // Code is optional: a formatter without it is registered all the same. This happens on exit,
    // when the code is known.
    if (result.has_value())
        formatter->SetCode(expressionAs<StrExpr>(result));
    ViewFormatters().Set(formatter->ID(), formatter);
}

// --- contexts ------------------------------------------------------------------------------------

void Parser::entryContext(Frame& frame)
{
    std::string id = frame.node.attribute("id").value();
    parseAssert(!id.empty(), "id must be specified for <" + frame.name + ">");
    // The rule keeps the short id and gets the namespace separately, while the registry is keyed
    // by the qualified id.
    std::string qid = qualifiedID(id);
    auto rule = std::make_shared<ContextRules>(id, frame.node.attribute("label").value(),
                                               forTypes(frame.node.attribute("forTypes").value()), qualifiedID(""));
    // Checked first because Set replaces the value of a key that is present, and the earlier rule
    // would be lost.
    parseAssert(!Contexts().Has(qid), "name collision: " + qid);
    Contexts().Set(qid, rule);
    bind(frame, "context", rule);
}

void Parser::exitContext(Frame&)
{
    // Runs on exit because the validation and the child contexts are attached to the rule while
    // its children are parsed.
    symbolAs<ContextRules>("context")->FixupStructAccess();
}

void Parser::entryChildContext(Frame& frame)
{
    // Receives the condition that exitChildContext requires.
    bind(frame, "result", std::any());
    auto rule = symbolAs<ContextRules>("context");
    std::string type = frame.node.attribute("type").value();
    parseAssert(!type.empty(), "type must be specified for <" + frame.name + ">");
    auto declaration = std::make_shared<ContextCreator>(frame.node.attribute("label").value(), qualifiedID(""), type);
    // Added to the rule before its children are parsed. The rule and the binding share one object,
    // so the actions and the condition added later reach the rule too.
    rule->mChildContext.push_back(declaration);
    bind(frame, "child-context", declaration);
}

void Parser::exitChildContext(Frame&)
{
    std::any result = symbol("result");
    parseAssert(result.has_value(), "child-context has no code");
    // Decides on the child context as a whole and must be a Boolean expression; the actions are
    // attached separately by addAction.
    symbolAs<ContextCreator>("child-context")->mValidate = expressionAs<BoolExpr>(result);
}

// The common last step of the action elements below. They run on exit, so actions are handed over
// in the order in which their elements end.
void Parser::addAction(std::shared_ptr<UserAction> action)
{
    auto declaration = symbolOrNull<ContextCreator>("child-context");
    parseAssert(declaration != nullptr, "child-context is missing");
    declaration->AddAction(std::move(action));
}

void Parser::exitAddProperty(Frame& frame)
{
    std::any result = symbol("result");
    parseAssert(result.has_value(), "add-property has no value");
    // A property may hold a value of any kind, so the expression is not narrowed to text, number
    // or Boolean.
    std::shared_ptr<AnyExpr> value = expressionAs<AnyExpr>(result);
    addAction(std::make_shared<UserPropertyAdd>(frame.node.attribute("name").value(), value));
}

void Parser::exitReadBlock(Frame&)
{
    std::any result = symbol("result");
    parseAssert(result.has_value(), "readBlock has no block number");
    // Taken as an integer expression, since it yields a block number.
    std::shared_ptr<IntExpr> blockNumber = expressionAs<IntExpr>(result);
    addAction(std::make_shared<UserBlockRead>(blockNumber));
}

void Parser::exitCopyProperty(Frame& frame)
{
    // Needs no code, only the name, so "result" is not touched here or in the three steps below.
    addAction(std::make_shared<UserPropertyCopy>(frame.node.attribute("name").value()));
}

void Parser::exitSetTemplate(Frame& frame)
{
    // The current namespace is handed over with the name, because it is known only while parsing.
    addAction(std::make_shared<UserSetTemplate>(frame.node.attribute("name").value(), qualifiedID("")));
}

void Parser::exitNewContainer(Frame& frame)
{
    // Both attributes name properties and are passed on as text; a missing attribute arrives as an
    // empty name.
    addAction(std::make_shared<UserNewContainer>(frame.node.attribute("extentsProp").value(),
                                                 frame.node.attribute("blkSizeProp").value()));
}

void Parser::exitDisplayColumn(Frame& frame)
{
    addAction(std::make_shared<UserDisplayColumn>(frame.node.attribute("title").value(),
                                                  frame.node.attribute("valueProp").value()));
}

} // namespace Templates
