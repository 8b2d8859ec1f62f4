#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

// Direct CPython entry points in front of pybind11 functions.
//
// A robot program calls a few functions constantly (PidController.update,
// FeedforwardController.calculate, the log functions, the numeric properties),
// and pybind11's generic dispatcher costs several times what those functions
// do. Each of them is therefore exposed as a METH_FASTCALL | METH_KEYWORDS
// function (or a property of C getters and setters) that binds and converts
// its arguments itself, exactly as pybind11 would. Whenever a call does not
// fit (wrong type, unknown or missing keyword, too many arguments, an object
// pybind11 has not finished building) it is handed unchanged to the pybind11
// function it replaces, which then raises pybind11's own TypeError. The
// pybind11 function stays reachable as `__self__` of a module function and of
// a property's getter and setter.
//
// Each fast function or property is bound by one statement (def, def_plain,
// def_field, def_property_readonly, def_alias_field, def_alias_property) that
// makes the pybind11 function and then puts the fast entry in front of it:
// name, parameters, defaults and fallback come from that one statement.
//
// What is relied on in pybind11 2.13 beyond its documented interface:
// - detail::get_type_info(std::type_index) gives the class's type_info, whose
//   `type` is the Python class (find_type_record);
// - a bound object is a detail::instance, and instance::get_value_and_holder
//   (type_info, false) finds the C++ value, a null value_ptr() while
//   __init__ has not run (native); for an object of the class itself that
//   value is the first pointer of simple_value_holder, or of
//   nonsimple.values_and_holders when not simple_layout, as
//   get_value_and_holder reads it (native, without the call);
// - detail::find_registered_python_instance finds the live wrapper of a
//   pointer (get_alias);
// - a wrapper that refers to a value it does not own is made as pybind11's
//   cast makes one for reference_internal: detail::make_new_instance, the
//   value pointer set, `owned` false, detail::add_patient(wrapper, owner),
//   detail::register_instance and set_instance_registered, no holder built
//   for a class with the default holder, type_info::default_holder (make_alias);
// - detail::try_translate_exceptions raises the Python exception for the
//   C++ exception being handled, through the registered translators, and
//   error_already_set::restore puts a Python error back (translated);
// - detail::make_caster<double> and <bool> convert with `load(src, true)`
//   exactly as a parameter of that type (to_double, to_bool);
// - arg_v::value holds the default already converted to a Python object,
//   which pybind11 converts again on each call that omits it (add_parameter);
// - a method in a class's __dict__ is an instancemethod wrapping a builtin
//   function, a module function is a builtin function, and both carry the
//   generated signature line(s) and docstring in `__doc__`, and `__name__`,
//   which the fast function copies unchanged (install);
// - def() of a name that already exists adds an overload to it (def checks
//   that the name is new: the fast path knows one signature);
// - a property is a `property` whose fget and fset are builtin functions or
//   instancemethods wrapping one, fset None when read-only (install_accessors).
// The module checks the instance layout, the type records and exception
// translation when it is imported; a failed check fails the import with
// ImportError instead of a later crash. Whether the fast functions still
// behave exactly as pybind11's is what tests/python/test_fast_call.py checks:
// run it whenever pybind11 changes.
namespace fast_call {

namespace py = pybind11;

constexpr int max_parameters = 4;

// The arguments of one call in signature order, borrowed; one that has a
// default and was not given is that default object, as in pybind11.
template <int count>
using Arguments = std::array<PyObject*, count>;

// The interned parameter names, the default objects (null for a required
// parameter) and the pybind11 function of one fast function, filled when it
// is bound and held for the life of the process.
struct Binding {
    std::array<PyObject*, max_parameters> names{};
    std::array<PyObject*, max_parameters> defaults{};
    PyObject* fallback = nullptr;
};

// Matches a vectorcall's arguments to the `count` parameters, of which the
// first `required` have no default: false when they do not fit (too many, an
// unknown or repeated keyword, a required one missing). Both numbers are
// constants where it is called, which the optimiser makes use of.
bool bind_arguments(const Binding& binding, int count, int required, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** bound);

// The casters themselves, for what the inline checks below do not take.
bool load_with_caster(PyObject* object, double& value);
bool load_with_caster(PyObject* object, bool& value);

// pybind11's conversions (with implicit conversion on, as for every function
// here): a double from float, float subclasses, int and anything with
// __float__ or __index__; a bool from True, False, None, numpy.bool_ and
// anything with __bool__. False, with no Python error set, when refused.
// Always inlined: with more callers the optimiser would otherwise make them
// calls, and a property's setter costs little more than this.
[[gnu::always_inline]] inline bool to_double(PyObject* object, double& value) {
    if (PyFloat_CheckExact(object)) {
        value = PyFloat_AS_DOUBLE(object);
        return true;
    }
    if (PyLong_CheckExact(object)) {  // int.__float__ without the float object
        value = PyLong_AsDouble(object);
        if (value != -1.0 || !PyErr_Occurred()) return true;
        PyErr_Clear();                   // too large: refused by the caster with pybind11's error
    } else if (PyFloat_Check(object)) {  // a subclass's own value, never its __float__
        value = PyFloat_AS_DOUBLE(object);
        return true;
    }
    return load_with_caster(object, value);
}

[[gnu::always_inline]] inline bool to_bool(PyObject* object, bool& value) {
    if (object == Py_True || object == Py_False) {
        value = object == Py_True;
        return true;
    }
    return load_with_caster(object, value);
}

// Text converted for the native side: a str as UTF-8, None as null. A str
// that cannot be encoded (a lone surrogate, as os.fsdecode makes from bytes
// that are not UTF-8) is encoded with those characters escaped (\udcff), so
// a log call never fails on its text. Borrowed from the str (which caches its
// UTF-8 form) or from `escaped`; valid while the argument and this object live.
struct Utf8Text {
    const char* data = nullptr;
    py::object escaped;
};

// False, with no Python error set, for anything but a str or None, and for a
// str that cannot be encoded even escaped (memory ran out). An ASCII str is
// its own UTF-8 form (CPython keeps it NUL-terminated after the object).
bool to_utf8_other(PyObject* object, Utf8Text& text);
[[gnu::always_inline]] inline bool to_utf8(PyObject* object, Utf8Text& text) {
    if (PyUnicode_Check(object) && PyUnicode_IS_COMPACT_ASCII(object)) {
        text.data = static_cast<const char*>(PyUnicode_DATA(object));
        return true;
    }
    return to_utf8_other(object, text);
}

// Text not converted yet: the str or None object itself, borrowed, for text
// that may never be needed (the message of a record the filters drop).
// to_utf8 converts it when it is.
struct UnconvertedText {
    PyObject* object = nullptr;
};

inline bool is_text(PyObject* object) { return object == Py_None || PyUnicode_Check(object); }

// The pybind11 object of class T behind `object` (exact class or subclass),
// or null when it is of another class or not constructed yet.
template <class T>
struct BoundType {
    static inline PyTypeObject* type = nullptr;
    static inline py::detail::type_info* info = nullptr;
};

template <class T>
[[gnu::always_inline]] inline T* native(PyObject* object) {
    PyTypeObject* const type = BoundType<T>::type;
    auto* instance = reinterpret_cast<py::detail::instance*>(object);
    if (Py_TYPE(object) == type) {  // the class itself: its value is in the first slot
        void* const* slots = instance->simple_layout ? instance->simple_value_holder
                                                     : instance->nonsimple.values_and_holders;
        return static_cast<T*>(slots[0]);
    }
    if (!PyType_IsSubtype(Py_TYPE(object), type)) return nullptr;
    const auto value = instance->get_value_and_holder(BoundType<T>::info, false);
    if (!value) return nullptr;
    return static_cast<T*>(value.value_ptr());
}

// Finds pybind11's record of the class `cls` registered for `type`; throws
// (an ImportError at import) when there is none or it names another class.
void find_type_record(py::handle cls, const std::type_info& type, PyTypeObject*& bound_type,
                      py::detail::type_info*& info);

// Throws (an ImportError at import) naming `what` unless `holds`.
void require(bool holds, const std::string& what);

// Records pybind11's class for T and checks that native<T> finds the very
// pointer pybind11 wraps.
template <class T>
void register_type(py::handle cls) {
    alignas(T) static unsigned char probe[sizeof(T)];  // only its address is used
    T* const pointer = reinterpret_cast<T*>(probe);
    find_type_record(cls, typeid(T), BoundType<T>::type, BoundType<T>::info);
    const py::object wrapper = py::cast(pointer, py::return_value_policy::reference);
    require(native<T>(wrapper.ptr()) == pointer,
            "pybind11 instance layout of " + py::str(cls).cast<std::string>());
}

// Runs `body`, turning a C++ exception into the Python exception pybind11
// would raise for it (through its registered translators).
template <class Body>
PyObject* translated(Body&& body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind on, as in pybind11
#endif
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// Hands a call the fast path refused to the pybind11 function; `self` (null
// for a module function) goes in front of the arguments.
PyObject* call_fallback(PyObject* fallback, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

// A fast function is a struct with
//   static PyObject* run(PyObject* self, const fast_call::Arguments<N>& args);
// for its N parameters, where `run` returns the result, or null: with a
// Python error set when the call failed, without one when it refused the
// arguments (the pybind11 function then takes the call). `self` is null for
// module functions. A function of plain values has its run generated
// (Generated, def_plain); the others write theirs.
template <class Call>
struct Installed {
    static inline Binding binding;
};

template <class Call, int count, int required, bool method>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Binding& binding = Installed<Call>::binding;
    PyObject* const instance = method ? self : nullptr;  // a module function's self is its fallback
    Arguments<count> bound;
    // Every argument by position, the common call, binds without a look at the names.
    const bool all_positional = kwnames == nullptr && nargs == count;
    if (all_positional) std::copy_n(args, count, bound.begin());
    if (all_positional || bind_arguments(binding, count, required, args, nargs, kwnames, bound.data())) {
        if (PyObject* result = Call::run(instance, bound)) return result;
        if (PyErr_Occurred()) return nullptr;
    }
    return call_fallback(binding.fallback, instance, args, nargs, kwnames);
}

using Entry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Records the interned name of parameter `index` (and its default object);
// throws unless it is named and converts as pybind11's parameters do by
// default.
void add_parameter(Binding& binding, int index, const py::arg& parameter);
void add_parameter(Binding& binding, int index, const py::arg_v& parameter);

// Puts `entry` in place of the pybind11 method (of the class `scope`) or
// module function (of the module `scope`) `name`, keeping its name,
// signature and docstring; that function becomes the fallback.
void install(py::handle scope, const char* name, bool method, Binding& binding, Entry entry);

// What the def of a fast function may carry besides the function itself.
template <class Extra>
constexpr bool is_parameter = std::is_base_of_v<py::arg, Extra>;
template <class Extra>
constexpr bool has_default = std::is_base_of_v<py::arg_v, Extra>;
template <class Extra>
constexpr bool is_docstring = std::is_convertible_v<const Extra&, const char*>;

template <class... Extra>
constexpr bool defaults_trail() {
    const bool parameter[] = {is_parameter<Extra>..., false};
    const bool with_default[] = {has_default<Extra>..., false};
    bool defaulted = false;
    for (std::size_t i = 0; i < sizeof...(Extra); ++i) {
        if (parameter[i] && defaulted && !with_default[i]) return false;
        defaulted = defaulted || with_default[i];
    }
    return true;
}

// scope.def(name, function, extra...) served by Call: a method when `scope`
// is a class, a module function when it is the module. `extra` holds what the
// fast path honours: the parameters (py::arg, with trailing ones given a
// default as py::arg(...) = value), in signature order, and the docstring.
template <class Call, class Scope, class Function, class... Extra>
void def(Scope& scope, const char* name, Function&& function, const Extra&... extra) {
    constexpr int count = (0 + ... + int(is_parameter<Extra>));
    constexpr int required = count - (0 + ... + int(has_default<Extra>));
    constexpr bool method = !std::is_same_v<Scope, py::module_>;
    static_assert((... && (is_parameter<Extra> || is_docstring<Extra>)),
                  "a fast function takes plain parameters and a docstring, nothing else");
    static_assert(defaults_trail<Extra...>(), "parameters with a default come last");
    static_assert(count <= max_parameters);
    Binding& binding = Installed<Call>::binding;
    require(!py::hasattr(scope, name), std::string("a name of its own for ") + name);
    require(binding.fallback == nullptr, std::string("a call of its own for ") + name);
    scope.def(name, std::forward<Function>(function), extra...);

    int index = 0;
    (
        [&] {
            if constexpr (is_parameter<Extra>) add_parameter(binding, index++, extra);
        }(),
        ...);
    install(scope, name, method, binding, &entry<Call, count, required, method>);
}

// pybind11's conversions of the plain types: a parameter from its argument,
// a result to its Python object.
inline bool load(PyObject* object, double& value) { return to_double(object, value); }
inline bool load(PyObject* object, bool& value) { return to_bool(object, value); }
inline PyObject* to_python(double value) { return PyFloat_FromDouble(value); }
inline PyObject* to_python(bool value) { return PyBool_FromLong(value); }

// The parts of a function's or member function's type that a generated call
// needs; Owner is void for a free function.
template <class Function>
struct Signature;

template <class R, class... P>
struct Signature<R (*)(P...)> {
    using Owner = void;
    using Result = R;
    using Values = std::tuple<std::decay_t<P>...>;
};
template <class R, class... P>
struct Signature<R (*)(P...) noexcept> : Signature<R (*)(P...)> {};
template <class T, class R, class... P>
struct Signature<R (T::*)(P...)> : Signature<R (*)(P...)> {
    using Owner = T;
};
template <class T, class R, class... P>
struct Signature<R (T::*)(P...) const> : Signature<R (*)(P...)> {
    using Owner = T;
};

// The run of a function whose parameters and result are plain values
// (double, bool, or no result), made from its signature: a method needs its
// object built by pybind11, every argument is converted as pybind11 converts
// it, and a refused one hands the call to pybind11.
template <auto function>
struct Generated {
    using Types = Signature<decltype(function)>;
    using Owner = typename Types::Owner;
    using Values = typename Types::Values;
    static constexpr int count = static_cast<int>(std::tuple_size_v<Values>);

    static PyObject* run(PyObject* self, const Arguments<count>& args) {
        return run(self, args, std::make_index_sequence<count>{});
    }

private:
    template <std::size_t... i>
    static PyObject* run(PyObject* self, [[maybe_unused]] const Arguments<count>& args,
                         std::index_sequence<i...>) {
        Owner* owner = nullptr;
        if constexpr (!std::is_void_v<Owner>) {
            owner = native<Owner>(self);
            if (owner == nullptr) return nullptr;
        }
        Values values;
        if (!(true && ... && load(args[i], std::get<i>(values)))) return nullptr;
        return translated([&]() -> PyObject* {
            if constexpr (std::is_void_v<typename Types::Result>) {
                invoke(owner, std::get<i>(values)...);
                Py_RETURN_NONE;
            } else {
                return to_python(invoke(owner, std::get<i>(values)...));
            }
        });
    }

    template <class... V>
    static decltype(auto) invoke(Owner* owner, V... values) {
        if constexpr (std::is_void_v<Owner>) {
            (void)owner;
            return function(values...);
        } else {
            return (owner->*function)(values...);
        }
    }
};

// scope.def(name, function, extra...) of a function or method whose
// parameters and result are plain values, served by a generated run.
template <auto function, class Scope, class... Extra>
void def_plain(Scope& scope, const char* name, const Extra&... extra) {
    def<Generated<function>>(scope, name, function, extra...);
}

// Numeric properties as C getters and setters: the getter is a METH_O
// function, the setter a METH_FASTCALL one, each with the pybind11 getter or
// setter as `__self__`, under pybind11's names and docstrings.
using Getter = PyObject* (*)(PyObject* fallback, PyObject* object);
using Setter = PyObject* (*)(PyObject* fallback, PyObject* const* args, Py_ssize_t nargs);

// Puts `getter` and `setter` in front of pybind11's property `name`, which
// has a setter when `settable`; a null `setter` keeps pybind11's.
void install_accessors(py::handle cls, const char* name, Getter getter, Setter setter, bool settable);

template <class Pointer>
struct Member;

template <class T, class V>
struct Member<V T::*> {
    using Owner = T;
    using Value = V;
};

template <auto field>
PyObject* get_field(PyObject* fallback, PyObject* object) {
    using T = typename Member<decltype(field)>::Owner;
    if (T* value = native<T>(object)) return PyFloat_FromDouble(static_cast<double>(value->*field));
    return PyObject_CallOneArg(fallback, object);
}

// A float field takes the double conversion, then rounds, as pybind11 does.
template <auto field>
PyObject* set_field(PyObject* fallback, PyObject* const* args, Py_ssize_t nargs) {
    using T = typename Member<decltype(field)>::Owner;
    using Value = typename Member<decltype(field)>::Value;
    double converted;
    if (nargs == 2) {
        if (T* value = native<T>(args[0]); value && to_double(args[1], converted)) {
            value->*field = static_cast<Value>(converted);
            Py_RETURN_NONE;
        }
    }
    return PyObject_Vectorcall(fallback, args, static_cast<std::size_t>(nargs), nullptr);
}

template <class T, double (T::*read)() const>
PyObject* get_value(PyObject* fallback, PyObject* object) {
    if (T* value = native<T>(object)) return PyFloat_FromDouble((value->*read)());
    return PyObject_CallOneArg(fallback, object);
}

template <class Function>
struct Storage;

template <class T, class V>
struct Storage<V* (*)(T&)> {
    using Owner = T;
    using Value = V;
};

template <auto member>
typename Member<decltype(member)>::Value* member_storage(
    typename Member<decltype(member)>::Owner& owner) {
    return &(owner.*member);
}

// A new wrapper of `target`, of the class `info`, that keeps `owner` alive:
// what pybind11's cast with reference_internal makes once it has found no
// live wrapper, without looking the class up again by name.
PyObject* make_alias(void* target, const py::detail::type_info* info, PyObject* owner);

// A class-typed member read as an alias of the storage inside its owner
// (pybind11's reference_internal). An alias of that storage that is still
// alive already keeps the owner alive, and is handed out again; otherwise a
// new one is made. `storage` returns null for "None".
template <auto storage>
PyObject* get_alias(PyObject* fallback, PyObject* owner) {
    using T = typename Storage<decltype(storage)>::Owner;
    using V = typename Storage<decltype(storage)>::Value;
    T* value = native<T>(owner);
    if (value == nullptr) return PyObject_CallOneArg(fallback, owner);
    V* target = storage(*value);
    if (target == nullptr) Py_RETURN_NONE;
    if (py::handle alive = py::detail::find_registered_python_instance(target, BoundType<V>::info)) {
        return alive.ptr();
    }
    return translated([&] { return make_alias(target, BoundType<V>::info, owner); });
}

// The def statements of properties. register_type must have run for the
// class, and, for an alias, for the class of its value.

// cls.def_readwrite(name, field) of a numeric field, served by C accessors.
template <auto field, class Class>
void def_field(Class& cls, const char* name) {
    cls.def_readwrite(name, field);
    install_accessors(cls, name, &get_field<field>, &set_field<field>, true);
}

// cls.def_property_readonly(name, read) of a numeric accessor (a const
// member function), served by a C getter. The pybind11 getter takes its
// object by reference: given a member function pybind11 would take a
// pointer, and read through the null pointer None converts to.
template <auto read, class Class>
void def_property_readonly(Class& cls, const char* name) {
    using T = typename Class::type;
    cls.def_property_readonly(name, [](const T& value) { return (value.*read)(); });
    install_accessors(cls, name, &get_value<T, read>, nullptr, false);
}

// make_alias builds no holder, as pybind11 builds none for the default one.
template <class V>
void require_default_holder(const char* name) {
    require(BoundType<V>::info != nullptr && BoundType<V>::info->default_holder,
            std::string("the default holder for the value of ") + name);
}

// cls.def_readwrite(name, member) of a class-typed member, read as an alias.
template <auto member, class Class>
void def_alias_field(Class& cls, const char* name) {
    require_default_holder<typename Member<decltype(member)>::Value>(name);
    cls.def_readwrite(name, member);
    install_accessors(cls, name, &get_alias<&member_storage<member>>, nullptr, true);
}

// cls.def_property(name, get, set) of a class-typed value that may be absent,
// read as an alias of what `storage` finds.
template <auto storage, class Class, class Get, class Set>
void def_alias_property(Class& cls, const char* name, const Get& get, const Set& set) {
    require_default_holder<typename Storage<decltype(storage)>::Value>(name);
    cls.def_property(name, get, set);
    install_accessors(cls, name, &get_alias<storage>, nullptr, true);
}

}  // namespace fast_call

// Text parameters of the pybind11 functions behind fast ones convert as the
// fast path does: a str's UTF-8 form is borrowed instead of copied as
// pybind11's const char* conversion would (a log call the filters suppress
// must not allocate), and None arrives as null.
namespace pybind11::detail {

template <>
struct type_caster<fast_call::Utf8Text> {
    PYBIND11_TYPE_CASTER(fast_call::Utf8Text, const_name("str"));

    bool load(handle src, bool /*convert*/) { return fast_call::to_utf8(src.ptr(), value); }
};

template <>
struct type_caster<fast_call::UnconvertedText> {
    PYBIND11_TYPE_CASTER(fast_call::UnconvertedText, const_name("str"));

    bool load(handle src, bool /*convert*/) {
        value.object = src.ptr();
        return fast_call::is_text(value.object);
    }
};

}  // namespace pybind11::detail
