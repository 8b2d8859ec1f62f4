"""Exercises every alias of the foundation module past its owner's lifetime.

Run under valgrind (see test_alias_memory.py): any read of released or
uninitialised memory makes valgrind fail the run. The asserts pin down what
each alias shows, so the script also fails on its own if values go wrong.
"""

import gc

import foundation


def calibration_gains_emptied_then_refilled():
    cal = foundation.MotorCalibration(0.001, 0.25, foundation.PidGains(2.5, 0.1, 0.0))
    gains = cal.pid
    cal.pid = None
    assert cal.pid is None
    # The alias still points into the calibration and shows the last gains;
    # repr branches on every value, so uninitialised bytes would be reported.
    assert repr(gains) == "PidGains(kp=2.5, ki=0.1, kd=0)"
    gains.kp = 7.0
    assert cal.pid is None
    cal.pid = foundation.PidGains(4.0, 5.0, 6.0)
    assert repr(gains) == "PidGains(kp=4, ki=5, kd=6)"
    cal.pid = None
    del cal
    gc.collect()
    # The alias alone keeps the calibration alive.
    assert repr(gains) == "PidGains(kp=4, ki=5, kd=6)"
    gains.kd = 1.5
    assert gains.kd == 1.5


def calibration_deleted_under_alias():
    cal = foundation.MotorCalibration()
    cal.pid = foundation.PidGains(1.0, 2.0, 3.0)
    gains = cal.pid
    del cal
    gc.collect()
    assert (gains.kp, gains.ki, gains.kd) == (1.0, 2.0, 3.0)


def controller_deleted_under_config_alias():
    controller = foundation.FeedforwardController(foundation.Feedforward(0.1, 2.0, 0.5))
    config = controller.config
    del controller
    gc.collect()
    config.kS = 0.3
    assert repr(config) == "Feedforward(kS=0.3, kV=2, kA=0.5)"


def pose_deleted_under_position_array():
    pose = foundation.Pose()
    pose.position = [1.0, 2.5, 0.1]
    position = pose.position
    del pose
    gc.collect()
    assert position.tolist() == [1.0, 2.5, position[2]] and abs(position[2] - 0.1) < 1e-7
    assert float(position.sum()) > 3.5


calibration_gains_emptied_then_refilled()
calibration_deleted_under_alias()
controller_deleted_under_config_alias()
pose_deleted_under_position_array()
print("ok")
