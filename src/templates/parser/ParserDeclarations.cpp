// The parser's steps for namespaces, byte order, code, view formatters and template tests.

#include "templates/parser/Parser.h"

#include "framework/MemoryBlock.h"
#include "framework/RuntimeException.h"
#include "templates/parser/Template.h"
#include "templates/parser/Templates.h"

#include <cctype>

namespace Templates {

namespace {

bool Same(const std::string& a, const char* b)
{
    return Registry<int>::Fold(a) == b;
}

// One byte per blank-separated field, each read as the script language reads "&h" + field: its
// leading hexadecimal digits, 0 when there are none.
std::shared_ptr<MemoryBlock> HexBytes(std::string text)
{
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    size_t first = text.find_first_not_of(" \t");
    size_t last = text.find_last_not_of(" \t");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    std::vector<uint8_t> bytes;
    if (!text.empty()) {
        size_t start = 0;
        while (true) {
            size_t blank = text.find(' ', start);
            std::string field = text.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
            uint8_t value = 0;
            for (char c : field) {
                if (!std::isxdigit(static_cast<unsigned char>(c)))
                    break;
                int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
                value = uint8_t(value * 16 + digit);
            }
            bytes.push_back(value);
            if (blank == std::string::npos)
                break;
            start = blank + 1;
        }
    }
    return std::make_shared<MemoryBlock>(bytes.data(), bytes.size());
}

} // namespace

void Parser::entryNamespace(Frame& frame)
{
    std::string qid = qualifiedID(frame.node);
    std::string label = frame.node.attribute("label").value();
    std::any outer = symbolOr("namespace-lbl");
    if (!label.empty() && outer.has_value())
        label = std::any_cast<const std::string&>(outer) + ":" + label;
    NameSpaceLabels().Set(qid, label);
    bind(frame, "namespace", qid);
    if (!label.empty())
        bind(frame, "namespace-lbl", label);
    bind(frame, "ns-template", std::make_shared<Template>("", "from 'namespace'", ""));
    std::any code = symbolOr("ns-globalcode");
    bind(frame, "ns-globalcode", code.has_value() ? code : std::any(std::string()));
}

void Parser::entryEndianness(Frame& frame)
{
    std::string type = frame.node.attribute("type").value();
    int32_t code = 0;
    if (Same(type, "little-endian"))
        code = -1;
    else if (Same(type, "big-endian"))
        code = 1;
    else
        parseAssert(Same(type, "explicit"), "illegal endianness value");
    bind(frame, "endianness", code);
}

void Parser::entryBindResult(Frame& frame)
{
    bind(frame, "result", std::any());
}

std::string Parser::globalCode() const
{
    std::any code = symbolOr("ns-globalcode");
    return code.has_value() ? std::any_cast<const std::string&>(code) : std::string();
}

void Parser::exitCode(Frame& frame)
{
    std::string type = frame.node.attribute("type").value();
    if (Same(type, "global")) {
        setSymbol("ns-globalcode", globalCode() + replaceMacroArgs(fetchText(frame.node.first_child(), false, true)) + "\n");
        return;
    }
    parseAssert(!symbol("result").has_value(), "code elem in wrong place or result not preset");
    parseAssert(false, "invalid code type");
}

void Parser::entryTemplateTest(Frame& frame)
{
    bind(frame, "data", std::any());
    bind(frame, "test-ref", std::string(frame.node.attribute("ref").value()));
}

void Parser::exitTemplateTest(Frame&)
{
    std::any data = symbolOr("data");
    std::any ref = symbolOr("test-ref");
    Tests().push_back(TemplateTest{
        qualifiedID(ref.has_value() ? std::any_cast<const std::string&>(ref) : std::string()),
        data.has_value() ? std::any_cast<std::shared_ptr<MemoryBlock>>(data) : nullptr});
}

void Parser::exitHexdata(Frame& frame)
{
    setSymbol("data", HexBytes(fetchText(frame.node.first_child(), false, true)));
}

} // namespace Templates
