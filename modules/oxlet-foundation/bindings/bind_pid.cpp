#include "registration.hpp"
#include "text_forms.hpp"

namespace py = pybind11;
using oxlet::foundation::PidConfig;
using oxlet::foundation::PidController;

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
    py::class_<PidController>(m, "PidController")
        .def(py::init<const PidConfig&>(), py::arg("config") = PidConfig{})
        .def("update", &PidController::update, py::arg("error"), py::arg("dt"))
        .def("reset", &PidController::reset)
        .def("set_gains", &PidController::set_gains, py::arg("kp"), py::arg("ki"), py::arg("kd"))
        .def_property_readonly("integral", &PidController::integral)
        .def_property_readonly("derivative", &PidController::derivative);
}
