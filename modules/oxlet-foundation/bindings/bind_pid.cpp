/*
 * Binds the PID configuration and controller, with field access and the per-step update on the
 * fast-call path and the rest on plain pybind11. A controller is built from a configuration, then
 * update is called with the error and the time step, and the integral and derivative it holds can
 * be read back.
 */
#include "fast_call.hpp"
#include "registration.hpp"
#include "text_forms.hpp"

namespace py = pybind11;
using oxlet::foundation::PidConfig;
using oxlet::foundation::PidController;

void register_pid(py::module_& m) {
    // PidConfig has to be registered before PidController: the controller's default argument is
    // turned into a Python object while its constructor is being defined, which fails for an
    // unknown type.
    py::class_<PidConfig> config(m, "PidConfig");
    fast_call::register_type<PidConfig>(config);
    // The braces fill PidConfig by position, so this order must match the order of its fields. All
    // eight are doubles, and a swapped pair would compile without complaint.
    config.def(
        py::init([](double kp, double ki, double kd, double integral_max, double integral_deadband,
                    double derivative_lpf_alpha, double output_min, double output_max) {
            return PidConfig{
                kp,         ki,        kd, integral_max, integral_deadband, derivative_lpf_alpha,
                output_min, output_max};
        }),
        py::arg("kp") = 1.0, py::arg("ki") = 0.0, py::arg("kd") = 0.0, py::arg("integral_max") = 10.0,
        py::arg("integral_deadband") = 0.01, py::arg("derivative_lpf_alpha") = 0.1,
        py::arg("output_min") = -10.0, py::arg("output_max") = 10.0);
    fast_call::def_field<&PidConfig::kp>(config, "kp");
    fast_call::def_field<&PidConfig::ki>(config, "ki");
    fast_call::def_field<&PidConfig::kd>(config, "kd");
    fast_call::def_field<&PidConfig::integral_max>(config, "integral_max");
    fast_call::def_field<&PidConfig::integral_deadband>(config, "integral_deadband");
    fast_call::def_field<&PidConfig::derivative_lpf_alpha>(config, "derivative_lpf_alpha");
    fast_call::def_field<&PidConfig::output_min>(config, "output_min");
    fast_call::def_field<&PidConfig::output_max>(config, "output_max");
    config.def("__repr__", [](const PidConfig& c) { return format_repr(c); })
        .def("__str__", [](const PidConfig& c) { return format_repr(c); });

    // The default config is converted once, here; the constructor copies it,
    // so controllers built with defaults never share state.
    py::class_<PidController> controller(m, "PidController");
    fast_call::register_type<PidController>(controller);
    controller.def(py::init<const PidConfig&>(), py::arg("config") = PidConfig{});
    // A control loop calls update at every step, in whatever form its author
    // wrote: positional or keyword, floats, ints or numpy scalars.
    fast_call::def_plain<&PidController::update>(controller, "update", py::arg("error"), py::arg("dt"));
    controller.def("reset", &PidController::reset)
        .def("set_gains", &PidController::set_gains, py::arg("kp"), py::arg("ki"), py::arg("kd"));
    // Both values are read-only from Python: assigning to them raises AttributeError.
    fast_call::def_property_readonly<&PidController::integral>(controller, "integral");
    fast_call::def_property_readonly<&PidController::derivative>(controller, "derivative");
}
