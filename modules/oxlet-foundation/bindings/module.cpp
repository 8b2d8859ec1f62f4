#include "registration.hpp"

// PYBIND11_MODULE refuses any interpreter whose version is not 3.12.x with the
// "Python version mismatch" ImportError before anything else runs, and turns
// a failure of any registration step into ImportError.
PYBIND11_MODULE(foundation, m) {
    m.doc() = "Python bindings for oxlet-foundation";
    // pybind11's default translation of C++ exceptions, as this module's own
    // code: the global one belongs to whichever module created the shared
    // internals, and where each module links its own C++ runtime (the
    // manylinux wheels link libc++ statically) that copy cannot catch this
    // module's exception types. Tried before the global translators.
    pybind11::register_local_exception_translator(&pybind11::detail::translate_exception);
    register_pid(m);
    register_logging(m);
    register_feedforward(m);
    register_chassis(m);
    register_speed_mode(m);
}
