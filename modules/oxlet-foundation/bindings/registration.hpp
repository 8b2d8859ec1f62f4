#pragma once

#include <pybind11/pybind11.h>

// One registration step of the `foundation` module each, called by the module
// entry in this order. Later steps may use earlier classes as default values.
void register_pid(pybind11::module_& m);
void register_logging(pybind11::module_& m);
void register_feedforward(pybind11::module_& m);
void register_chassis(pybind11::module_& m);
void register_speed_mode(pybind11::module_& m);
