// The parser's macros: a "macro" element is recorded where it stands and handled only where a
// "use-macro" names it, with the arguments that "$1", "$2"... of its code receive.

#include "templates/parser/Parser.h"

#include "framework/RuntimeException.h"

namespace Templates {

void Parser::recordMacro(Frame& frame)
{
    macros.Set(qualifiedID(frame.node), MacroRecord{frame.node, frame.pos});
}

void Parser::entryUseMacro(Frame& frame)
{
    std::string ref = frame.node.attribute("ref").value();
    const MacroRecord* macro = lookup(macros, ref);
    if (!macro)
        throw NilObjectException("no macro \"" + ref + "\" is defined before this point");
    frame.firstChild = macro->node.first_child();
    frame.childrenPos = macro->pos;
    frame.inMacro = true;
    bind(frame, "macro-args", std::string(frame.node.attribute("args").value()));
}

std::string Parser::replaceMacroArgs(const std::string& text) const
{
    auto it = syms.find("macro-args");
    if (it == syms.end())
        return text;
    const auto& args = std::any_cast<const std::string&>(it->second);
    std::vector<std::string> parts = SplitText(args, ',');
    std::string result = text;
    // The highest number first, so that "$12" is replaced whole before "$1" could take part of it.
    for (size_t n = parts.size(); n >= 1; --n) {
        std::string marker = "$" + std::to_string(n);
        std::string replaced;
        size_t from = 0;
        for (size_t at; (at = result.find(marker, from)) != std::string::npos; from = at + marker.size())
            replaced.append(result, from, at - from).append(parts[n - 1]);
        replaced.append(result, from, std::string::npos);
        result = std::move(replaced);
    }
    return result;
}

} // namespace Templates
