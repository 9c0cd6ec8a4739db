/*
 * Stores a host's methods and properties and indexes them by lower-case name. The deques own the
 * records and the maps hold pointers into them, which stay valid because a deque does not move its
 * elements when it grows at the end. Methods that share a name collect as overloads, while a later
 * property replaces an earlier one.
 */
#include "framework/script/HostBinding.h"

#include "framework/script/Lexer.h"

// Adding each member anew makes the copy's maps point into its own deques, not into those of
// other.
HostBinding::HostBinding(const HostBinding& other)
{
    Inherit(other);
}

HostBinding& HostBinding::Inherit(const HostBinding& base)
{
    for (const HostMethod& m : base.methodStore_)
        addMethod(m);
    for (const HostProperty& p : base.propertyStore_)
        addProperty(p);
    return *this;
}

const std::vector<const HostMethod*>* HostBinding::Methods(const std::string& lowered) const
{
    auto it = methods_.find(lowered);
    return it == methods_.end() ? nullptr : &it->second;
}

const HostProperty* HostBinding::FindProperty(const std::string& lowered) const
{
    auto it = properties_.find(lowered);
    return it == properties_.end() ? nullptr : it->second;
}

void HostBinding::addMethod(HostMethod m)
{
    methodStore_.push_back(std::move(m));
    const HostMethod& stored = methodStore_.back();
    methods_[Lexer::Lowered(stored.name)].push_back(&stored);
}

void HostBinding::addProperty(HostProperty p)
{
    propertyStore_.push_back(std::move(p));
    const HostProperty& stored = propertyStore_.back();
    properties_[Lexer::Lowered(stored.name)] = &stored;
}

void HostBinding::addShortForm(const HostMethod& full, size_t count)
{
    HostMethod m = full;
    m.params.resize(count);
    m.invoke = [invoke = full.invoke, count](ScriptHost& host, ScriptValue* args, ScriptValue& out) {
        // The parameters left out keep a fresh value's 0, False and "".
        ScriptValue padded[kMaxParams];
        for (size_t k = 0; k < count; ++k)
            padded[k] = std::move(args[k]);
        invoke(host, padded, out);
        // Moving the values back lets what invoke wrote to a ByRef parameter reach the caller's
        // slot.
        for (size_t k = 0; k < count; ++k)
            args[k] = std::move(padded[k]);
    };
    addMethod(std::move(m));
}
