#include "registration.hpp"

namespace py = pybind11;

// The speed-mode flag functions.
void register_speed_mode(py::module_& /*m*/) {}
