#include "registration.hpp"

namespace py = pybind11;

// PidGains, Feedforward, MotorCalibration, FeedforwardController.
void register_feedforward(py::module_& /*m*/) {}
