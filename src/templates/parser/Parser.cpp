/*
 * Turns template text into a pugixml document and runs the steps that StepTable names for its
 * elements. ParseFile hands the text to ParseText, which sets the line counter and starts
 * walkFile; from there parseNode and walkChildren call each other down the tree. Steps share
 * values through syms, where an element's bindings last until the element is done. currNode and
 * currLineNum follow the walk, so that an exception caught in ParseText can be reported with its
 * place.
 */
#include "templates/parser/Parser.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "framework/RuntimeException.h"
#include "framework/Thread.h"
#include "templates/elements/ElemYield.h"
#include "templates/elements/StructElem.h"
#include "templates/elements/StructWrapper.h"
#include "templates/elements/TemplateChecks.h"
#include "templates/elements/TemplateException.h"
#include "templates/parser/TemplateFile.h"
#include "templates/parser/Templates.h"
#include "templates/scripts/NamespaceCode.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace Templates {

namespace {

// Works byte for byte, so an offset found in the lowered text is also valid in the original, which
// startLineCounter relies on. The unsigned char parameter keeps bytes above 127 from reaching
// tolower as negative values.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

int32_t CountLF(const char* text)
{
    // The text must not be null; pugixml's value() gives an empty string for a node without a
    // value.
    int32_t n = 0;
    for (const char* p = text; *p; ++p)
        n += *p == '\n';
    return n;
}

bool IsTextOrComment(const pugi::xml_node& node)
{
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_comment;
}

// The first 200 characters of a text and "...", when it is longer; characters, not bytes.
std::string Cut200(const std::string& text)
{
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes are not counted, so the cut falls at the start of character 201
        // and splits none. With 201 two-byte characters it returns the first 400 bytes and the
        // dots.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (++chars > 200)
            return text.substr(0, i) + "...";
    }
    return text;
}

std::string NodeText(const pugi::xml_node& node)
{
    std::ostringstream out;
    node.print(out, "", pugi::format_raw);
    return out.str();
}

} // namespace

Parser::Parser() = default;
Parser::~Parser() = default;

// --- the file and the walk ---------------------------------------------------------------------

bool Parser::ParseFile(const std::filesystem::path& file)
{
    std::string fileName = file.filename().string();
    // The caught exception ends with its handler, so a clone is kept for the report.
    std::unique_ptr<RuntimeException> failure;
    std::string text;
    try {
        text = TemplateFile::Read(file);
    } catch (const RuntimeException& e) {
        failure = e.Clone();
    }
    if (failure) {
        reportFailure(failure.get(), fileName);
        return false;
    }
    return ParseText(std::move(text), fileName);
}

bool Parser::ParseText(std::string text, const std::string& fileName)
{
    InstallLookups();
    // Element and expression constructors report through the parse assertion while this file loads.
    SetParseErrorHandler([this](const std::string& message) { parseAssert(false, message); });
    NamespaceCode::Retainer keepNamespaceCode;
    std::unique_ptr<RuntimeException> failure;
    try {
        currDoc = std::make_unique<pugi::xml_document>();
        // Whitespace-only text and comments are dropped by default, and their line ends would then
        // be missing from the line counter.
        pugi::xml_parse_result parsed = currDoc->load_buffer(
            text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments,
            pugi::encoding_utf8);
        // pugixml returns a parse failure instead of throwing it; throwing here sends it down the
        // same reporting path as a failed step.
        if (!parsed)
            throw XmlException(std::string(parsed.description()) + " (at byte " + std::to_string(parsed.offset) + ")");
        // Written directly, not through a frame, so it is the value in force outside any element
        // that binds its own.
        syms["endianness"] = int32_t(0);
        startLineCounter(text, currDoc->document_element());
        walkFile();
    } catch (const RuntimeException& e) {
        failure = e.Clone();
    } catch (const std::bad_alloc&) {
        failure = std::make_unique<OutOfMemoryException>("out of memory");
    } catch (const std::exception& e) {
        failure = std::make_unique<RuntimeException>(e.what());
    }
    // The handler captures this parser and must not outlive the load; the catches above lead here,
    // so it is cleared after a failure too.
    SetParseErrorHandler({});
    if (failure)
        reportFailure(failure.get(), fileName);
    // The document goes only after the report, because currNode points into it and reportFailure
    // prints that node.
    currDoc.reset();
    return !failure;
}

// The walk starts below the root element, so the lines before its start tag are counted here. If
// one line end precedes the tag, the counter starts at 2.
void Parser::startLineCounter(const std::string& text, const pugi::xml_node& root)
{
    std::string tag = Lower("<" + std::string(root.name()) + ">");
    std::string lowered = Lower(text);
    size_t at = lowered.find(tag);
    // A root start tag with attributes: the counter starts at the root element's own offset.
    if (at == std::string::npos)
        at = std::min(text.size(), size_t(std::max<ptrdiff_t>(0, root.offset_debug())));
    currLineNum = int32_t(std::count(text.begin(), text.begin() + ptrdiff_t(at), '\n')) + 1;
}

// Walks the root's children; the root itself runs no step. The scope opened here is the outermost
// one, and references left in it are resolved after the last child.
void Parser::walkFile()
{
    openIdentScope();
    for (pugi::xml_node child = currDoc->document_element().first_child(); child;) {
        pugi::xml_node next = child.next_sibling();
        // The returned text is dropped; the call serves the line counter.
        if (IsTextOrComment(child) || child.type() == pugi::node_cdata)
            fetchText(child, true, false);
        else if (child.type() == pugi::node_element)
            parseNode(child, currPos(), false, 1);
        YieldStep();
        child = next;
    }
    // A reference that fails to resolve below belongs to no current element, so the report then
    // carries no node text.
    currNode = pugi::xml_node();
    closeIdentScope();
}

// The order is entry step, scope, children, scope end, exit step, release of bindings. Steps get
// the frame by reference, so an entry step can change where the children start or have the exit
// step skipped.
void Parser::parseNode(pugi::xml_node element, const std::string& pos, bool inMacro, int depth)
{
    // Depth 200 is still accepted and 201 throws, before any frame or binding exists for the
    // element.
    if (depth > kMaxDepth)
        throw StackOverflowException("elements nest deeper than " + std::to_string(kMaxDepth) +
                                     " levels (a macro that uses itself?)");
    Frame frame;
    frame.node = element;
    frame.name = element.name();
    frame.firstChild = element.first_child();
    frame.inMacro = inMacro;
    frame.pos = pos;
    // Put back only on a normal return. When an exception passes through, currNode stays on the
    // failing element, which is the one the report should show.
    pugi::xml_node remembered = currNode;
    currNode = element;

    std::string key = Lower(frame.name);
    const auto& table = StepTable();
    auto found = table.find(key);
    const Steps* steps = found == table.end() ? nullptr : &found->second;
    // An unknown element is reported but does not throw: its children are still walked and the
    // load can still succeed.
    if (!steps)
        show("Error while parsing templates file: unknown node <" + frame.name + ">", "");
    else if (steps->entry)
        (this->*steps->entry)(frame);

    bool opensScope = steps && steps->opensScope;
    if (opensScope)
        openIdentScope();
    // A macro's content is not walked where it is declared, only recorded, so its lines have to be
    // counted separately.
    if (key == "macro") {
        recordMacro(frame);
        countLines(element);
    } else {
        walkChildren(frame, depth);
    }
    // Closing before the exit step means that step finds the forward references of its children
    // resolved. The element's own bindings, such as a namespace, are still in force for the
    // lookup.
    if (opensScope)
        closeIdentScope();
    if (steps && steps->exit && !frame.skipExit)
        (this->*steps->exit)(frame);
    currNode = remembered;
    // Released after the exit step, which may still read them.
    while (!frame.bindings.empty())
        frame.bindings.pop_back();
}

void Parser::walkChildren(Frame& frame, int depth)
{
    for (pugi::xml_node child = frame.firstChild; child;) {
        pugi::xml_node next = child.next_sibling();
        if (IsTextOrComment(child)) {
            // Under inMacro the counter stands still: countLines has already counted a macro's
            // content where it was declared.
            if (!frame.inMacro)
                countLines(child);
        } else if (child.type() == pugi::node_element) {
            if (frame.childrenPos.empty())
                frame.childrenPos = currPos();
            parseNode(child, frame.childrenPos, frame.inMacro, depth + 1);
        }
        YieldStep();
        child = next;
    }
}

// --- line counting and text ----------------------------------------------------------------------

std::string Parser::fetchText(pugi::xml_node node, bool counting, bool allSiblings)
{
    std::string text;
    for (; node; node = allSiblings ? node.next_sibling() : pugi::xml_node()) {
        if (node.type() == pugi::node_pcdata && *node.value()) {
            if (counting)
                currLineNum += CountLF(node.value());
            // Comments move the counter but add nothing to the text.
            text += node.value();
        } else if (node.type() == pugi::node_comment && counting) {
            currLineNum += CountLF(node.value());
        }
        YieldStep();
    }
    return text;
}

void Parser::countLines(pugi::xml_node node)
{
    if (IsTextOrComment(node)) {
        currLineNum += CountLF(node.value());
        return;
    }
    // Descendants in document order, without recursion: deep content cannot exhaust the stack.
    pugi::xml_node at = node.first_child();
    while (at) {
        if (IsTextOrComment(at))
            currLineNum += CountLF(at.value());
        YieldStep();
        if (at.first_child()) {
            at = at.first_child();
            continue;
        }
        // Climbs to the nearest ancestor with a next sibling, stopping at the starting node so
        // that its own siblings are not counted. For children a, holding b, and c, the visit goes
        // a, b, back up to a, then c, and ends at the start.
        while (at && at != node && !at.next_sibling())
            at = at.parent();
        if (!at || at == node)
            break;
        at = at.next_sibling();
    }
}

std::string Parser::currPos() const
{
    return std::to_string(currLineNum);
}

// --- assertion and report ------------------------------------------------------------------------

std::string Parser::nodeNaming() const
{
    // The first non-empty attribute wins, in this order. The quote is left open for parseAssert to
    // close: an id of x gives id: "x, a name of x gives name "x.
    for (const char* attribute : {"id", "name", "label"}) {
        std::string value = currNode.attribute(attribute).value();
        if (!value.empty())
            return std::string(attribute) + (attribute[0] == 'i' ? ": \"" : " \"") + value;
    }
    return std::string("tag \"") + currNode.name();
}

void Parser::parseAssert(bool condition, const std::string& message)
{
    if (condition)
        return;
    Exceptions::Assert(false, "In node with " + nodeNaming() + "\":\n" + message);
}

void Parser::reportFailure(const RuntimeException* error, const std::string& fileName)
{
    // Quitting or a stopped loader thread ends the load without a word.
    if (dynamic_cast<const EndException*>(error) || dynamic_cast<const ThreadEndException*>(error))
        return;
    std::string title = "Parse error in " + fileName + " (" + Exceptions::Description(error, false) + "), line " +
                        std::to_string(currLineNum);
    std::string explanation = error->Message();
    // The message is shortened only when node text follows it. White space is compacted before the
    // cut, so the 200 characters, "At Node: " included, are not spent on indentation.
    if (currNode) {
        std::string nodeText = Cut200("At Node: " + Globals::CompactWhiteSpace(NodeText(currNode)));
        explanation = explanation.empty() ? nodeText : Cut200(explanation) + "\n\n" + nodeText;
    }
    show(title, explanation);
}

void Parser::show(const std::string& message, const std::string& explanation)
{
    // Without a sink the report is dropped, though ParseText still returns false for a failed
    // load.
    if (reportSink)
        reportSink(Report{message, explanation});
}

// --- symbols and scopes --------------------------------------------------------------------------

void Parser::bind(Frame& frame, const std::string& key, std::any value)
{
    // The frame owns the assignment, so the binding ends with the element, even when an exception
    // unwinds it.
    frame.bindings.push_back(std::make_unique<AutoReleaseDictAssignment>(syms, key, std::move(value)));
}

const std::any& Parser::symbol(const std::string& key) const
{
    auto it = syms.find(key);
    if (it == syms.end())
        throw KeyNotFoundException("no symbol \"" + key + "\" in force here");
    // This is a reference into syms, so it must not be kept across a change of that symbol.
    return it->second;
}

std::any Parser::symbolOr(const std::string& key) const
{
    auto it = syms.find(key);
    // An unbound key and a key bound to an empty value look the same to the caller.
    return it == syms.end() ? std::any() : it->second;
}

void Parser::setSymbol(const std::string& key, std::any value)
{
    // Replaces the value in force, or adds one; no frame records this write or undoes it.
    syms[key] = std::move(value);
}

std::string Parser::qualifiedID(const pugi::xml_node& element) const
{
    std::string id = element.attribute("id").value();
    // An element without an id gets an empty result rather than a bare namespace prefix.
    return id.empty() ? std::string() : qualifiedID(id);
}

std::string Parser::qualifiedID(const std::string& id) const
{
    auto it = syms.find("namespace");
    if (it == syms.end())
        return id;
    // With namespace fs in force, the id inode becomes fs.inode. The symbol must hold a
    // std::string, or the cast throws.
    return std::any_cast<const std::string&>(it->second) + "." + id;
}

void Parser::openIdentScope()
{
    scopeForwardRefs.emplace_back();
}

void Parser::closeIdentScope()
{
    // The list is moved out and its scope removed first, so the stack is already back to the
    // enclosing scope if a lookup below throws.
    auto references = std::move(scopeForwardRefs.back());
    scopeForwardRefs.pop_back();
    for (const auto& [element, id] : references) {
        // The search happens when the scope ends, so a structure may be declared after the element
        // that refers to it. The first id not found ends the load.
        const std::shared_ptr<StructWrapper>* found = lookup(Structs(), id);
        if (!found)
            throw TemplateException("Unresolved forward ref to '" + id + "'");
        // Each referring element receives its own clone, not the registered structure.
        element->SetSubStruct((*found)->Clone());
        YieldStep();
    }
}

} // namespace Templates

namespace Templates {

// The steps by element name (compared without regard to letter case).
const std::unordered_map<std::string, Parser::Steps>& Parser::StepTable()
{
    // Keys must be lower case, since parseNode lowers the element name before the search. An
    // element handled without steps still needs a row, as macro has, or it would be reported as
    // unknown. The last value opens an identifier scope around the children.
    static const std::unordered_map<std::string, Steps> table = {
        {"template-test", {&Parser::entryTemplateTest, &Parser::exitTemplateTest, false}},
        {"endianness", {&Parser::entryEndianness, nullptr, false}},
        {"namespace", {&Parser::entryNamespace, nullptr, true}},
        {"view-formatter", {&Parser::entryViewFormatter, &Parser::exitViewFormatter, false}},
        {"context", {&Parser::entryContext, &Parser::exitContext, true}},
        {"structure", {&Parser::entryStructure, nullptr, false}},
        {"select", {&Parser::entrySelect, &Parser::exitSelect, false}},
        {"element", {&Parser::entryElement, &Parser::exitElement, false}},
        {"link", {&Parser::entryLink, nullptr, false}},
        {"template", {&Parser::entryTemplate, &Parser::exitTemplate, true}},
        {"match", {&Parser::entryBindResult, &Parser::exitMatch, false}},
        {"validation", {&Parser::entryBindResult, &Parser::exitValidation, false}},
        {"summary", {&Parser::entryBindResult, &Parser::exitSummary, false}},
        {"add-property", {&Parser::entryBindResult, &Parser::exitAddProperty, false}},
        {"readblock", {&Parser::entryBindResult, &Parser::exitReadBlock, false}},
        {"child-context", {&Parser::entryChildContext, &Parser::exitChildContext, false}},
        {"use-macro", {&Parser::entryUseMacro, nullptr, false}},
        {"macro", {nullptr, nullptr, false}},
        {"code", {nullptr, &Parser::exitCode, false}},
        {"new-container", {nullptr, &Parser::exitNewContainer, false}},
        {"settemplate", {nullptr, &Parser::exitSetTemplate, false}},
        {"copy-property", {nullptr, &Parser::exitCopyProperty, false}},
        {"display-column", {nullptr, &Parser::exitDisplayColumn, false}},
        {"hexdata", {nullptr, &Parser::exitHexdata, false}},
    };
    return table;
}

} // namespace Templates
