"""The Python face of trimvault: names, the enumeration, argument handling."""

import pickle

import pytest
from support import CALIBRATION_FILE

import trimvault
from trimvault import IR_SENSOR, CalibrationType

pytestmark = [pytest.mark.emulated, pytest.mark.usefixtures("workdir")]


def test_module_holds_exactly_the_documented_names():
    assert trimvault.__doc__ == "Python bindings for oxlet-trimvault"
    standard = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}
    assert set(dir(trimvault)) == standard | {
        "CalibrationType",
        "IR_SENSOR",
        "store_readings",
        "get_readings",
        "has_readings",
        "get_set_names",
    }


@pytest.mark.parametrize(
    "name, signature, text",
    [
        (
            "store_readings",
            "store_readings(type: oxlet::trimvault::CalibrationType, whiteThreshold: float, "
            "blackThreshold: float, set_name: str = 'default') -> None",
            "Stores the readings in the File",
        ),
        (
            "get_readings",
            "get_readings(type: oxlet::trimvault::CalibrationType, set_name: str = 'default') -> list[float]",
            "Get the values of the last reading from the File",
        ),
        (
            "has_readings",
            "has_readings(type: oxlet::trimvault::CalibrationType, set_name: str = 'default') -> bool",
            "Checks if values are present for that reading",
        ),
        (
            "get_set_names",
            "get_set_names(type: oxlet::trimvault::CalibrationType) -> list[str]",
            "Returns the names of all calibration sets for a type",
        ),
    ],
)
def test_functions_carry_signature_and_docstring(name, signature, text):
    assert getattr(trimvault, name).__doc__ == f"{signature}\n\n{text}\n"


def test_calibration_type_protocol():
    assert trimvault.IR_SENSOR is CalibrationType.IR_SENSOR
    assert list(CalibrationType.__members__) == ["IR_SENSOR"]
    assert IR_SENSOR == 0 and IR_SENSOR != 1 and int(IR_SENSOR) == 0
    assert str(IR_SENSOR) == "CalibrationType.IR_SENSOR"
    assert repr(IR_SENSOR) == "<CalibrationType.IR_SENSOR: 0>"
    camera = CalibrationType(1)
    assert camera.name == "???" and camera.value == 1 and camera != IR_SENSOR
    assert CalibrationType(0) == IR_SENSOR and hash(CalibrationType(0)) == hash(IR_SENSOR)
    assert pickle.loads(pickle.dumps(camera)) == camera
    with pytest.raises(TypeError):
        _ = IR_SENSOR < camera
    with pytest.raises(TypeError):
        IR_SENSOR | camera


def test_type_must_be_the_enumeration():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        trimvault.get_readings(0)
    assert trimvault.get_readings(CalibrationType(0)) == [0.0, 0.0]


def test_keywords_order_and_widened_results(workdir):
    trimvault.store_readings(blackThreshold=0.2, whiteThreshold=0.8, type=IR_SENSOR)
    assert trimvault.get_readings(type=IR_SENSOR, set_name="default") == [
        0.800000011920929,
        0.20000000298023224,
    ]
    assert trimvault.has_readings(type=IR_SENSOR, set_name="default") is True
    assert trimvault.get_set_names(type=IR_SENSOR) == ["default"]
    assert (
        "white_tresh: 0.800000012\n      black_tresh: 0.200000003" in (workdir / CALIBRATION_FILE).read_text()
    )


def test_integer_thresholds_and_byte_set_names(workdir):
    trimvault.store_readings(IR_SENSOR, 1, 0, b"raw")
    trimvault.store_readings(IR_SENSOR, 2, 3, bytearray(b"arr"))
    assert (workdir / CALIBRATION_FILE).read_text() == (
        "root:\n  ir-calibration:\n"
        "    raw:\n      white_tresh: 1\n      black_tresh: 0\n"
        "    arr:\n      white_tresh: 2\n      black_tresh: 3"
    )
    assert trimvault.get_readings(IR_SENSOR, "raw") == [1.0, 0.0]


def test_import_touches_no_file(fresh_python, workdir):
    fresh_python.run("import trimvault", cwd=workdir)
    assert list(workdir.iterdir()) == []


def test_trimvault_keeps_its_own_logging_state_beside_foundation(fresh_python, workdir):
    # trimvault's one log call (reading a set) goes through its own filter
    # registry, marks and logger registry, which nothing ever initialises: with
    # foundation's logging running at trace in the same process, it still
    # writes nothing. Shared state (one spdlog or one set of marks for both
    # modules) would put the reading into foundation's log.
    code = (
        "import foundation, trimvault\n"
        "foundation.initialize_logging()\n"
        "foundation.set_global_level(foundation.Level.trace)\n"
        "foundation.set_file_level('TrimVault.cpp', foundation.Level.trace)\n"
        "trimvault.store_readings(trimvault.IR_SENSOR, 0.625, 0.25, 'probe')\n"
        "print(trimvault.get_readings(trimvault.IR_SENSOR, 'probe'))\n"
        "foundation.warn('foundation still logs')\n"
        "foundation.shutdown_logging()\n"
    )
    out = fresh_python.run(code, cwd=workdir).stdout
    log = (workdir / ".vantor" / "logs" / "oxlet.log").read_text()
    assert "foundation still logs" in log and "foundation still logs" in out
    assert "0.625" not in log and "TrimVault" not in log
    assert "TrimVault" not in out and "[0.625, 0.25]" in out


@pytest.mark.parametrize("order", [("foundation", "trimvault"), ("trimvault", "foundation")])
def test_both_modules_import_into_one_interpreter(fresh_python, workdir, order):
    code = (
        f"import {order[0]}, {order[1]}\n"
        "import trimvault\n"
        "trimvault.store_readings(trimvault.IR_SENSOR, 0.5, 0.25)\n"
        "print(trimvault.get_readings(trimvault.IR_SENSOR))\n"
        # A C++ exception from each module becomes its Python error whichever
        # module came first (foundation's fast calls check theirs on import).
        "import os; os.mkdir('elsewhere'); os.chdir('elsewhere'); os.mkdir('vantor.calibration.yml')\n"
        "try:\n"
        "    trimvault.get_readings(trimvault.IR_SENSOR)\n"
        "except RuntimeError as e:\n"
        "    print('RuntimeError', 'Is a directory' in str(e))\n"
    )
    out = fresh_python.run(code, cwd=workdir).stdout
    assert out == "[0.5, 0.25]\nRuntimeError True\n"
