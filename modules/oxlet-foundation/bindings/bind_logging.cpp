#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "logging/Core.hpp"
#include "logging/Filter.hpp"
#include "logging/Level.hpp"
#include "process_hooks.hpp"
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

// A str argument as borrowed UTF-8 (null for None); false for anything else.
// The str caches its UTF-8 form (ASCII text is that form already), and the
// argument outlives the call.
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

// The members of Level (Level.trace .. Level.off), indexed by value, held for
// the life of the process so that an identity test never meets a reused
// address.
constexpr int level_member_count = 7;
PyObject* level_members[level_member_count] = {};

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<BorrowedText> {
    PYBIND11_TYPE_CASTER(BorrowedText, const_name("str"));

    bool load(handle src, bool /*convert*/) { return borrow_text(src.ptr(), value.text); }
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

int level_member_index(PyObject* object) {
    for (int i = 0; i < level_member_count; ++i) {
        if (object == level_members[i]) return i;
    }
    return -1;
}

// The log functions the module exposes are plain CPython functions in front
// of their pybind11 function (`bound`). They serve the common call, positional
// arguments with a Level member and str (or None) texts, themselves: a robot
// program makes that call constantly, mostly for records the filters drop, and
// pybind11's dispatcher (argument vectors on the heap per call) would cost
// more than the filter test. Every other call (keywords, Level(9), wrong
// types) goes to `bound`, which converts or raises like any bound function.
PyObject* raise_as_runtime_error(const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
}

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
                return raise_as_runtime_error(e);
            }
            Py_RETURN_NONE;
        }
    }
    return PyObject_Vectorcall(bound, args, static_cast<std::size_t>(nargs), kwnames);
}

template <spdlog::level::level_enum level>
PyObject* log_direct_fast_path(PyObject* bound, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    const char* message = nullptr;
    if (kwnames == nullptr && nargs == 1 && borrow_text(args[0], message)) {
        try {
            log_direct(level, {message});
        } catch (const std::exception& e) {
            return raise_as_runtime_error(e);  // before init: what pybind11 would raise
        }
        Py_RETURN_NONE;
    }
    return PyObject_Vectorcall(bound, args, static_cast<std::size_t>(nargs), kwnames);
}

using FastPath = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Method definition of a fast-path function; CPython keeps pointers into it
// for the life of the function, so it is never freed.
struct FastFunction {
    std::string name;
    std::string doc;
    PyMethodDef method{};
};

// Adds `bound` to the module behind `fast_path`, under its name and with the
// signature and docstring pybind11 generated for it.
void add_with_fast_path(py::module_& m, FastPath fast_path, const py::cpp_function& bound) {
    auto* function = new FastFunction{py::str(bound.attr("__name__")), py::str(bound.attr("__doc__"))};
    function->method = {function->name.c_str(),
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_path)),
                        METH_FASTCALL | METH_KEYWORDS, function->doc.c_str()};
    py::object exposed = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&function->method, bound.ptr(), m.attr("__name__").ptr()));
    if (!exposed) throw py::error_already_set();
    m.add_object(function->name.c_str(), exposed);
}

template <spdlog::level::level_enum level>
void add_direct_log(py::module_& m, const char* name, const char* doc) {
    add_with_fast_path(m, &log_direct_fast_path<level>,
                       py::cpp_function([](BorrowedText message) { log_direct(level, message); },
                                        py::name(name), py::scope(m), py::arg("message"), doc));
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

    m.def("initialize_logging", [] { logging::init(); register_logging_process_hooks(); },
          "Initialize and enable the logging system");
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
    add_direct_log<spdlog::level::debug>(m, "debug", R"doc(
        Log a message with severity level debug
    )doc");
    add_direct_log<spdlog::level::info>(m, "info", R"doc(
        Log a message with severity level info
    )doc");
    add_direct_log<spdlog::level::warn>(m, "warn", R"doc(
        Log a message with severity level warn
    )doc");
    add_direct_log<spdlog::level::err>(m, "error", R"doc(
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
    add_with_fast_path(m, &log_filtered_fast_path,
                       py::cpp_function(&log_filtered_from_python, py::name("_log_filtered"),
                                        py::scope(m), py::arg("level"), py::arg("filepath"),
                                        py::arg("message"), R"doc(
        Log a message with file-based filtering (internal use).

        Checks is_enabled_for(level, filepath) before logging, supporting both
        per-file filtering (set_file_level) and package filtering (set_package_level).

        Args:
            level: The log level
            filepath: The full source file path (used for filtering and display)
            message: The log message
    )doc"));
}
