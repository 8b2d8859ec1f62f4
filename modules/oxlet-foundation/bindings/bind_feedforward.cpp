#include <pybind11/stl.h>

#include <optional>

#include "control/Feedforward.hpp"
#include "control/MotorCalibration.hpp"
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
    py::class_<PidGains>(m, "PidGains")
        .def(py::init<>())
        .def(py::init([](double kp, double ki, double kd) { return PidGains{kp, ki, kd}; }),
             py::arg("kp"), py::arg("ki"), py::arg("kd"))
        .def_readwrite("kp", &PidGains::kp)
        .def_readwrite("ki", &PidGains::ki)
        .def_readwrite("kd", &PidGains::kd)
        .def("__repr__", [](const PidGains& g) { return format_repr(g); })
        .def("__str__", [](const PidGains& g) { return format_repr(g); });

    py::class_<Feedforward>(m, "Feedforward")
        .def(py::init<>())
        .def(py::init([](double kS, double kV, double kA) { return Feedforward{kS, kV, kA}; }),
             py::arg("kS"), py::arg("kV"), py::arg("kA"))
        .def_readwrite("kS", &Feedforward::kS)
        .def_readwrite("kV", &Feedforward::kV)
        .def_readwrite("kA", &Feedforward::kA)
        .def("__repr__", [](const Feedforward& f) { return format_repr(f); })
        .def("__str__", [](const Feedforward& f) { return format_repr(f); });

    py::class_<MotorCalibration>(m, "MotorCalibration")
        .def(py::init<>())
        .def(py::init([](double ticks_to_rad, double vel_lpf_alpha) {
                 return MotorCalibration{ticks_to_rad, vel_lpf_alpha, std::nullopt};
             }),
             py::arg("ticks_to_rad"), py::arg("vel_lpf_alpha"))
        .def(py::init([](double ticks_to_rad, double vel_lpf_alpha,
                         const std::optional<PidGains>& pid) {
                 return MotorCalibration{ticks_to_rad, vel_lpf_alpha, pid};
             }),
             py::arg("ticks_to_rad"), py::arg("vel_lpf_alpha"), py::arg("pid") = py::none())
        .def_readwrite("ticks_to_rad", &MotorCalibration::ticks_to_rad)
        .def_readwrite("vel_lpf_alpha", &MotorCalibration::vel_lpf_alpha)
        .def_property("pid", &read_pid, &write_pid)
        .def("__repr__", [](const MotorCalibration& c) { return format_repr(c); })
        .def("__str__", [](const MotorCalibration& c) { return format_repr(c); });

    // The default config is converted once, here; the constructor copies it,
    // so controllers built with defaults never share coefficients.
    py::class_<FeedforwardController>(m, "FeedforwardController")
        .def(py::init<const Feedforward&>(), py::arg("config") = Feedforward{})
        .def_readwrite("config", &FeedforwardController::config)
        .def("calculate", &FeedforwardController::calculate, py::arg("velocity"),
             py::arg("acceleration") = 0.0);
}
