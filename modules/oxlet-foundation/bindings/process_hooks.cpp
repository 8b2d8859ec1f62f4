#include "process_hooks.hpp"

#include <pybind11/pybind11.h>

#include "logging/Core.hpp"

namespace py = pybind11;

void register_logging_process_hooks() {
    static bool registered = false;
    if (registered) return;

    // A multiprocessing child ends with os._exit, which skips atexit and the
    // static destructors that close the log; threading's exit hooks still
    // run there, as they do at every normal end of the interpreter.
    py::cpp_function finish(&logging::finish_at_exit);
    auto threading = py::module_::import("threading");
    if (py::hasattr(threading, "_register_atexit")) {
        threading.attr("_register_atexit")(finish);
    } else {
        py::module_::import("atexit").attr("register")(finish);
    }
    registered = true;
}
