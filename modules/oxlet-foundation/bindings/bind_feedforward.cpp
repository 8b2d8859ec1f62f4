#include <pybind11/stl.h>

#include <optional>

#include "control/Feedforward.hpp"
#include "control/MotorCalibration.hpp"
#include "fast_call.hpp"
#include "registration.hpp"
#include "text_forms.hpp"

namespace py = pybind11;
using oxlet::foundation::Feedforward;
using oxlet::foundation::FeedforwardController;
using oxlet::foundation::MotorCalibration;
using oxlet::foundation::PidGains;

namespace {

// Read: None, or an alias of the stored gains that keeps the calibration
// alive (reference_internal, set by def_property). The optional-of-pointer
// only exists so the generated signature reads Optional[foundation.PidGains].
std::optional<PidGains*> read_pid(MotorCalibration& c) {
    if (!c.pid) return std::nullopt;
    return &*c.pid;
}

PidGains* stored_pid(MotorCalibration& c) { return c.pid ? &*c.pid : nullptr; }

// Emptying goes through reset(), which only clears the engaged flag (PidGains
// is trivially destructible): the gains live inline in the calibration, so an
// alias read earlier still points into the calibration's own, still allocated
// storage and keeps showing the last gains; assigning gains again constructs
// them in that same storage. Assigning an empty optional instead may copy the
// temporary's uninitialised payload over the stored gains.
void write_pid(MotorCalibration& c, const std::optional<PidGains>& pid) {
    if (pid) {
        c.pid = *pid;
    } else {
        c.pid.reset();
    }
}

}  // namespace

void register_feedforward(py::module_& m) {
    py::class_<PidGains> gains(m, "PidGains");
    fast_call::register_type<PidGains>(gains);
    gains.def(py::init<>())
        .def(py::init([](double kp, double ki, double kd) {
                 return PidGains{kp, ki, kd};
             }),
             py::arg("kp"), py::arg("ki"), py::arg("kd"));
    fast_call::def_field<&PidGains::kp>(gains, "kp");
    fast_call::def_field<&PidGains::ki>(gains, "ki");
    fast_call::def_field<&PidGains::kd>(gains, "kd");
    gains.def("__repr__", [](const PidGains& g) { return format_repr(g); })
        .def("__str__", [](const PidGains& g) { return format_repr(g); });

    py::class_<Feedforward> feedforward(m, "Feedforward");
    fast_call::register_type<Feedforward>(feedforward);
    feedforward.def(py::init<>())
        .def(py::init([](double kS, double kV, double kA) {
                 return Feedforward{kS, kV, kA};
             }),
             py::arg("kS"), py::arg("kV"), py::arg("kA"));
    fast_call::def_field<&Feedforward::kS>(feedforward, "kS");
    fast_call::def_field<&Feedforward::kV>(feedforward, "kV");
    fast_call::def_field<&Feedforward::kA>(feedforward, "kA");
    feedforward.def("__repr__", [](const Feedforward& f) { return format_repr(f); })
        .def("__str__", [](const Feedforward& f) { return format_repr(f); });

    py::class_<MotorCalibration> calibration(m, "MotorCalibration");
    fast_call::register_type<MotorCalibration>(calibration);
    calibration.def(py::init<>())
        .def(py::init([](double ticks_to_rad, double vel_lpf_alpha) {
                 return MotorCalibration{ticks_to_rad, vel_lpf_alpha, std::nullopt};
             }),
             py::arg("ticks_to_rad"), py::arg("vel_lpf_alpha"))
        .def(py::init([](double ticks_to_rad, double vel_lpf_alpha, const std::optional<PidGains>& pid) {
                 return MotorCalibration{ticks_to_rad, vel_lpf_alpha, pid};
             }),
             py::arg("ticks_to_rad"), py::arg("vel_lpf_alpha"), py::arg("pid") = py::none());
    fast_call::def_field<&MotorCalibration::ticks_to_rad>(calibration, "ticks_to_rad");
    fast_call::def_field<&MotorCalibration::vel_lpf_alpha>(calibration, "vel_lpf_alpha");
    fast_call::def_alias_property<&stored_pid>(calibration, "pid", &read_pid, &write_pid);
    calibration.def("__repr__", [](const MotorCalibration& c) { return format_repr(c); })
        .def("__str__", [](const MotorCalibration& c) { return format_repr(c); });

    // The default config is converted once, here; the constructor copies it,
    // so controllers built with defaults never share coefficients.
    py::class_<FeedforwardController> controller(m, "FeedforwardController");
    fast_call::register_type<FeedforwardController>(controller);
    controller.def(py::init<const Feedforward&>(), py::arg("config") = Feedforward{});
    fast_call::def_alias_field<&FeedforwardController::config>(controller, "config");
    // Called once per control step, often with the acceleration by keyword.
    fast_call::def_plain<&FeedforwardController::calculate>(controller, "calculate", py::arg("velocity"),
                                                            py::arg("acceleration") = 0.0);
}
