#include <exception>
#include <stdexcept>
#include <string_view>

#include <pybind11/stl.h>

#include "TrimVault.hpp"
#include "registration.hpp"

namespace py = pybind11;
using oxlet::trimvault::CalibrationType;
using oxlet::trimvault::TrimVault;

namespace {

// Native errors (filesystem, YAML, write failures) all derive from
// std::runtime_error and reach Python as RuntimeError with their text. The
// text may quote bytes of a damaged file that are not UTF-8: those are
// escaped, where the default translation would raise UnicodeDecodeError.
void translate_runtime_error(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::runtime_error& e) {
        const std::string_view what = e.what();
        PyObject* message =
            PyUnicode_DecodeUTF8(what.data(), static_cast<Py_ssize_t>(what.size()), "backslashreplace");
        if (message == nullptr) throw;  // out of memory: let the default translation run
        PyErr_SetObject(PyExc_RuntimeError, message);
        Py_DECREF(message);
    }
}

}  // namespace

void register_vault_functions(py::module_& m) {
    // Local: this module's translator must not change how other modules'
    // exceptions reach Python.
    py::register_local_exception_translator(translate_runtime_error);
    m.def(
        "store_readings",
        [](CalibrationType type, float white, float black, const std::string& set_name) {
            TrimVault::instance().store_readings(black, white, type, set_name);
        },
        "Stores the readings in the File", py::arg("type"), py::arg("whiteThreshold"),
        py::arg("blackThreshold"), py::arg("set_name") = "default");
    m.def(
        "get_readings",
        [](CalibrationType type, const std::string& set_name) {
            return TrimVault::instance().get_readings(type, set_name);
        },
        "Get the values of the last reading from the File", py::arg("type"),
        py::arg("set_name") = "default");
    m.def(
        "has_readings",
        [](CalibrationType type, const std::string& set_name) {
            return TrimVault::instance().has_readings(type, set_name);
        },
        "Checks if values are present for that reading", py::arg("type"),
        py::arg("set_name") = "default");
    m.def(
        "get_set_names", [](CalibrationType type) { return TrimVault::instance().get_set_names(type); },
        "Returns the names of all calibration sets for a type", py::arg("type"));
}
