#include "registration.hpp"

namespace py = pybind11;

// Logging API: Level and the logging functions.
void register_logging(py::module_& /*m*/) {}
