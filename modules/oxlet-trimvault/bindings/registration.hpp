#pragma once

#include <pybind11/pybind11.h>

// Registration steps of the `trimvault` module, called by the module entry in
// this order. The functions come first, so their signatures name the
// calibration type by its native name.
void register_vault_functions(pybind11::module_& m);
void register_calibration_type(pybind11::module_& m);
