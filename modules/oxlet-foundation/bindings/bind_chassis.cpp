#include <pybind11/eigen.h>

#include "control/ChassisVelocity.hpp"
#include "control/Pose.hpp"
#include "fast_call.hpp"
#include "registration.hpp"
#include "text_forms.hpp"

namespace py = pybind11;
using oxlet::foundation::ChassisVelocity;
using oxlet::foundation::Pose;

void register_chassis(py::module_& m) {
    py::class_<ChassisVelocity> velocity(m, "ChassisVelocity");
    fast_call::register_type<ChassisVelocity>(velocity);
    velocity.def(py::init<>())
        .def(py::init([](double vx, double vy, double wz) { return ChassisVelocity{vx, vy, wz}; }),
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
            [](const Pose& p) -> const Eigen::Vector3f& { return p.position; },
            [](Pose& p, const Eigen::Vector3f& position) { p.position = position; });
    fast_call::def_field<&Pose::heading>(pose, "heading");
    pose.def("__repr__", [](const Pose& p) { return format_repr(p); })
        .def("__str__", [](const Pose& p) { return format_repr(p); });
}
