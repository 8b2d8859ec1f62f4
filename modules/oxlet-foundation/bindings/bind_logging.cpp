/*
 * Gives Python two ways to log. The direct functions fetch the core logger and write without
 * asking the file filters, while _log_filtered asks is_enabled_for first and encodes the message
 * once the record has passed. Each of these has a fast entry that works on the raw argument
 * objects and a pybind11 function behind it, and both forms end in the same helper, so they log
 * and fail alike. The configuration functions are ordinary pybind11 bindings, and
 * initialize_logging adds the process hooks once the logger is up.
 */
#include <cstring>
#include <new>
#include <string_view>

#include "fast_call.hpp"
#include "logging/Core.hpp"
#include "logging/Filter.hpp"
#include "logging/Level.hpp"
#include "logging/Timer.hpp"
#include "process_hooks.hpp"
#include "registration.hpp"

namespace py = pybind11;
using logging::Level;

namespace {

// Plain text, never a format string; None logs as empty text. Reported as
// core() would report it, without unwinding through C++: a program that
// logs before init may do so in a loop.
PyObject* log_direct(spdlog::level::level_enum level, const fast_call::Utf8Text& message) {
    // The logger is looked up on each call, not kept here. Without one, the null return with
    // RuntimeError set is how a C API function reports failure.
    const auto logger = logging::find_core();
    if (!logger) {
        PyErr_SetString(PyExc_RuntimeError, logging::core_missing_message);
        return nullptr;
    }
    const char* text = message.data ? message.data : "";
    // CPython calls the fast entry directly, with no pybind11 dispatcher around it to catch a C++
    // exception, so translated() has to turn one into a Python error here.
    return fast_call::translated([&] {
        // The string view overload takes the text as a finished message, so braces such as "{}"
        // appear in the log as written.
        logger->log(level, spdlog::string_view_t(text, std::strlen(text)));
        Py_RETURN_NONE;
    });
}

// Both entries of _log_filtered. A null path is filtered as "" and shown as
// no source; a None message is empty text.
void log_if_enabled(Level level, const char* filepath, fast_call::UnconvertedText message) {
    // Filtering comes before any conversion: a dropped record costs no encoding of its message.
    if (!logging::is_enabled_for(level, filepath)) return;
    fast_call::Utf8Text text;
    // A str always encodes, its lone surrogates escaped, unless memory runs out.
    if (!fast_call::to_utf8(message.object, text)) throw std::bad_alloc();
    // The call must end before text goes out of scope: when the string had to be escaped, data
    // points into a bytes object that text owns.
    logging::log_filtered(level, filepath, std::string_view(text.data ? text.data : ""));
}

// Any Level object, a member or one made with Level(n).
bool to_level(PyObject* object, Level& level) {
    // An object of another type leaves level unchanged and gives false, so callers must not read
    // level after a failure.
    const Level* value = fast_call::native<Level>(object);
    if (value == nullptr) return false;
    level = *value;
    return true;
}

// A robot program logs constantly, mostly records the filters drop.
struct LogFilteredCall {
    static PyObject* run(PyObject*, const fast_call::Arguments<3>& args) {
        Level level;
        fast_call::Utf8Text filepath;
        // The order matters: level has no value until to_level succeeds, and the message is merely
        // checked to be text, its encoding being left to log_if_enabled. A null return here means
        // the arguments do not fit, and the pybind11 function then answers the call.
        if (!to_level(args[0], level) || !fast_call::to_utf8(args[1], filepath) ||
            !fast_call::is_text(args[2])) {
            return nullptr;
        }
        return fast_call::translated([&] {
            log_if_enabled(level, filepath.data, fast_call::UnconvertedText{args[2]});
            Py_RETURN_NONE;
        });
    }
};

// The level is a template argument because a plain C entry has no room for captured state: each
// level gets its own run().
template <spdlog::level::level_enum level>
struct DirectLogCall {
    static PyObject* run(PyObject*, const fast_call::Arguments<1>& args) {
        fast_call::Utf8Text message;
        if (!fast_call::to_utf8(args[0], message)) return nullptr;
        return log_direct(level, message);
    }
};

// The pybind11 function behind a fast one is reached only for calls the fast
// path refuses (it raises TypeError) or through __self__.
void throw_if_failed(PyObject* result) {
    // Bridges the two error styles: a null result has a Python error pending, which
    // error_already_set takes over and carries through pybind11. On success the returned None is a
    // new reference and has to be released.
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);
}

// The fast entry and the lambda behind it both call log_direct with the same level, so a change
// there reaches both.
template <spdlog::level::level_enum level>
void def_direct_log(py::module_& m, const char* name, const char* doc) {
    fast_call::def<DirectLogCall<level>>(
        m, name, [](const fast_call::Utf8Text& message) { throw_if_failed(log_direct(level, message)); },
        py::arg("message"), doc);
}

}  // namespace

// Level is bound before the functions that take it, so that the probe below can build one and the
// generated signatures can show its Python name.
void register_logging(py::module_& m) {
    auto level = py::enum_<Level>(m, "Level")
                     .value("trace", Level::trace)
                     .value("debug", Level::debug)
                     .value("info", Level::info)
                     .value("warn", Level::warn)
                     .value("error", Level::error)
                     .value("critical", Level::critical)
                     .value("off", Level::off);
    fast_call::register_type<Level>(level);
    // Starts at zero, so the comparison with 9 holds only if to_level really read the number out
    // of the Python object. A mismatch throws, and registration stops.
    Level nine{};
    fast_call::require(to_level(level(9).ptr(), nine) && static_cast<int>(nine) == 9, "Level(9)");

    m.def(
        "initialize_logging",
        [] {
            // The hooks follow init(): if it throws, this call registers none.
            logging::init();
            register_logging_process_hooks();
        },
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
    // The four direct functions do not consult the global, file or package levels kept by the
    // filters; the level of the spdlog logger itself still applies.
    def_direct_log<spdlog::level::debug>(m, "debug", R"doc(
        Log a message with severity level debug
    )doc");
    def_direct_log<spdlog::level::info>(m, "info", R"doc(
        Log a message with severity level info
    )doc");
    def_direct_log<spdlog::level::warn>(m, "warn", R"doc(
        Log a message with severity level warn
    )doc");
    // Python sees the name "error", while spdlog calls the same level err.
    def_direct_log<spdlog::level::err>(m, "error", R"doc(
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
    fast_call::def<LogFilteredCall>(
        m, "_log_filtered",
        [](Level level, const fast_call::Utf8Text& filepath, fast_call::UnconvertedText message) {
            // An argument that fits no parameter type has already raised TypeError in pybind11 by
            // this point, so the helper gets a valid level and text or None.
            log_if_enabled(level, filepath.data, message);
        },
        py::arg("level"), py::arg("filepath"), py::arg("message"), R"doc(
        Log a message with file-based filtering (internal use).

        Checks is_enabled_for(level, filepath) before logging, supporting both
        per-file filtering (set_file_level) and package filtering (set_package_level).

        Args:
            level: The log level
            filepath: The full source file path (used for filtering and display)
            message: The log message
    )doc");
}
