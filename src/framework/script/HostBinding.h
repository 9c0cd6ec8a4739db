#pragma once
// How a host class shows its members to scripts. A host derives from ScriptHost and builds one
// HostBinding for its class, registering its public methods (overloads by number and type of
// arguments, ByRef parameters as C++ references, the assignment forms that a script reaches with
// "Name(args) = value") and its properties. Scripts reach them by name in any letter case; the
// compiler resolves every use to one member, so a run never looks a name up.
//
//     const HostBinding& MyHost::ScriptBinding() const
//     {
//         static const HostBinding binding = HostBinding()
//             .Method("Data_uint8", &MyHost::Data_uint8)
//             .AssignmentForm("PropInt", &MyHost::SetPropInt)
//             .Property("p_resultInt", &MyHost::p_resultInt);
//         return binding;
//     }

#include "framework/script/ScriptValue.h"

#include <deque>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

class HostBinding;

// A parameter that takes an object of the host's own kind. Scripts hold no such objects: the one
// value they can pass is Nil, so the method receives none.
struct HostObject {};

class ScriptHost {
public:
    virtual ~ScriptHost() = default;
    virtual const HostBinding& ScriptBinding() const = 0;
};

struct HostParam {
    TypeRef type;
    bool byRef = false;
};

struct HostMethod {
    std::string name;
    std::vector<HostParam> params;  // for an assignment form the last one is the assigned value
    TypeRef result;                 // None: the method returns nothing
    bool assignmentForm = false;
    // Arguments arrive converted to the parameter types; a ByRef argument is written back into
    // its slot. The result goes into the last argument.
    std::function<void(ScriptHost&, ScriptValue*, ScriptValue&)> invoke;
};

struct HostProperty {
    std::string name;
    TypeRef type;
    std::function<void(ScriptHost&, ScriptValue&)> read;
    std::function<void(ScriptHost&, ScriptValue&)> write;
};

namespace HostBindingDetail {

template <class V> struct Scalar;
#define DRAVIK_SCRIPT_SCALAR(CType, Kind, FromExpr, ToExpr)                       \
    template <> struct Scalar<CType> {                                             \
        static constexpr ScriptType type = ScriptType::Kind;                       \
        static CType From(const ScriptValue& v) { return FromExpr; }               \
        static void To(ScriptValue& v, CType x) { ToExpr; }                        \
    };
DRAVIK_SCRIPT_SCALAR(bool, Boolean, v.i != 0, v.i = x)
DRAVIK_SCRIPT_SCALAR(int8_t, Int8, static_cast<int8_t>(v.i), v.i = x)
DRAVIK_SCRIPT_SCALAR(int16_t, Int16, static_cast<int16_t>(v.i), v.i = x)
DRAVIK_SCRIPT_SCALAR(int32_t, Int32, static_cast<int32_t>(v.i), v.i = x)
DRAVIK_SCRIPT_SCALAR(int64_t, Int64, v.i, v.i = x)
DRAVIK_SCRIPT_SCALAR(uint8_t, UInt8, static_cast<uint8_t>(v.i), v.i = x)
DRAVIK_SCRIPT_SCALAR(uint16_t, UInt16, static_cast<uint16_t>(v.i), v.i = x)
DRAVIK_SCRIPT_SCALAR(uint32_t, UInt32, static_cast<uint32_t>(v.i), v.i = x)
DRAVIK_SCRIPT_SCALAR(uint64_t, UInt64, static_cast<uint64_t>(v.i), v.i = static_cast<int64_t>(x))
DRAVIK_SCRIPT_SCALAR(double, Double, v.d, v.d = x)
DRAVIK_SCRIPT_SCALAR(std::string, String, v.s, v.s = std::move(x))
#undef DRAVIK_SCRIPT_SCALAR
template <> struct Scalar<HostObject> {
    static constexpr ScriptType type = ScriptType::Object;
    static HostObject From(const ScriptValue&) { return {}; }
    static void To(ScriptValue& v, HostObject) { v.i = 0; }
};

// A result: a scalar, an array of scalars (std::vector), or nothing.
template <class R> struct Result {
    static TypeRef Type() { return TypeRef(Scalar<R>::type); }
    static void Store(ScriptValue& out, R r) { Scalar<R>::To(out, std::move(r)); }
};
template <class V> struct Result<std::vector<V>> {
    static TypeRef Type() { return TypeRef(Scalar<V>::type, true); }
    static void Store(ScriptValue& out, std::vector<V> r)
    {
        out.a = std::make_shared<ScriptArray>();
        out.a->element = TypeRef(Scalar<V>::type);
        out.a->items.resize(r.size());
        for (size_t k = 0; k < r.size(); ++k)
            Scalar<V>::To(out.a->items[k], std::move(r[k]));
    }
};
template <> struct Result<void> {
    static TypeRef Type() { return TypeRef(); }
};

// A parameter by value (V or const V&) or by reference (V&).
template <class A> struct Arg {
    using V = std::remove_cvref_t<A>;
    static constexpr bool byRef = std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>;
    using Holder = V;
    static HostParam Describe() { return {TypeRef(Scalar<V>::type), byRef}; }
    static Holder Load(const ScriptValue& v) { return Scalar<V>::From(v); }
    static void Store(Holder& h, ScriptValue& v)
    {
        if constexpr (byRef)
            Scalar<V>::To(v, std::move(h));
    }
};
// Texts are handed over without a copy.
template <> struct Arg<const std::string&> {
    using Holder = const std::string*;
    static HostParam Describe() { return {TypeRef(ScriptType::String), false}; }
    static Holder Load(const ScriptValue& v) { return &v.s; }
    static void Store(Holder&, ScriptValue&) {}
};
template <> struct Arg<std::string&> {
    using Holder = std::string*;
    static HostParam Describe() { return {TypeRef(ScriptType::String), true}; }
    static Holder Load(ScriptValue& v) { return &v.s; }
    static void Store(Holder&, ScriptValue&) {}
};

template <class H> decltype(auto) Pass(H& h)
{
    if constexpr (std::is_pointer_v<H>)
        return *h;
    else
        return (h);
}

template <class T, class F, class R, class... A, size_t... I>
void Invoke(T& self, F fn, ScriptValue* args, ScriptValue& out, std::index_sequence<I...>)
{
    (void)args;
    std::tuple<typename Arg<A>::Holder...> held{Arg<A>::Load(args[I])...};
    if constexpr (std::is_void_v<R>) {
        (void)out;
        (self.*fn)(Pass(std::get<I>(held))...);
    } else {
        Result<R>::Store(out, (self.*fn)(Pass(std::get<I>(held))...));
    }
    (Arg<A>::Store(std::get<I>(held), args[I]), ...);
}

} // namespace HostBindingDetail

class HostBinding {
public:
    static constexpr size_t kMaxParams = 8;

    HostBinding() = default;
    HostBinding(const HostBinding& other);
    HostBinding& operator=(const HostBinding&) = delete;

    // Every member of the base class's binding, for a host class that derives from another.
    HostBinding& Inherit(const HostBinding& base);

    template <class T, class R, class... A>
    HostBinding& Method(const std::string& name, R (T::*fn)(A...))
    {
        return add<T, R, A...>(name, fn, false);
    }
    template <class T, class R, class... A>
    HostBinding& Method(const std::string& name, R (T::*fn)(A...) const)
    {
        return add<T, R, A...>(name, fn, false);
    }
    // The forms of fn without its trailing parameters, from fewest parameters up to one less than
    // fn has: the arguments left out are 0, False or "" (no trailing ByRef parameter may be left out).
    template <class T, class R, class... A>
    HostBinding& ShortForms(const std::string& name, R (T::*fn)(A...), size_t fewest)
    {
        HostMethod full;
        full.name = name;
        full.params = {HostBindingDetail::Arg<A>::Describe()...};
        full.result = HostBindingDetail::Result<R>::Type();
        full.invoke = [fn](ScriptHost& host, ScriptValue* args, ScriptValue& out) {
            HostBindingDetail::Invoke<T, decltype(fn), R, A...>(static_cast<T&>(host), fn, args, out,
                                                                 std::index_sequence_for<A...>{});
        };
        for (size_t count = fewest; count < sizeof...(A); ++count)
            addShortForm(full, count);
        return *this;
    }
    // The member a script reaches by writing Name(args) = value; fn's last parameter is the value.
    template <class T, class... A>
    HostBinding& AssignmentForm(const std::string& name, void (T::*fn)(A...))
    {
        return add<T, void, A...>(name, fn, true);
    }
    template <class T, class V>
    HostBinding& Property(const std::string& name, V T::*member)
    {
        HostProperty p;
        p.name = name;
        p.type = TypeRef(HostBindingDetail::Scalar<V>::type);
        using S = HostBindingDetail::Scalar<V>;
        p.read = [member](ScriptHost& host, ScriptValue& v) { S::To(v, static_cast<T&>(host).*member); };
        p.write = [member](ScriptHost& host, ScriptValue& v) { static_cast<T&>(host).*member = S::From(v); };
        addProperty(std::move(p));
        return *this;
    }

    // Lookups by lower-case name; none when the host has no such member.
    const std::vector<const HostMethod*>* Methods(const std::string& lowered) const;
    const HostProperty* FindProperty(const std::string& lowered) const;

private:
    template <class T, class R, class... A, class F>
    HostBinding& add(const std::string& name, F fn, bool assignment)
    {
        static_assert(std::is_base_of_v<ScriptHost, T>, "a host class derives from ScriptHost");
        static_assert(sizeof...(A) <= kMaxParams, "too many parameters for a script method");
        HostMethod m;
        m.name = name;
        m.params = {HostBindingDetail::Arg<A>::Describe()...};
        m.result = HostBindingDetail::Result<R>::Type();
        m.assignmentForm = assignment;
        m.invoke = [fn](ScriptHost& host, ScriptValue* args, ScriptValue& out) {
            HostBindingDetail::Invoke<T, F, R, A...>(static_cast<T&>(host), fn, args, out, std::index_sequence_for<A...>{});
        };
        addMethod(std::move(m));
        return *this;
    }
    void addMethod(HostMethod m);
    void addShortForm(const HostMethod& full, size_t count);
    void addProperty(HostProperty p);

    std::deque<HostMethod> methodStore_;
    std::deque<HostProperty> propertyStore_;
    std::unordered_map<std::string, std::vector<const HostMethod*>> methods_;
    std::unordered_map<std::string, const HostProperty*> properties_;
};
