/*
 * Turns demangled C++ symbols into short dotted names by plain text scanning, with no state kept
 * between calls. Normalise strips a symbol, then dots it and cuts it to two scopes;
 * IsExceptionConstructor expects that shortened form, while ClassName only demangles and dots, so
 * template arguments stay.
 */
#include "framework/StackNames.h"

#include <boost/core/demangle.hpp>

namespace {

// Drops template arguments and the parameter list, keeping the qualified name.
std::string StripDecorations(const std::string& name)
{
    std::string out;
    int angle = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '<') {
            // "operator<" and friends keep their bracket.
            if (angle == 0 && out.size() >= 8 && out.compare(out.size() - 8, 8, "operator") == 0) {
                out += c;
                continue;
            }
            ++angle;
            continue;
        }
        // Outside template arguments a '>' belongs to the name, as in "operator->", and is kept.
        if (c == '>' && angle > 0) {
            --angle;
            continue;
        }
        if (angle > 0)
            continue;
        // The first parenthesis ends the name, except right after "operator": "F::operator()(int)"
        // gives "F::operator()".
        if (c == '(' && !(out.size() >= 8 && out.compare(out.size() - 8, 8, "operator") == 0))
            break;
        out += c;
    }
    // Return types of template functions precede the name, separated by a blank.
    size_t blank = out.rfind(' ');
    // Operator names are left whole, since a blank may be part of them, as in "operator bool".
    if (blank != std::string::npos && out.find("operator") == std::string::npos)
        out = out.substr(blank + 1);
    return out;
}

std::string Dotted(const std::string& qualified)
{
    std::string out;
    for (size_t i = 0; i < qualified.size(); ++i) {
        if (qualified[i] == ':' && i + 1 < qualified.size() && qualified[i + 1] == ':') {
            out += '.';
            ++i;
        } else {
            out += qualified[i];
        }
    }
    return out;
}

} // namespace

namespace StackNames {

std::string Normalise(const std::string& demangled)
{
    if (demangled.empty())
        return {};
    std::string qualified = StripDecorations(demangled);
    if (qualified == "main")
        return "%main";
    std::string dotted = Dotted(qualified);
    // Keep the innermost two scopes: the class or module and the function.
    size_t last = dotted.rfind('.');
    // "A.B.C" becomes "B.C"; a name with one dot stays whole. The test for last > 0 keeps last - 1
    // from wrapping around.
    if (last != std::string::npos && last > 0) {
        size_t before = dotted.rfind('.', last - 1);
        if (before != std::string::npos)
            dotted = dotted.substr(before + 1);
    }
    return dotted;
}

std::string ClassName(const std::type_info& type)
{
    return Dotted(boost::core::demangle(type.name()));
}

bool IsExceptionConstructor(const std::string& normalised)
{
    size_t dot = normalised.find('.');
    if (dot == std::string::npos)
        return false;
    std::string cls = normalised.substr(0, dot);
    std::string fn = normalised.substr(dot + 1);
    // The length test comes first because compare throws when the start position, wrapped below
    // zero, lies past the end.
    return cls == fn && cls.size() >= 9 && cls.compare(cls.size() - 9, 9, "Exception") == 0;
}

} // namespace StackNames
