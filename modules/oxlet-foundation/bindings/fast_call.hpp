#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <array>
#include <string>
#include <typeinfo>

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
// What is relied on in pybind11 (type records, the instance layout, the
// exception translators) is checked when the module is imported; a failed
// check fails the import with ImportError instead of a later crash.
namespace fast_call {

namespace py = pybind11;

// Parameters of one fast function, in signature order; `required` leading
// ones have no default. A parameter that was not given binds to null.
constexpr int max_parameters = 4;

struct Parameters {
    std::array<const char*, max_parameters> names{};
    int count = 0;
    int required = 0;
};

// The interned parameter names and the pybind11 function of one fast
// function, filled when it is installed and held for the life of the process.
struct Binding {
    std::array<PyObject*, max_parameters> names{};
    PyObject* fallback = nullptr;
};

// Matches a vectorcall's arguments to the parameters: false when they do not
// fit (too many, an unknown or repeated keyword, a required one missing).
bool bind_arguments(const Parameters& parameters, const Binding& binding, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** bound);

// pybind11's conversions (with implicit conversion on, as for every function
// here): a double from float, float subclasses, int and anything with
// __float__ or __index__; a bool from True, False, None, numpy.bool_ and
// anything with __bool__. False, with no Python error set, when refused.
inline bool to_double(PyObject* object, double& value) {
    if (PyFloat_CheckExact(object)) {
        value = PyFloat_AS_DOUBLE(object);
        return true;
    }
    if (PyLong_CheckExact(object)) {  // int.__float__ without the float object
        value = PyLong_AsDouble(object);
        if (value != -1.0 || !PyErr_Occurred()) return true;
        PyErr_Clear();  // too large: refused, below, with pybind11's error
    }
    py::detail::make_caster<double> caster;
    if (!caster.load(object, true)) return false;
    value = static_cast<double>(caster);
    return true;
}

inline bool to_bool(PyObject* object, bool& value) {
    if (object == Py_True || object == Py_False) {
        value = object == Py_True;
        return true;
    }
    py::detail::make_caster<bool> caster;
    if (!caster.load(object, true)) return false;
    value = static_cast<bool>(caster);
    return true;
}

// Text for the native side: a str as UTF-8, None as null. A str that cannot
// be encoded (a lone surrogate, as os.fsdecode makes from bytes that are not
// UTF-8) is encoded with those characters escaped (\udcff), so a log call
// never fails on its text. Borrowed from the str (which caches its UTF-8
// form) or from `escaped`; valid while the argument and this object live.
struct Text {
    const char* data = nullptr;
    py::object escaped;
};

bool to_text(PyObject* object, Text& text);

// The pybind11 object of class T behind `object` (exact class or subclass),
// or null when it is of another class or not constructed yet.
template <class T>
struct BoundType {
    static inline PyTypeObject* type = nullptr;
    static inline py::detail::type_info* info = nullptr;
};

template <class T>
T* native(PyObject* object) {
    PyTypeObject* const type = BoundType<T>::type;
    if (Py_TYPE(object) != type && !PyType_IsSubtype(Py_TYPE(object), type)) return nullptr;
    auto* instance = reinterpret_cast<py::detail::instance*>(object);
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
//   static constexpr fast_call::Parameters parameters{...};
//   static PyObject* run(PyObject* self, PyObject* const* bound);
// where `run` returns the result, or null: with a Python error set when the
// call failed, without one when it refused the arguments (the pybind11
// function then takes the call). `self` is null for module functions.
template <class Call>
struct Installed {
    static inline Binding binding;
};

template <class Call>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Binding& binding = Installed<Call>::binding;
    PyObject* bound[max_parameters];
    if (bind_arguments(Call::parameters, binding, args, nargs, kwnames, bound)) {
        if (PyObject* result = Call::run(self, bound)) return result;
        if (PyErr_Occurred()) return nullptr;
    }
    return call_fallback(binding.fallback, self, args, nargs, kwnames);
}

template <class Call>
PyObject* function_entry(PyObject* fallback, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    PyObject* bound[max_parameters];
    if (bind_arguments(Call::parameters, Installed<Call>::binding, args, nargs, kwnames, bound)) {
        if (PyObject* result = Call::run(nullptr, bound)) return result;
        if (PyErr_Occurred()) return nullptr;
    }
    return call_fallback(fallback, nullptr, args, nargs, kwnames);
}

using Entry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Installs the entry in place of the pybind11 method or module function of
// the same name, keeping its name, signature and docstring.
void install_method(py::handle cls, const char* name, const Parameters& parameters, Binding& binding,
                    Entry entry);
void install_function(py::module_& m, const char* name, const Parameters& parameters, Binding& binding,
                      Entry entry);

template <class Call>
void add_method(py::handle cls, const char* name) {
    install_method(cls, name, Call::parameters, Installed<Call>::binding, &method_entry<Call>);
}

// `bound` is the pybind11 function already added to the module under `name`.
template <class Call>
void add_function(py::module_& m, const char* name) {
    install_function(m, name, Call::parameters, Installed<Call>::binding, &function_entry<Call>);
}

// Numeric properties as C getters and setters: the getter is a METH_O
// function, the setter a METH_FASTCALL one, each with the pybind11 getter or
// setter as `__self__`, under pybind11's names and docstrings.
using Getter = PyObject* (*)(PyObject* fallback, PyObject* object);
using Setter = PyObject* (*)(PyObject* fallback, PyObject* const* args, Py_ssize_t nargs);

void install_property(py::handle cls, const char* name, Getter getter, Setter setter);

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

// A class-typed member read as an alias of the storage inside its owner
// (pybind11's reference_internal). An alias of that storage that is still
// alive already keeps the owner alive, and is handed out again; otherwise a
// new one is made as pybind11 makes it. `storage` returns null for "None".
template <class T, class V, V* (*storage)(T&)>
PyObject* get_alias(PyObject* fallback, PyObject* owner) {
    T* value = native<T>(owner);
    if (value == nullptr) return PyObject_CallOneArg(fallback, owner);
    V* target = storage(*value);
    if (target == nullptr) Py_RETURN_NONE;
    if (py::handle alive = py::detail::find_registered_python_instance(target, BoundType<V>::info)) {
        return alive.ptr();
    }
    return translated([&] {
        return py::cast(target, py::return_value_policy::reference_internal, owner).release().ptr();
    });
}

// Replaces only the getter of pybind11's property `name`.
void install_getter(py::handle cls, const char* name, Getter getter);

// pybind11's read/write property of a numeric field, then served by C
// accessors. register_type must have run for the class.
template <auto field, class Class>
void def_field(Class& cls, const char* name) {
    cls.def_readwrite(name, field);
    install_property(cls, name, &get_field<field>, &set_field<field>);
}

// The pybind11 getter takes its object by reference: given a member function
// pybind11 would take a pointer, and read through the null pointer None
// converts to.
template <auto read, class Class>
void def_readonly(Class& cls, const char* name) {
    using T = typename Class::type;
    cls.def_property_readonly(name, [](const T& value) { return (value.*read)(); });
    install_property(cls, name, &get_value<T, read>, nullptr);
}

}  // namespace fast_call
