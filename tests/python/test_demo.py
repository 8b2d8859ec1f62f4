"""The motor demo keeps working as the library changes, and writes only into
its working directory."""

from __future__ import annotations

from pathlib import Path

from conftest import FreshPython

DEMO = Path(__file__).resolve().parents[2] / "examples" / "motor_demo.py"


def test_demo_writes_plot_log_and_calibration_into_its_working_directory(fresh_python: FreshPython) -> None:
    result = fresh_python.run(DEMO, timeout=120)
    tmp_path = result.cwd
    # The calibration store's lock file stays beside the calibration file.
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        ".vantor",
        ".vantor.calibration.yml.lock",
        "motor_demo.png",
        "vantor.calibration.yml",
    ]
    assert (tmp_path / "motor_demo.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    for path in ("motor_demo.png", ".vantor/logs/oxlet.log", "vantor.calibration.yml"):
        assert str(tmp_path / path) in result.stdout

    log = (tmp_path / ".vantor" / "logs" / "oxlet.log").read_text().splitlines()
    debug = [line for line in log if "| debug    |" in line]
    # The demo's own file is at debug; the motor model's per-step debug
    # records (hundreds of calls) stay below the global info level.
    assert debug and all("motor_demo.py" in line for line in debug)
    # Named as from the repository, not by the initials of the absolute path
    # of a script outside the directory the demo runs in.
    assert all(line.split(" | ")[3].rstrip() == "e.motor_demo.py" for line in debug), debug[0]
    assert not any("motor_model.py" in line for line in log)
    assert any("ramp RMS error" in line and "| info     |" in line for line in log)

    calibration = (tmp_path / "vantor.calibration.yml").read_text()
    assert "motor-demo:" in calibration and "white_tresh" in calibration
    for label in ("rise time", "overshoot", "settling time", "ramp RMS error", "stripe counter"):
        assert label in result.stdout
