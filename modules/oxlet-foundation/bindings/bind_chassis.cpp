#include <pybind11/eigen.h>

#include "control/ChassisVelocity.hpp"
#include "control/Pose.hpp"
#include "fast_call.hpp"
#include "registration.hpp"
#include "text_forms.hpp"

namespace py = pybind11;
using oxlet::foundation::ChassisVelocity;
using oxlet::foundation::Pose;

namespace {

// numpy is an optional extra: without it, the Eigen caster's own import error
// would not say what to install. Checked before each use of the position until
// numpy has loaded once (the interpreter lock guards the flag).
void require_numpy() {
    static bool loaded = false;
    if (loaded) return;
    try {
        py::module_::import("numpy");
        loaded = true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
            "Pose.position needs numpy, which could not be imported: install numpy, "
            "or install this package with its `pose` extra (pip install 'oxlet-native[pose]')",
            py::arg("name") = "numpy");
        PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        throw py::error_already_set();
    }
}

// The value assigned to Pose.position: the Eigen caster behind the numpy check
// (arguments are converted before the setter runs, so the check goes here).
struct PositionArgument {
    Eigen::Vector3f value;
};

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<PositionArgument> {
    PYBIND11_TYPE_CASTER(PositionArgument, make_caster<Eigen::Vector3f>::name);

    bool load(handle src, bool convert) {
        require_numpy();
        make_caster<Eigen::Vector3f> position;
        if (!position.load(src, convert)) return false;
        value.value = cast_op<Eigen::Vector3f&>(position);
        return true;
    }
};
}  // namespace pybind11::detail

void register_chassis(py::module_& m) {
    py::class_<ChassisVelocity> velocity(m, "ChassisVelocity");
    fast_call::register_type<ChassisVelocity>(velocity);
    velocity.def(py::init<>())
        .def(py::init([](double vx, double vy, double wz) {
                 return ChassisVelocity{vx, vy, wz};
             }),
             py::arg("vx"), py::arg("vy"), py::arg("wz"));
    fast_call::def_field<&ChassisVelocity::vx>(velocity, "vx");
    fast_call::def_field<&ChassisVelocity::vy>(velocity, "vy");
    fast_call::def_field<&ChassisVelocity::wz>(velocity, "wz");
    velocity.def("__repr__", [](const ChassisVelocity& v) { return format_repr(v); })
        .def("__str__", [](const ChassisVelocity& v) { return format_repr(v); });

    // Reading the position returns a read-only float32 view of the pose's own
    // storage (const reference + reference_internal: the pose is the array's
    // base, so it outlives the pose's Python name). numpy is imported by the
    // Eigen caster on first use, not when the module loads.
    py::class_<Pose> pose(m, "Pose");
    fast_call::register_type<Pose>(pose);
    pose.def(py::init<>())
        .def_property(
            "position",
            [](const Pose& p) -> const Eigen::Vector3f& {
                require_numpy();
                return p.position;
            },
            [](Pose& p, const PositionArgument& position) { p.position = position.value; });
    fast_call::def_field<&Pose::heading>(pose, "heading");
    pose.def("__repr__", [](const Pose& p) { return format_repr(p); }).def("__str__", [](const Pose& p) {
        return format_repr(p);
    });
}
