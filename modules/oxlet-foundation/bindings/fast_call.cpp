/*
 * Puts direct CPython entry points in front of functions, methods and property accessors that
 * pybind11 has just made, and does the slower work those entry points share at call time. During
 * binding, parameters are recorded in a Binding, then install or install_accessors checks the
 * pybind11 object, keeps it as the fallback and puts the new one under the same name. During a
 * call, bind_arguments sorts arguments into slots, the casters and to_utf8_other convert what the
 * inline checks passed on, and call_fallback hands over a refused call. Calls borrow the names and
 * defaults a Binding holds, so those references are never given back.
 */
#include "fast_call.hpp"

#include <stdexcept>
#include <vector>

namespace fast_call {

namespace {

// A method definition CPython keeps pointing into for the life of the
// function it made from it, so it is never freed.
struct Definition {
    std::string name;
    std::string doc;
    // Points into name and doc above, so a Definition must stay at its address with both strings
    // unchanged once this is filled.
    PyMethodDef method{};
};

PyMethodDef* define(py::handle original, PyCFunction entry, int flags) {
    auto* definition =
        new Definition{py::str(original.attr("__name__")), py::str(original.attr("__doc__"))};
    definition->method = {definition->name.c_str(), entry, flags, definition->doc.c_str()};
    return &definition->method;
}

template <class Function>
PyCFunction as_cfunction(Function function) {
    // The step through void (*)() keeps compilers from warning about a cast between unlike
    // function types. CPython picks the signature to call by the METH_ flags, so these must match
    // the real type of the function.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

py::object module_name_of(py::handle original) {
    return py::getattr(original, "__module__", py::none());
}

// pybind11 makes a property's accessor a function or an instance method
// wrapping one.
py::handle accessor_function(py::handle accessor) {
    // None passes through as a valid answer, the missing setter of a read-only property; a null
    // handle means an accessor of an unexpected kind, which install_accessors refuses.
    if (accessor.is_none() || PyCFunction_Check(accessor.ptr())) return accessor;
    if (!PyInstanceMethod_Check(accessor.ptr())) return nullptr;
    const py::handle function = PyInstanceMethod_Function(accessor.ptr());
    return PyCFunction_Check(function.ptr()) ? function : nullptr;
}

// A std::runtime_error thrown inside translated() must come out as
// pybind11's RuntimeError with its text.
void check_exception_translation() {
    PyObject* result = translated([]() -> PyObject* { throw std::runtime_error("fast call probe"); });
    bool as_expected = result == nullptr && PyErr_Occurred() != nullptr;
    if (as_expected) {
        py::error_already_set raised;  // takes the error
        as_expected = raised.matches(PyExc_RuntimeError) &&
                      py::str(raised.value()).cast<std::string>() == "fast call probe";
    }
    Py_XDECREF(result);
    require(as_expected, "exception translation");
}

// Run by every install; checks once.
void check_once() {
    // If the check throws, the static stays uninitialised and the next install runs the check
    // again.
    static const bool checked = (check_exception_translation(), true);
    (void)checked;
}

}  // namespace

void require(bool holds, const std::string& what) {
    if (!holds)
        throw std::runtime_error("fast call: pybind11 does not provide what it relies on: " + what);
}

void find_type_record(py::handle cls, const std::type_info& type, PyTypeObject*& bound_type,
                      py::detail::type_info*& info) {
    info = py::detail::get_type_info(std::type_index(type));
    require(info != nullptr && reinterpret_cast<PyObject*>(info->type) == cls.ptr(),
            "type record of " + py::str(cls).cast<std::string>());
    bound_type = info->type;
}

bool bind_arguments(const Binding& binding, int count, int required, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** bound) {
    // Refusing surplus arguments first also keeps the writes below inside bound, which has only
    // count slots.
    if (nargs > count) return false;
    int i = 0;
    for (; i < nargs; ++i) bound[i] = args[i];
    for (; i < count; ++i) bound[i] = nullptr;
    if (kwnames != nullptr) {
        const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keywords; ++k) {
            PyObject* const key = PyTuple_GET_ITEM(kwnames, k);
            int slot = -1;
            for (int j = 0; j < count && slot < 0; ++j) {
                // Keyword names written in Python source are normally interned, like the recorded
                // ones, so comparing pointers usually settles it without comparing text.
                if (key == binding.names[static_cast<std::size_t>(j)]) slot = j;
            }
            // Names built at run time (a **kwargs dict) need not be interned.
            for (int j = 0; j < count && slot < 0; ++j) {
                if (PyUnicode_Check(key) &&
                    PyUnicode_Compare(key, binding.names[static_cast<std::size_t>(j)]) == 0) {
                    slot = j;
                }
            }
            // A filled slot means the parameter was already given, by position or by an earlier
            // keyword, as in calculate(1.0, velocity=2.0).
            if (slot < 0 || bound[slot] != nullptr) return false;
            // Keyword values follow the positional ones in args. For calculate(1.5,
            // acceleration=2.0), nargs is 1 and k is 0, so args[1] goes into slot 1.
            bound[slot] = args[nargs + k];
        }
    }
    // Only the leading required slots can still be fatal when empty; the later ones take their
    // default below.
    for (int j = 0; j < required; ++j) {
        if (bound[j] == nullptr) return false;
    }
    for (int j = required; j < count; ++j) {
        if (bound[j] == nullptr) bound[j] = binding.defaults[static_cast<std::size_t>(j)];
    }
    return true;
}

bool load_with_caster(PyObject* object, double& value) {
    py::detail::make_caster<double> caster;
    if (!caster.load(object, true)) return false;
    value = static_cast<double>(caster);
    return true;
}

bool load_with_caster(PyObject* object, bool& value) {
    py::detail::make_caster<bool> caster;
    if (!caster.load(object, true)) return false;
    value = static_cast<bool>(caster);
    return true;
}

bool to_utf8_other(PyObject* object, Utf8Text& text) {
    if (object == Py_None) {
        text.data = nullptr;
        return true;
    }
    if (!PyUnicode_Check(object)) return false;
    if (const char* utf8 = PyUnicode_AsUTF8(object)) {
        text.data = utf8;
        return true;
    }
    // The failed encoding left a Python error set, which must be gone before the next call into
    // CPython and must not outlive a successful escape.
    PyErr_Clear();
    PyObject* escaped = PyUnicode_AsEncodedString(object, "utf-8", "backslashreplace");
    if (escaped == nullptr) {
        PyErr_Clear();
        return false;
    }
    // The bytes object is new and owned by text, so data stays valid after this function returns.
    text.escaped = py::reinterpret_steal<py::object>(escaped);
    text.data = PyBytes_AS_STRING(escaped);
    return true;
}

PyObject* call_fallback(PyObject* fallback, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    if (self == nullptr)
        return PyObject_Vectorcall(fallback, args, static_cast<std::size_t>(nargs), kwnames);
    // The vectorcall count covers positional arguments only, while the copy must include keyword
    // values too. For calculate(1.5, acceleration=2.0) on an object, the vector holds three
    // entries and the count passed is 2.
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<PyObject*> with_self;
    with_self.reserve(static_cast<std::size_t>(nargs + keywords + 1));
    with_self.push_back(self);
    with_self.insert(with_self.end(), args, args + nargs + keywords);
    return PyObject_Vectorcall(fallback, with_self.data(), static_cast<std::size_t>(nargs + 1), kwnames);
}

void add_parameter(Binding& binding, int index, const py::arg& parameter) {
    const std::string name = parameter.name ? parameter.name : "";
    // Keywords are matched by name, so an unnamed parameter cannot be served. One marked noconvert
    // or none(false) would make pybind11 refuse arguments that the fast path accepts.
    require(!name.empty() && !parameter.flag_noconvert && parameter.flag_none,
            "parameter '" + name + "' as pybind11 converts it by default");
    PyObject* const interned = PyUnicode_InternFromString(name.c_str());
    if (interned == nullptr) throw py::error_already_set();
    binding.names[static_cast<std::size_t>(index)] = interned;
}

void add_parameter(Binding& binding, int index, const py::arg_v& parameter) {
    // The cast selects the py::arg overload; without it this function would call itself without
    // end.
    add_parameter(binding, index, static_cast<const py::arg&>(parameter));
    // The value is null when pybind11 could not convert the default to a Python object, for
    // instance because its class is not registered yet.
    require(static_cast<bool>(parameter.value),
            "default of parameter '" + std::string(parameter.name) + "'");
    binding.defaults[static_cast<std::size_t>(index)] = parameter.value.inc_ref().ptr();
}

void install(py::handle scope, const char* name, bool method, Binding& binding, Entry entry) {
    check_once();
    constexpr int flags = METH_FASTCALL | METH_KEYWORDS;
    if (method) {
        // Read from __dict__ because attribute access on the class would unwrap the instancemethod
        // and return the bare builtin.
        const py::object wrapped = scope.attr("__dict__")[name];
        require(PyInstanceMethod_Check(wrapped.ptr()) &&
                    PyCFunction_Check(PyInstanceMethod_Function(wrapped.ptr())),
                std::string("method ") + name);
        const py::handle original = PyInstanceMethod_Function(wrapped.ptr());
        // Takes a reference of its own, since the setattr below drops the one the class held
        // through the wrapper.
        binding.fallback = original.inc_ref().ptr();
        auto descriptor = py::reinterpret_steal<py::object>(PyDescr_NewMethod(
            reinterpret_cast<PyTypeObject*>(scope.ptr()), define(original, as_cfunction(entry), flags)));
        if (!descriptor) throw py::error_already_set();
        py::setattr(scope, name, descriptor);
    } else {
        const py::object original = scope.attr(name);
        require(PyCFunction_Check(original.ptr()), std::string("function ") + name);
        binding.fallback = original.ptr();  // also held as the new function's __self__
        auto function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(
            define(original, as_cfunction(entry), flags), original.ptr(), scope.attr("__name__").ptr()));
        if (!function) throw py::error_already_set();
        scope.attr(name) = function;  // same key: the attribute keeps its place
    }
}

PyObject* make_alias(void* target, const py::detail::type_info* info, PyObject* owner) {
    auto alias = py::reinterpret_steal<py::object>(py::detail::make_new_instance(info->type));
    if (!alias) throw py::error_already_set();
    auto* instance = reinterpret_cast<py::detail::instance*>(alias.ptr());
    // The target is storage inside the owner, so destroying the wrapper must not delete it.
    instance->owned = false;
    auto value = instance->get_value_and_holder(info, false);
    value.value_ptr() = target;
    // Holds a reference to the owner until the alias dies, so target cannot be freed under it.
    py::detail::add_patient(alias.ptr(), owner);
    // init_instance without its lookup of the class by name: a wrapper that
    // does not own its value gets no holder.
    py::detail::register_instance(instance, target, info);
    // Marks the entry for removal when the alias is destroyed; otherwise the registry would keep a
    // pointer to a dead wrapper, which get_alias could hand out.
    value.set_instance_registered();
    return alias.release().ptr();
}

void install_accessors(py::handle cls, const char* name, Getter getter, Setter setter, bool settable) {
    check_once();
    const py::object property = cls.attr("__dict__")[name];
    require(PyObject_TypeCheck(property.ptr(), &PyProperty_Type), std::string("property ") + name);
    const py::object get = property.attr("fget");
    const py::object set = property.attr("fset");
    require(
        accessor_function(get) && !get.is_none() && accessor_function(set) && settable != set.is_none(),
        std::string("accessors of property ") + name);

    // The pybind11 accessor becomes the new function's __self__, which keeps it alive and passes
    // it to the getter as its fallback argument, so no Binding is needed.
    auto new_get = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(define(accessor_function(get), as_cfunction(getter), METH_O), get.ptr(),
                          module_name_of(accessor_function(get)).ptr()));
    if (!new_get) throw py::error_already_set();
    // With a null setter pybind11's own stays, or None for a read-only property.
    py::object new_set = set;
    if (setter != nullptr) {
        new_set = py::reinterpret_steal<py::object>(
            PyCFunction_NewEx(define(accessor_function(set), as_cfunction(setter), METH_FASTCALL),
                              set.ptr(), module_name_of(accessor_function(set)).ptr()));
        if (!new_set) throw py::error_already_set();
    }
    // The accessors of an existing property cannot be reassigned, so a new property is built with
    // the old docstring.
    const py::object replaced =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(
            new_get, new_set, py::none(), property.attr("__doc__"));
    py::setattr(cls, name, replaced);
}

}  // namespace fast_call
