#pragma once
// The global code of a template namespace as all of its expressions share it: the text as the
// file gives it, normalised and with the byte order of bare integer reads added for one byte-order
// code, compiled once as a library of the script engine for the template host. Every expression
// with the same global code, byte-order code and host binding gets the same object, so a
// namespace's functions are lexed, parsed and compiled once per load instead of once per
// expression, and held in memory once.

#include <cstdint>
#include <memory>
#include <string>

class HostBinding;
struct ProgramAst;

namespace Templates {

class NamespaceCode {
public:
    // The shared object; made on first need and kept while an expression holds it.
    static std::shared_ptr<const NamespaceCode> For(const std::string& text, int32_t endianness,
                                                    const HostBinding& binding);

    NamespaceCode(std::string text, int32_t endianness, const HostBinding& binding);

    // While one lives, every shared object handed out is kept, also when no expression holds it
    // any more: a load makes and drops expressions of one namespace in turn (a count or size known
    // without data is evaluated once and dropped), which would otherwise compile the same global
    // code again and again. Nested ones keep until the outermost ends.
    class Retainer {
    public:
        Retainer();
        ~Retainer();
        Retainer(const Retainer&) = delete;
        Retainer& operator=(const Retainer&) = delete;
    };

    // As given.
    const std::string& Text() const { return text_; }
    // Normalised, byte orders added, trimmed: the text that goes in front of an expression's own
    // code where the two are compiled as one.
    const std::string& Prepared() const { return prepared_; }
    // A bare 16-, 32- or 64-bit read under the byte-order code 0.
    bool MissingByteOrder() const { return missingByteOrder_; }
    // The compiled code; none when it does not compile on its own (the expressions then compile
    // it as one text with their own code, which reports the error as it stands there).
    const std::shared_ptr<const ProgramAst>& Library() const { return library_; }

private:
    bool sameAs(const std::string& text, int32_t endianness, const HostBinding& binding) const;

    std::string text_;
    int32_t order_;
    const HostBinding* binding_;
    std::string prepared_;
    bool missingByteOrder_ = false;
    std::shared_ptr<const ProgramAst> library_;
};

} // namespace Templates
