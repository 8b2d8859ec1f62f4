#include <string>
#include <vector>

#include "registration.hpp"
#include "text_forms.hpp"

namespace py = pybind11;
using oxlet::foundation::PidConfig;
using oxlet::foundation::PidController;

namespace {

// PidController.update is a plain CPython method in front of its pybind11
// function. A control loop calls it with two floats at every step, and
// pybind11's dispatcher (argument vectors on the heap per call) costs several
// times the update itself. Every other call (keywords, ints, other number
// types, a subclass or an uninitialised instance) goes to the pybind11
// function, which converts or raises like any bound method.
PyTypeObject* controller_type = nullptr;
PyObject* bound_update = nullptr;  // held for the life of the process

PidController* controller_of(PyObject* self) {
    if (Py_TYPE(self) != controller_type) return nullptr;
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    const auto value = instance->get_value_and_holder(nullptr, false);
    if (!value || !value.holder_constructed()) return nullptr;
    return static_cast<PidController*>(value.value_ptr());
}

PyObject* update_fast_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    if (kwnames == nullptr && nargs == 2 && PyFloat_CheckExact(args[0]) &&
        PyFloat_CheckExact(args[1])) {
        if (PidController* pid = controller_of(self)) {
            return PyFloat_FromDouble(pid->update(PyFloat_AS_DOUBLE(args[0]), PyFloat_AS_DOUBLE(args[1])));
        }
    }
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<PyObject*> with_self;
    with_self.reserve(static_cast<std::size_t>(nargs + keywords + 1));
    with_self.push_back(self);
    with_self.insert(with_self.end(), args, args + nargs + keywords);
    return PyObject_Vectorcall(bound_update, with_self.data(), static_cast<std::size_t>(nargs + 1), kwnames);
}

// Puts the fast path in place of the class's pybind11 `update`, keeping the
// signature and docstring pybind11 generated for it.
void install_update_fast_path(py::class_<PidController>& cls) {
    py::object method = cls.attr("update");
    bound_update = py::reinterpret_borrow<py::object>(PyInstanceMethod_Function(method.ptr())).release().ptr();
    static const std::string doc = py::str(method.attr("__doc__"));
    static PyMethodDef definition = {
        "update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&update_fast_path)),
        METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
    controller_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::object descriptor = py::reinterpret_steal<py::object>(PyDescr_NewMethod(controller_type, &definition));
    if (!descriptor) throw py::error_already_set();
    py::setattr(cls, "update", descriptor);
}

}  // namespace

void register_pid(py::module_& m) {
    py::class_<PidConfig>(m, "PidConfig")
        .def(py::init([](double kp, double ki, double kd, double integral_max,
                         double integral_deadband, double derivative_lpf_alpha,
                         double output_min, double output_max) {
                 return PidConfig{kp, ki, kd, integral_max, integral_deadband,
                                  derivative_lpf_alpha, output_min, output_max};
             }),
             py::arg("kp") = 1.0, py::arg("ki") = 0.0, py::arg("kd") = 0.0,
             py::arg("integral_max") = 10.0, py::arg("integral_deadband") = 0.01,
             py::arg("derivative_lpf_alpha") = 0.1, py::arg("output_min") = -10.0,
             py::arg("output_max") = 10.0)
        .def_readwrite("kp", &PidConfig::kp)
        .def_readwrite("ki", &PidConfig::ki)
        .def_readwrite("kd", &PidConfig::kd)
        .def_readwrite("integral_max", &PidConfig::integral_max)
        .def_readwrite("integral_deadband", &PidConfig::integral_deadband)
        .def_readwrite("derivative_lpf_alpha", &PidConfig::derivative_lpf_alpha)
        .def_readwrite("output_min", &PidConfig::output_min)
        .def_readwrite("output_max", &PidConfig::output_max)
        .def("__repr__", [](const PidConfig& c) { return format_repr(c); })
        .def("__str__", [](const PidConfig& c) { return format_repr(c); });

    // The default config is converted once, here; the constructor copies it,
    // so controllers built with defaults never share state.
    py::class_<PidController> controller(m, "PidController");
    controller.def(py::init<const PidConfig&>(), py::arg("config") = PidConfig{})
        .def("update", &PidController::update, py::arg("error"), py::arg("dt"))
        .def("reset", &PidController::reset)
        .def("set_gains", &PidController::set_gains, py::arg("kp"), py::arg("ki"), py::arg("kd"))
        .def_property_readonly("integral", &PidController::integral)
        .def_property_readonly("derivative", &PidController::derivative);
    install_update_fast_path(controller);
}
