// The parser's steps for element declarations and links, and the integer expressions of counts
// and sizes.

#include "templates/parser/Parser.h"

#include "core/Globals.h"
#include "model/Tuple.h"
#include "templates/elements/CStringElem.h"
#include "templates/elements/DStringElem.h"
#include "templates/elements/DoubleElem.h"
#include "templates/elements/IntElem.h"
#include "templates/elements/LinkDesc.h"
#include "templates/elements/P2StringElem.h"
#include "templates/elements/PStringElem.h"
#include "templates/elements/RepeatElem.h"
#include "templates/elements/SkipElem.h"
#include "templates/elements/StructElem.h"
#include "templates/elements/StructWrapper.h"
#include "templates/elements/SwitchElem.h"
#include "templates/elements/SwitchWrapper.h"
#include "templates/elements/UTFStringElem.h"
#include "templates/parser/Templates.h"
#include "templates/scripts/BoolExpr.h"
#include "templates/scripts/IntExpr.h"

namespace Templates {

namespace {

std::string Trimmed(const std::string& text)
{
    // Attribute texts are trimmed before use because entryElement compares the count with "*" and
    // makeIntExpr looks at the first character: " %16" would otherwise be taken for script code.
    size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

} // namespace

int32_t Parser::endianness() const
{
    // A byte order must have been bound by entryEndianness, and as int32_t, before an expression
    // or a number element is made.
    return std::any_cast<int32_t>(symbol("endianness"));
}

// Turns the text of a "count" or "size" into an expression. There are two short forms, told by
// their first character, and everything else is script code. "$len" becomes ElemInt("len"), the
// value of another element. The short forms get neither the global code nor the namespace, which
// only script code can make use of.
std::shared_ptr<IntExpr> Parser::makeIntExpr(const std::string& value, const std::string& elemId,
                                             const std::string& attribute, const std::string& pos)
{
    // "$path" and "%n" are no script code (the script language has neither character), so they are
    // not compiled as such first.
    if (!value.empty() && value[0] == '$')
        return IntExpr::MakeNew("ElemInt(\"" + value.substr(1) + "\")", nullptr, endianness(), "", "", pos);
    if (!value.empty() && value[0] == '%') {
        // The padding is counted from the element's own offset, which is found by its id.
        parseAssert(!elemId.empty(), "'%' in '" + attribute + "' needs the element's \"id\"");
        // With the id "pad", "%16" becomes Remainder(ElemOfs("pad"),16).
        return IntExpr::MakeNew("Remainder(ElemOfs(\"" + elemId + "\")," + value.substr(1) + ")", nullptr, 0, "", "",
                                pos);
    }
    // Compiled with the global code collected so far, so a count can call functions declared
    // earlier in the namespace.
    std::shared_ptr<IntExpr> expression = IntExpr::MakeNew(value, nullptr, endianness(), globalCode(), qualifiedID(""), pos);
    parseAssert(expression != nullptr, "unknown value for '" + attribute + "': " + value);
    return expression;
}

// Picks the element class by the "type" attribute, without regard to letter case. Only a "struct"
// element takes the size.
BaseElemPtr Parser::makeElement(const Frame& frame, const ElemTexts& texts, IntValProviderPtr count,
                                IntValProviderPtr size)
{
    const pugi::xml_node& node = frame.node;
    std::string type = node.attribute("type").value();
    const std::string& id = texts.id;
    const std::string& label = texts.label;
    const std::string& info = texts.info;
    std::string view = node.attribute("view").value();
    if (SameText(type, "struct")) {
        std::string ref = node.attribute("ref").value();
        const std::shared_ptr<StructWrapper>* found = lookup(Structs(), ref);
        auto e = std::make_shared<StructElem>(id, label, info, count, view, symbolOrNull<StructWrapper>("struct"), size);
        // A structure that is already declared is cloned for this element. An unknown one is noted
        // with its element in the innermost scope, to be resolved when that scope closes, so a
        // structure may be used before its declaration.
        if (found)
            e->SetSubStruct((*found)->Clone());
        else
            scopeForwardRefs.back().emplace_back(e, ref);
        return e;
    }
    if (SameText(type, "select")) {
        std::string ref = node.attribute("ref").value();
        const std::shared_ptr<SwitchWrapper>* found = lookup(Switches(), ref);
        // Selects have no such list of forward references, so they must be declared before they
        // are used.
        if (!found)
            throw NilObjectException("no select \"" + ref + "\" is declared before this point");
        return std::make_shared<SwitchElem>(id, label, info, count, view, (*found)->Clone(),
                                            symbolOrNull<SwitchWrapper>("select"));
    }
    if (SameText(type, "skip"))
        return std::make_shared<SkipElem>(id, label, info, count, view);
    if (SameText(type, "char"))
        return std::make_shared<CStringElem>(id, label, info, count, view);
    if (SameText(type, "dstring"))
        return std::make_shared<DStringElem>(id, label, info, count, view);
    if (SameText(type, "pstring"))
        return std::make_shared<PStringElem>(id, label, info, count, view);
    if (SameText(type, "p2string"))
        return std::make_shared<P2StringElem>(id, label, info, count, view, endianness());
    // Only the first three letters are compared, and the whole type is handed on so that the
    // element can tell the variants apart. substr(0, 3) also accepts a shorter or empty text.
    if (SameText(type.substr(0, 3), "utf"))
        return std::make_shared<UTFStringElem>(id, label, info, count, view, type, endianness());
    if (SameText(type, "double"))
        return std::make_shared<DoubleElem>(id, label, info, count, view, endianness());
    // The remaining types, including unknown names and an empty one, end up here; "byte" is
    // another name for "uint8".
    return std::make_shared<IntElem>(id, label, info, count, view, SameText(type, "byte") ? "uint8" : type, endianness());
}

void Parser::entryElement(Frame& frame)
{
    auto s = symbolOrNull<StructWrapper>("struct");
    auto c = symbolOrNull<SwitchWrapper>("select");
    // Exactly one of the two must be in sight, as it decides below whether the element is added at
    // once or becomes a case.
    parseAssert((s != nullptr) != (c != nullptr), "'element' must occur in either 'struct' or 'select'");
    const pugi::xml_node& node = frame.node;
    ElemTexts texts{node.attribute("id").value(), node.attribute("label").value(), node.attribute("info").value()};
    // A struct element without an id goes by the name of the structure it refers to. The
    // expressions below still get the "id" attribute itself, so "%" needs a real one.
    if (texts.id.empty() && SameText(node.attribute("type").value(), "struct"))
        texts.id = node.attribute("ref").value();
    if (texts.info.empty())
        texts.info = ownText(node);

    // count goes to the element itself, loop to a RepeatElem around it. Either a "*" or a counted
    // select needs that wrapper.
    IntValProviderPtr count, loop, size;
    bool repeated = false;
    if (pugi::xml_attribute attribute = node.attribute("count")) {
        std::string text = Trimmed(attribute.value());
        if (text == "*") {
            repeated = true;
            loop = RepeatElem::InfiniteLoop();
        } else {
            count = makeIntExpr(text, node.attribute("id").value(), "count", frame.pos);
            // A select is repeated as a whole so that a case is chosen anew on each turn:
            // count="4" gives a loop of 4 around a select with count 1.
            if (SameText(node.attribute("type").value(), "select")) {
                loop = count;
                count = std::make_shared<IntExpr>(1, false);
                repeated = true;
            }
        }
    }
    if (pugi::xml_attribute attribute = node.attribute("size"))
        size = makeIntExpr(Trimmed(attribute.value()), node.attribute("id").value(), "size", frame.pos);

    // When there is a wrapper, the size belongs to the whole repetition and not to the single
    // element.
    BaseElemPtr e = makeElement(frame, texts, count, repeated ? nullptr : size);
    // From here on e is the wrapper, so the link, and a summary set later through "element", go to
    // the repetition.
    if (repeated) {
        auto r = std::make_shared<RepeatElem>(texts.id, texts.label, texts.info, size, loop);
        r->AddElem(e);
        e = r;
    }
    // In a select the element waits in a tuple whose first half is empty until exitMatch fills it
    // in. In a structure it is added right away, which keeps the order of the declarations.
    if (c)
        bind(frame, "elem-match", std::make_shared<Tuple>(std::any(), std::any(e)));
    else
        s->Add(e);
    if (std::string link = node.attribute("link").value(); !link.empty())
        e->SetLink(std::make_shared<LinkDesc>(link));
    bind(frame, "element", e);
}

void Parser::exitElement(Frame&)
{
    auto c = symbolOrNull<SwitchWrapper>("select");
    if (!c)
        return;
    // Only now, with the children parsed, is the match known, so the case is added here and cases
    // keep their document order.
    auto match = symbolOrNull<Tuple>("elem-match");
    parseAssert(match && match->first.has_value(), "'element' inside 'select' has missing 'match'");
    // The cast needs exactly BaseElemPtr, which is how entryElement stored the element, wrapped or
    // not.
    c->AddCase(expressionAs<BoolExpr>(match->first), std::any_cast<BaseElemPtr>(match->second));
}

void Parser::entryLink(Frame&)
{
    // Serves a "link" child, whose description starts without a text, unlike the one made from the
    // "link" attribute.
    symbolAs<BaseElem>("element")->SetLink(std::make_shared<LinkDesc>());
}

} // namespace Templates
