// The parser's steps for namespaces, byte order, templates, structures, selects and template tests.

#include "templates/parser/Parser.h"

#include "framework/MemoryBlock.h"
#include "framework/RuntimeException.h"
#include "templates/elements/StructWrapper.h"
#include "templates/elements/SwitchWrapper.h"
#include "templates/parser/Template.h"
#include "templates/scripts/BoolExpr.h"
#include "templates/parser/Templates.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace Templates {

namespace {

// One byte per blank-separated field, each read as the script language reads "&h" + field: its
// leading hexadecimal digits, 0 when there are none.
std::shared_ptr<MemoryBlock> HexBytes(std::string text)
{
    // Line breaks become blanks because the split below knows only the blank as separator. Without
    // this, the last byte of one line and the first of the next would share a field.
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    size_t first = text.find_first_not_of(" \t");
    size_t last = text.find_last_not_of(" \t");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    std::vector<uint8_t> bytes;
    // SplitText turns an empty text into one empty part, which would add a 0 byte, so an empty
    // text is kept from it and gives an empty block.
    for (const std::string& field : text.empty() ? std::vector<std::string>() : SplitText(text, ' ')) {
        uint8_t value = 0;
        for (char c : field) {
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                break;
            int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
            // The cast keeps the low eight bits, so of a longer field the last two digits count:
            // "1FF" goes 1, 1F, FF.
            value = uint8_t(value * 16 + digit);
        }
        bytes.push_back(value);
    }
    return std::make_shared<MemoryBlock>(bytes.data(), bytes.size());
}

// The text's numeric value as a 32-bit integer; 0 when it does not begin with a number.
int32_t Priority(const std::string& text)
{
    double value = std::strtod(text.c_str(), nullptr);
    // strtod also reads "inf" and "nan", which have no integer value and count as 0.
    if (!std::isfinite(value))
        return 0;
    // The clamp comes before the conversion because converting a double outside the 32-bit range
    // is undefined. "12.9" gives 12, "-3.7" gives -3 and "1e10" gives 2147483647.
    return int32_t(std::clamp(std::trunc(value), double(INT32_MIN), double(INT32_MAX)));
}

bool HasElementChild(const pugi::xml_node& node)
{
    // Text and comments do not count, so a structure with "ref" may still hold those.
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element)
            return true;
    return false;
}

} // namespace

void Parser::entryNamespace(Frame& frame)
{
    std::string qid = qualifiedID(frame.node);
    std::string label = frame.node.attribute("label").value();
    std::any outer = symbolOr("namespace-lbl");
    // Labels chain from the outside in: "Disk" around "Boot" gives "Disk:Boot". A namespace
    // without a label is registered with an empty one and leaves the outer binding as it is.
    if (!label.empty() && outer.has_value())
        label = std::any_cast<const std::string&>(outer) + ":" + label;
    NameSpaceLabels().Set(qid, label);
    bind(frame, "namespace", qid);
    if (!label.empty())
        bind(frame, "namespace-lbl", label);
    // Holds the match rules that stand in the namespace but outside its templates. exitMatch
    // reaches it through currentTemplate, and setContext copies its rules into the templates that
    // follow.
    bind(frame, "ns-template", std::make_shared<Template>("", "from 'namespace'", ""));
    std::any code = symbolOr("ns-globalcode");
    // Starts from the outer namespace's global code, or from an empty text, and exitCode appends
    // to it.
    bind(frame, "ns-globalcode", code.has_value() ? code : std::any(std::string()));
}

void Parser::entryEndianness(Frame& frame)
{
    std::string type = frame.node.attribute("type").value();
    int32_t code = 0;
    if (SameText(type, "little-endian"))
        code = -1;
    else if (SameText(type, "big-endian"))
        code = 1;
    else
        parseAssert(SameText(type, "explicit"), "illegal endianness value");
    // The code is -1 for little-endian, 1 for big-endian and 0 for explicit. It must be bound as
    // int32_t, the exact type that endianness() casts to.
    bind(frame, "endianness", code);
}

std::shared_ptr<Template> Parser::currentTemplate() const
{
    // The template being parsed goes before the one that stands for its namespace; the result is
    // null when neither is bound.
    if (auto t = symbolOrNull<Template>("template"))
        return t;
    return symbolOrNull<Template>("ns-template");
}

void Parser::setContext(Template& t)
{
    // Must run before the new template is bound as "template", or currentTemplate would return t
    // itself and nothing would be inherited.
    std::shared_ptr<Template> current = currentTemplate();
    if (!current)
        return;
    // The rules are cloned, not shared, because Template::FixupStructAccess later binds each one
    // to the structure of its own template.
    if (current->depLocation)
        t.depLocation = current->depLocation->Clone();
    if (current->depContent)
        t.depContent = current->depContent->Clone();
    if (current->depEnv)
        t.depEnv = current->depEnv->Clone();
}

void Parser::entryTemplate(Frame& frame)
{
    std::string qid = qualifiedID(frame.node);
    std::string ref = frame.node.attribute("ref").value();
    std::shared_ptr<Template> t;
    if (!ref.empty()) {
        parseAssert(!frame.node.first_child(), "ref'd templates must have no children");
        parseAssert(qid.empty(), "ref'd templates must have no \"id\"");
        const std::shared_ptr<Template>* found = lookup(Tmpls(), ref);
        parseAssert(found != nullptr, "ref'd template \"" + ref + "\"not found");
        t = (*found)->Clone();
        // The clone shares its structure and rules with the registered template, so the exit step,
        // which would fix them up again, is left out.
        frame.skipExit = true;
    } else {
        std::any nsLabel = symbolOr("namespace-lbl");
        t = std::make_shared<Template>(qid, frame.node.attribute("label").value(),
                                       nsLabel.has_value() ? std::any_cast<const std::string&>(nsLabel) : "");
        setContext(*t);
        // Only a template with content of its own is registered; a reference just gets a bound
        // copy.
        Tmpls().Set(qid, t);
    }
    // Set for both cases, since a clone starts with priority 0 and does not take over that of its
    // source.
    t->SetPriority(Priority(frame.node.attribute("priority").value()));
    bind(frame, "template", t);
}

void Parser::exitTemplate(Frame&)
{
    auto t = symbolAs<Template>("template");
    // The template's own scope is closed; this closes the enclosing one, whose references must
    // resolve now, and opens a fresh one for what follows.
    closeIdentScope();
    t->FixupStructAccess();
    openIdentScope();
    // FixupStructAccess throws when there is no structure, so theStruct is set at this point.
    if (t->mLabel.empty())
        t->mLabel = t->theStruct->Label();
}

std::string Parser::ownText(const pugi::xml_node& node)
{
    std::string text = fetchText(node.first_child(), false, true);
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    // Only the ends are trimmed and blanks inside stay: a line break, "Boot", a line break and
    // "sector " give "Boot sector".
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

void Parser::entryStructure(Frame& frame)
{
    std::string id = frame.node.attribute("id").value();
    std::string ref = frame.node.attribute("ref").value();
    std::string label = frame.node.attribute("label").value();
    std::shared_ptr<Template> t = symbolOrNull<Template>("template");
    if (t) {
        // A template's root structure takes the template's id, which is already qualified, and its
        // own "id" attribute is not used.
        id = t->id;
    } else {
        parseAssert(!id.empty(), "'id' must be provided for global structure declarations");
        id = qualifiedID(id);
    }
    std::string info = ownText(frame.node);
    std::shared_ptr<StructWrapper> w;
    if (!ref.empty()) {
        const std::shared_ptr<StructWrapper>* found = lookup(Structs(), ref);
        parseAssert(found != nullptr, "ref'd structure \"" + ref + "\"not found");
        // A copy shares its element list with the structure it copies: content here would change
        // that structure and all its other copies.
        parseAssert(!HasElementChild(frame.node), "ref'd structures must have no content of their own");
        w = (*found)->Clone();
        // The clone is a separate object, so a new id or label here leaves the referenced
        // structure's own texts alone; empty ones keep what was copied.
        if (!id.empty())
            w->id = id;
        if (!label.empty())
            w->mLabel = label;
    } else {
        w = std::make_shared<StructWrapper>(id, label, info);
    }
    if (t) {
        // A root structure belongs to its template and is not declared by name; one outside a
        // template is declared so that others can refer to it.
        t->theStruct = w;
    } else {
        parseAssert(ref.empty(), "structs outside templates must not ref another struct this way");
        DeclareStructure(id, w);
    }
    bind(frame, "struct", w);
}

void Parser::entrySelect(Frame& frame)
{
    std::string id = frame.node.attribute("id").value();
    auto w = std::make_shared<SwitchWrapper>(id, "", "");
    DeclareSelect(id, w);
    bind(frame, "select", w);
    // Preset to nothing so that a "code" directly in the select can leave its expression here for
    // exitSelect.
    bind(frame, "result", std::any());
}

void Parser::exitSelect(Frame&)
{
    auto w = symbolAs<SwitchWrapper>("select");
    std::any result = symbol("result");
    // The code is optional here, unlike in "match" or "summary": without it no prevalidation is
    // set.
    if (result.has_value())
        w->SetPrevalidateExpr(expressionAs<BoolExpr>(result));
}

void Parser::entryTemplateTest(Frame& frame)
{
    // exitHexdata replaces this empty value; if no "hexdata" occurs, the test is recorded with a
    // null block.
    bind(frame, "data", std::any());
    bind(frame, "test-ref", std::string(frame.node.attribute("ref").value()));
}

void Parser::exitTemplateTest(Frame&)
{
    std::any data = symbolOr("data");
    std::any ref = symbolOr("test-ref");
    // The casts need the exact types stored by entryTemplateTest and exitHexdata, a std::string
    // and a shared_ptr to MemoryBlock.
    Tests().push_back(TemplateTest{
        qualifiedID(ref.has_value() ? std::any_cast<const std::string&>(ref) : std::string()),
        data.has_value() ? std::any_cast<std::shared_ptr<MemoryBlock>>(data) : nullptr});
}

void Parser::exitHexdata(Frame& frame)
{
    setSymbol("data", HexBytes(fetchText(frame.node.first_child(), false, true)));
}

} // namespace Templates
