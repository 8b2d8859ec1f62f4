#include "registration.hpp"

// PYBIND11_MODULE refuses any interpreter whose version is not 3.12.x with the
// "Python version mismatch" ImportError before anything else runs, and turns
// a failure of any registration step into ImportError.
PYBIND11_MODULE(foundation, m) {
    m.doc() = "Python bindings for oxlet-foundation";
    m.attr("__version__") = OXLET_VERSION;  // from pyproject.toml, through CMake
    register_pid(m);
    register_logging(m);
    register_feedforward(m);
    register_chassis(m);
    register_speed_mode(m);
}
