/*
 * Compiles the global code of a namespace once and hands the same object to callers that ask with
 * equal text, byte order and binding. For searches a process-wide list of weak references, so an
 * entry lasts only while somebody owns it: an expression, or the retained list while a Retainer
 * lives.
 */
#include "templates/scripts/NamespaceCode.h"

#include "framework/script/Ast.h"
#include "framework/script/CompileError.h"
#include "framework/script/VxScript.h"
#include "templates/scripts/ScriptSource.h"

#include <algorithm>
#include <vector>

namespace Templates {

namespace {

// Only the sign of a byte-order code matters.
int32_t orderOf(int32_t endianness)
{
    return endianness < 0 ? -1 : endianness > 0 ? 1 : 0;
}

// A handful of namespaces, each in one or two byte orders: a list searched by length first.
std::vector<std::weak_ptr<const NamespaceCode>>& known()
{
    static auto* list = new std::vector<std::weak_ptr<const NamespaceCode>>();
    return *list;
}

// What the retainers keep, and how many live.
struct Retained {
    int retainers = 0;
    std::vector<std::shared_ptr<const NamespaceCode>> codes;
};

Retained& retained()
{
    static auto* kept = new Retained();
    return *kept;
}

// Keeps code while a retainer lives; returns it.
std::shared_ptr<const NamespaceCode> retain(std::shared_ptr<const NamespaceCode> code)
{
    Retained& kept = retained();
    // A code can be handed out many times under one retainer; the search keeps it from being
    // stored again each time.
    if (kept.retainers > 0 && std::find(kept.codes.begin(), kept.codes.end(), code) == kept.codes.end())
        kept.codes.push_back(code);
    return code;
}

} // namespace

NamespaceCode::Retainer::Retainer()
{
    ++retained().retainers;
}

NamespaceCode::Retainer::~Retainer()
{
    Retained& kept = retained();
    // Drops only the list's own references. Codes that expressions still hold live on, and For
    // keeps finding them through the weak list.
    if (--kept.retainers == 0)
        kept.codes.clear();
}

NamespaceCode::NamespaceCode(std::string text, int32_t endianness, const HostBinding& binding)
    : text_(std::move(text))
    , order_(orderOf(endianness))
    , binding_(&binding)
{
    prepared_ = ScriptSource::Normalise(text_);
    missingByteOrder_ = !ScriptSource::FixupEndianAccess(prepared_, order_);
    // At this point prepared_ is normalised but has no byte orders added, and library_ stays
    // empty.
    if (missingByteOrder_)
        return;
    std::vector<CompileError> errors;
    library_ = VxScript::CompileLibrary(prepared_, binding_, errors);
}

bool NamespaceCode::sameAs(const std::string& text, int32_t endianness, const HostBinding& binding) const
{
    // The binding is compared by address, so two bindings with equal contents do not share code.
    // Byte-order codes -1 and -5 do, as both reduce to -1.
    return order_ == orderOf(endianness) && binding_ == &binding && text_ == text;
}

std::shared_ptr<const NamespaceCode> NamespaceCode::For(const std::string& text, int32_t endianness,
                                                        const HostBinding& binding)
{
    auto& list = known();
    for (const auto& weak : list)
        if (auto code = weak.lock(); code && code->sameAs(text, endianness, binding))
            return retain(std::move(code));
    // Expired entries are swept only on a miss, just before the list grows.
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    auto code = std::make_shared<const NamespaceCode>(text, endianness, binding);
    list.push_back(code);
    return retain(std::move(code));
}

} // namespace Templates
