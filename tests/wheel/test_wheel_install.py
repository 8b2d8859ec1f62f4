"""The repaired wheel stands on its own: installed into a brand-new virtual
environment, away from the build tree, it imports, logs, stores calibration
readings, uses its own copies of the shared libraries and brings its stubs."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import textwrap
import tomllib
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUNDLED_LIBRARIES = ("libfmt", "libyaml-cpp")
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]


@pytest.fixture(scope="module")
def wheel() -> Path:
    wheels = sorted((ROOT / "build" / "wheel" / "dist").glob("*.whl"))
    assert len(wheels) == 1, f"expected exactly one wheel in build/wheel/dist/ (run `make wheel`): {wheels}"
    return wheels[0]


def _clean_env() -> dict[str, str]:
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "MYPYPATH")
    }
    env["PYTHONNOUSERSITE"] = "1"
    return env


@pytest.fixture(scope="module")
def wheel_python(wheel: Path, tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The interpreter of a fresh virtual environment with the wheel installed."""
    env_dir = tmp_path_factory.mktemp("fresh") / "venv"
    # venv builds on the interpreter .venv was made from, without .venv's packages.
    subprocess.run([sys.executable, "-m", "venv", str(env_dir)], check=True, env=_clean_env())
    python = env_dir / "bin" / "python"
    subprocess.run(
        [str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)],
        check=True,
        env=_clean_env(),
    )
    return python


def _run(python: Path, code: str, cwd: Path) -> str:
    result = subprocess.run(
        [str(python), "-c", textwrap.dedent(code)],
        cwd=cwd,
        env=_clean_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_wheel_carries_its_shared_libraries(wheel: Path) -> None:
    names = zipfile.ZipFile(wheel).namelist()
    assert "manylinux" in wheel.name
    for library in BUNDLED_LIBRARIES:
        assert any(n.startswith("oxlet_native.libs/" + library) for n in names), names
    # spdlog is compiled into each module: a shared one would give both modules one registry.
    assert not any("libspdlog" in n for n in names), names
    for stub in (
        "foundation.pyi",
        "trimvault.pyi",
        "py.typed",
        "foundation-stubs/__init__.pyi",
        "trimvault-stubs/__init__.pyi",
    ):
        assert stub in names


def test_modules_work_in_a_fresh_environment(wheel_python: Path, tmp_path: Path) -> None:
    out = _run(
        wheel_python,
        """
        import sys
        import foundation, trimvault
        for module in (foundation, trimvault):
            assert module.__file__.startswith(sys.prefix), module.__file__

        from importlib import metadata
        print("version", metadata.version("oxlet-native"), hasattr(foundation, "__version__"),
              hasattr(trimvault, "__version__"))
        print("extras", metadata.metadata("oxlet-native").get_all("Provides-Extra"))

        # numpy is an optional extra, not installed here: only Pose.position needs it.
        pose = foundation.Pose()
        pose.heading = 0.5
        try:
            pose.position
        except ImportError as e:
            print("position needs", e.name, "|", e)
        print("pose", pose)

        pid = foundation.PidController(foundation.PidConfig(kp=2.0))
        print("pid", pid.update(1.5, 0.01))
        print("ff", foundation.FeedforwardController(foundation.Feedforward(0.1, 0.5, 0.0)).calculate(2.0))

        foundation.initialize_logging()
        foundation.set_file_level("wheel_check.py", foundation.Level.debug)
        foundation._log_filtered(foundation.Level.debug, "/somewhere/wheel_check.py", "debug record shown")
        foundation._log_filtered(foundation.Level.debug, "/somewhere/other.py", "debug record hidden")
        foundation.warn("warning from the wheel")
        foundation.shutdown_logging()

        trimvault.store_readings(trimvault.IR_SENSOR, 0.75, 0.25, "wheel")
        print("readings", trimvault.get_readings(trimvault.IR_SENSOR, "wheel"))
        print("sets", trimvault.get_set_names(trimvault.IR_SENSOR))
    """,
        tmp_path,
    )
    version = PROJECT["version"]
    assert f"version {version} False False\n" in out
    assert "extras ['pose']" in out
    assert "position needs numpy |" in out and "[pose]" in out
    assert "pose Pose(position=[0, 0, 0], heading=0.5)" in out
    assert "pid 3.0" in out
    assert "ff 1.1" in out
    assert "readings [0.75, 0.25]" in out
    assert "sets ['wheel']" in out
    log = (tmp_path / ".vantor" / "logs" / "oxlet.log").read_text()
    assert "warning from the wheel" in log
    assert "debug record shown" in log and "debug record hidden" not in log
    assert "white_tresh" in (tmp_path / "vantor.calibration.yml").read_text()


def test_modules_load_the_bundled_libraries(wheel_python: Path, tmp_path: Path) -> None:
    site = Path(
        _run(wheel_python, "import sysconfig; print(sysconfig.get_paths()['platlib'])", tmp_path).strip()
    )
    for module in ("foundation", "trimvault"):
        (so,) = site.glob(f"{module}.cpython-312-*.so")
        ldd = subprocess.run(["ldd", str(so)], capture_output=True, text=True, check=True).stdout
        resolved = {
            line.split()[0]: line.split("=>")[1].split()[0]
            for line in ldd.splitlines()
            if "=>" in line and "not found" not in line
        }
        assert "not found" not in ldd, ldd
        linked = [name for name in resolved if name.startswith(BUNDLED_LIBRARIES)]
        assert linked, f"{module} links none of {BUNDLED_LIBRARIES}:\n{ldd}"
        for name in linked:
            assert Path(resolved[name]).resolve().is_relative_to(site.resolve()), (
                f"{module} loads {name} from {resolved[name]}, not from the wheel"
            )


def test_mypy_finds_the_installed_stubs(wheel_python: Path, tmp_path: Path) -> None:
    shutil.copy(ROOT / "examples" / "typed_usage.py", tmp_path)
    (tmp_path / "misuse.py").write_text(
        textwrap.dedent("""
        import trimvault
        trimvault.get_readings(0)
    """)
    )

    def mypy(*files: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [
                sys.executable,
                "-m",
                "mypy",
                "--strict",
                "--no-incremental",
                "--python-executable",
                str(wheel_python),
                *files,
            ],
            cwd=tmp_path,
            env=_clean_env(),
            capture_output=True,
            text=True,
            timeout=300,
        )

    typed = mypy("typed_usage.py")
    assert typed.returncode == 0, typed.stdout + typed.stderr
    misuse = mypy("misuse.py")
    assert misuse.returncode == 1, misuse.stdout
    assert 'incompatible type "int"' in misuse.stdout and "CalibrationType" in misuse.stdout


@pytest.mark.parametrize("tests_on", [False, True], ids=["package defaults", "tests on"])
def test_a_package_build_needs_neither_googletest_nor_google_benchmark(
    tmp_path: Path, tests_on: bool
) -> None:
    # A package build configures the project with its defaults. With both
    # libraries made unfindable that succeeds and defines the two modules and
    # no test or benchmark; with the tests turned on it fails, which shows
    # the libraries really are out of reach.
    tools = Path(sys.executable).parent
    configure = subprocess.run(
        [
            str(tools / "cmake"),
            "-S",
            str(ROOT),
            "-B",
            str(tmp_path),
            "-G",
            "Ninja",
            f"-DCMAKE_MAKE_PROGRAM={tools / 'ninja'}",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
            "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON",
            *(["-DOXLET_BUILD_TESTS=ON"] if tests_on else []),
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    if tests_on:
        assert configure.returncode != 0 and "GTest" in configure.stdout + configure.stderr
        return
    assert configure.returncode == 0, configure.stdout + configure.stderr
    targets = subprocess.run(
        [str(tools / "ninja"), "-C", str(tmp_path), "-t", "targets", "all"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    outputs = {line.split(":")[0].rsplit("/", 1)[-1] for line in targets.splitlines()}
    assert any(o.startswith("foundation.cpython-312") for o in outputs)
    assert any(o.startswith("trimvault.cpython-312") for o in outputs)
    assert not [o for o in outputs if o.startswith(("test_", "bench_"))]
