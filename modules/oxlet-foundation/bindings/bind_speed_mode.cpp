#include "control/SpeedMode.hpp"
#include "fast_call.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace {

// Motion steps read the flag before every command they send.
struct IsSpeedModeEnabledCall {
    static PyObject* run(PyObject*, const fast_call::Arguments<0>&) {
        return PyBool_FromLong(oxlet::foundation::is_speed_mode_enabled());
    }
};

struct SetSpeedModeEnabledCall {
    static PyObject* run(PyObject*, const fast_call::Arguments<1>& args) {
        bool enabled;
        if (!fast_call::to_bool(args[0], enabled)) return nullptr;
        oxlet::foundation::set_speed_mode_enabled(enabled);
        Py_RETURN_NONE;
    }
};

}  // namespace

void register_speed_mode(py::module_& m) {
    fast_call::def<IsSpeedModeEnabledCall>(
        m, "is_speed_mode_enabled", &oxlet::foundation::is_speed_mode_enabled,
        "Return True if SpeedMode is currently active (BEMF disabled).");
    fast_call::def<SetSpeedModeEnabledCall>(
        m, "set_speed_mode_enabled", &oxlet::foundation::set_speed_mode_enabled, py::arg("enabled"),
        "Set the process-wide SpeedMode flag. Should only be called by the `SetSpeedMode` "
        "step after the firmware has acknowledged the BEMF-disable command; calling it "
        "directly bypasses the firmware handshake and leaves the library/firmware state "
        "inconsistent.");
}
