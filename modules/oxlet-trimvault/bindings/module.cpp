#include "registration.hpp"

// PYBIND11_MODULE refuses any interpreter whose version is not 3.12.x with the
// "Python version mismatch" ImportError before anything else runs, and turns
// a failure of any registration step into ImportError. Importing touches no
// file: the vault is made on the first call.
PYBIND11_MODULE(trimvault, m) {
    m.doc() = "Python bindings for oxlet-trimvault";
    m.attr("__version__") = OXLET_VERSION;  // from pyproject.toml, through CMake
    register_vault_functions(m);
    register_calibration_type(m);
}
