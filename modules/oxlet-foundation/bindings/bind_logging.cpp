#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "logging/Core.hpp"
#include "logging/Filter.hpp"
#include "logging/Level.hpp"
#include "registration.hpp"

namespace py = pybind11;
using logging::Level;

namespace {

// The UTF-8 text of a Python str argument, borrowed for the duration of the
// call (null for None). Unlike pybind11's own const char* conversion it does
// not copy the text: a log call the filters suppress must not allocate.
struct BorrowedText {
    const char* text = nullptr;
};

// The members of Level (Level.trace .. Level.off) by value, held for the life
// of the process so that an identity test never meets a reused address.
constexpr int level_member_count = 7;
PyObject* level_members[level_member_count] = {};

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<BorrowedText> {
    PYBIND11_TYPE_CASTER(BorrowedText, const_name("str"));

    bool load(handle src, bool /*convert*/) {
        if (src.is_none()) {
            value.text = nullptr;
            return true;
        }
        if (!PyUnicode_Check(src.ptr())) return false;
        // The str keeps its UTF-8 form cached (ASCII text is that form
        // already), and the argument outlives the call.
        const char* utf8 = PyUnicode_AsUTF8(src.ptr());
        if (utf8 == nullptr) {
            PyErr_Clear();
            return false;
        }
        value.text = utf8;
        return true;
    }
};

}  // namespace pybind11::detail

namespace {

// Plain text, never a format string; None logs as empty text.
void log_direct(spdlog::level::level_enum level, BorrowedText message) {
    const char* text = message.text ? message.text : "";
    logging::core()->log(level, spdlog::string_view_t(text, std::strlen(text)));
}

// A null path is filtered as "" and shown as no source; a null message is
// empty text. The message is only measured once the filters let it through.
void log_filtered_from_python(Level level, BorrowedText filepath, BorrowedText message) {
    if (!logging::is_enabled_for(level, filepath.text)) return;
    const char* text = message.text ? message.text : "";
    logging::log_filtered(level, filepath.text, std::string_view(text));
}

bool borrow_text(PyObject* object, const char*& text) {
    if (object == Py_None) {
        text = nullptr;
        return true;
    }
    if (!PyUnicode_Check(object)) return false;
    text = PyUnicode_AsUTF8(object);
    if (text == nullptr) PyErr_Clear();
    return text != nullptr;
}

int level_member_index(PyObject* object) {
    for (int i = 0; i < level_member_count; ++i) {
        if (object == level_members[i]) return i;
    }
    return -1;
}

// `_log_filtered` as the module exposes it. Nearly every call of a robot
// program is three positional arguments with a Level member and str texts,
// and most are suppressed; for those pybind11's dispatcher (it builds argument
// vectors on the heap per call) would cost more than the filter itself, so
// they are served here directly. Every other call (keywords, Level(9), wrong
// types) goes to `bound`, the pybind11 function of the same signature, which
// converts or raises exactly as every other bound function does.
PyObject* log_filtered_fast_path(PyObject* bound, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    if (kwnames == nullptr && nargs == 3) {
        const int level = level_member_index(args[0]);
        const char* filepath = nullptr;
        const char* message = nullptr;
        if (level >= 0 && borrow_text(args[1], filepath) && borrow_text(args[2], message)) {
            try {
                log_filtered_from_python(static_cast<Level>(level), {filepath}, {message});
            } catch (const std::exception& e) {
                PyErr_SetString(PyExc_RuntimeError, e.what());
                return nullptr;
            }
            Py_RETURN_NONE;
        }
    }
    return PyObject_Vectorcall(bound, args, static_cast<std::size_t>(nargs), kwnames);
}

PyMethodDef log_filtered_method = {
    "_log_filtered", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&log_filtered_fast_path)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

// Keeps the generated signature and docstring of the pybind11 function.
void add_log_filtered(py::module_& m, const char* doc) {
    py::cpp_function bound(&log_filtered_from_python, py::name("_log_filtered"), py::scope(m),
                           py::arg("level"), py::arg("filepath"), py::arg("message"), doc);
    static const std::string generated_doc = py::str(bound.attr("__doc__"));
    log_filtered_method.ml_doc = generated_doc.c_str();
    py::object fast = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&log_filtered_method, bound.ptr(), m.attr("__name__").ptr()));
    if (!fast) throw py::error_already_set();
    m.add_object("_log_filtered", fast);
}

}  // namespace

void register_logging(py::module_& m) {
    auto level = py::enum_<Level>(m, "Level")
                     .value("trace", Level::trace)
                     .value("debug", Level::debug)
                     .value("info", Level::info)
                     .value("warn", Level::warn)
                     .value("error", Level::error)
                     .value("critical", Level::critical)
                     .value("off", Level::off);
    // Held for the life of the process, so the identity test never meets a
    // reused address.
    const char* const member_names[level_member_count] = {"trace", "debug", "info", "warn",
                                                          "error", "critical", "off"};
    for (int i = 0; i < level_member_count; ++i) {
        level_members[i] = py::object(level.attr(member_names[i])).release().ptr();
    }

    m.def("initialize_logging", &logging::init, "Initialize and enable the logging system");
    m.def("shutdown_logging", &logging::shutdown,
          "Flush and tear down the logger so that no further log calls touch spdlog");
    m.def("initialize_timer", &logging::init_timer, "Initialize the timer for elapsed time logging");
    m.def("set_global_level", &logging::set_global_level, py::arg("level"), R"doc(
        Set the global runtime log level. Messages below this level are filtered.

        Args:
            level: The minimum log level to display (e.g., Level.trace, Level.debug, Level.info)
    )doc");
    m.def("set_file_level", &logging::set_file_level, py::arg("filename"), py::arg("level"), R"doc(
        Set the log level for a specific source file (by basename).

        Args:
            filename: The source file basename (e.g., "fused_odometry")
            level: The minimum log level for this file
    )doc");
    m.def("clear_file_level", &logging::clear_file_level, py::arg("filename"), R"doc(
        Remove the log level filter for a specific source file.

        Args:
            filename: The source file basename to clear
    )doc");
    m.def("clear_filters", &logging::clear_filters, R"doc(
        Clear all file-specific filters and reset global level to INFO.
    )doc");
    m.def("debug", [](BorrowedText message) { log_direct(spdlog::level::debug, message); },
          py::arg("message"), R"doc(
        Log a message with severity level debug
    )doc");
    m.def("info", [](BorrowedText message) { log_direct(spdlog::level::info, message); },
          py::arg("message"), R"doc(
        Log a message with severity level info
    )doc");
    m.def("warn", [](BorrowedText message) { log_direct(spdlog::level::warn, message); },
          py::arg("message"), R"doc(
        Log a message with severity level warn
    )doc");
    m.def("error", [](BorrowedText message) { log_direct(spdlog::level::err, message); },
          py::arg("message"), R"doc(
        Log a message with severity level error
    )doc");
    m.def("set_package_level", &logging::set_package_level, py::arg("package"), py::arg("level"), R"doc(
        Set the log level for all source files whose path contains the given substring.

        Package filters are checked after file-specific filters (set_file_level).
        Use path fragments like "oxlet-motion" (C++ module) or "oxlet/step/motion"
        (Python package) to match groups of files.

        Args:
            package: A substring to match against the full source file path
            level: The minimum log level for matching files
    )doc");
    m.def("clear_package_level", &logging::clear_package_level, py::arg("package"), R"doc(
        Remove the log level filter for a package substring.

        Args:
            package: The package substring to clear
    )doc");
    add_log_filtered(m, R"doc(
        Log a message with file-based filtering (internal use).

        Checks is_enabled_for(level, filepath) before logging, supporting both
        per-file filtering (set_file_level) and package filtering (set_package_level).

        Args:
            level: The log level
            filepath: The full source file path (used for filtering and display)
            message: The log message
    )doc");
}
