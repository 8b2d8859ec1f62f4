from pathlib import Path

import pytest
from support import TIME_FACTOR, parse

import foundation
from foundation import Level

pytestmark = pytest.mark.emulated


def log_text(cwd: Path) -> str:
    return (cwd / ".vantor" / "logs" / "oxlet.log").read_text()


NOT_INITIALIZED = "logging::init() must be called before using logging::core()"


def contents(text: str) -> list[tuple[str, str, str]]:
    return [(level, source, message) for _, _, level, source, message in parse(text)]


def test_records_from_init_through_shutdown_and_reinit(fresh_python):
    # Logging state is process-wide: each scenario starts in a fresh interpreter.
    ran = fresh_python.run(
        f"""
        import os
        import foundation as f
        from foundation import Level

        cwd = os.getcwd()
        try:
            f.info("too early")
            raise AssertionError("info before init did not raise")
        except RuntimeError as e:
            assert str(e) == {NOT_INITIALIZED!r}, e
        assert f._log_filtered(Level.critical, cwd + "/early.py", "SUPPRESSED before init") is None
        assert not os.path.exists(".vantor")

        f.set_file_level("set_before_init.py", Level.debug)
        f.initialize_logging()
        f._log_filtered(Level.debug, cwd + "/pkg/set_before_init.py", "file filter set before init")
        f._log_filtered(Level.debug, cwd + "/pkg/other.py", "SUPPRESSED debug below info")
        f.info("{{}}")
        f.info("{{0}} {{:d}} %s")
        f._log_filtered(Level.info, cwd + "/oxlet/step/motion/drive.py", "package form")
        windows_path = "C:\\\\work\\\\robot\\\\oxlet\\\\step\\\\motion\\\\drive.py"
        f._log_filtered(Level.info, windows_path, "windows path")
        f._log_filtered(Level.info, "modules/oxlet-motion/src/Odometry", "module form")
        f._log_filtered(Level.info, None, "no path")
        f._log_filtered(Level.info, "x.py", None)
        f.info(None)
        f.info("cut\\x00 at the NUL")
        f._log_filtered(Level.info, "nul.py\\x00.txt", "path cut\\x00 too")
        f._log_filtered(Level.trace, "t.py", "SUPPRESSED trace")
        f._log_filtered(Level(9), "nine.py", "level outside the members")
        f._log_filtered(Level(3), "three.py", "a Level built from an integer")
        f._log_filtered(level=Level.warn, filepath="kw.py", message="by keyword")
        f._log_filtered(Level.critical, "crit.py", "critical")
        f.debug("direct debug ignores the filters")
        f.warn(message="direct by keyword")

        f.set_global_level(Level.error)
        f.info("direct info at global error")
        f._log_filtered(Level.info, "x.py", "SUPPRESSED info at global error")
        f.set_package_level("", Level.off)
        f._log_filtered(Level.critical, "x.py", "SUPPRESSED critical at off")
        f._log_filtered(Level.off, "x.py", "off passes off")
        f.clear_filters()
        f._log_filtered(Level.info, "x.py", "info again after clear_filters")
        f.error("direct error")

        f.warn("warn flushed at once")
        with open(".vantor/logs/oxlet.log") as log:
            assert "warn flushed at once" in log.read()

        f.shutdown_logging()
        for log_call in (f.debug, f.info, f.warn, f.error):
            try:
                log_call("after shutdown")
                raise AssertionError("no error after shutdown")
            except RuntimeError as e:
                assert str(e) == {NOT_INITIALIZED!r}, e
        f._log_filtered(Level.critical, "x.py", "SUPPRESSED after shutdown")

        f.initialize_logging()
        f.info("direct info after re-init")
        f._log_filtered(Level.critical, "x.py", "SUPPRESSED file-aware path stays silent")
        f.shutdown_logging()
        f.shutdown_logging()
    """,
        stdout="stdout.txt",
    )
    announce = ("info", "", f"Logging to directory: {ran.cwd}/.vantor/logs")
    expected = [
        announce,
        ("debug", "p.set_before_init.py", "file filter set before init"),
        ("info", "", "{}"),
        ("info", "", "{0} {:d} %s"),
        ("info", "s.m.drive.py", "package form"),
        ("info", "s.m.drive.py", "windows path"),
        ("info", "m.Odometry", "module form"),
        ("info", "", "no path"),
        ("info", "x.py", ""),
        ("info", "", ""),
        ("info", "", "cut"),
        ("info", "nul.py", "path cut"),
        ("info", "nine.py", "level outside the members"),
        ("warning", "three.py", "a Level built from an integer"),
        ("warning", "kw.py", "by keyword"),
        ("critical", "crit.py", "critical"),
        ("debug", "", "direct debug ignores the filters"),
        ("warning", "", "direct by keyword"),
        ("info", "", "direct info at global error"),
        ("off", "x.py", "off passes off"),
        ("info", "x.py", "info again after clear_filters"),
        ("error", "", "direct error"),
        ("warning", "", "warn flushed at once"),
        announce,
        ("info", "", "direct info after re-init"),
    ]
    log = log_text(ran.cwd)
    assert contents(log) == expected
    assert "s.m.drive.py" + " " * 18 + " | windows path\n" in log
    # The console shows the same records, without colour codes when not a terminal.
    console = ran.stdout
    assert "\x1b" not in console
    assert contents(console) == expected


# A failed init must not pass for a working one: each call reports the
# failure while its cause remains, and a call after the cause is gone works.
def test_failed_init_is_reported_until_the_cause_is_gone(fresh_python):
    ran = fresh_python.run(
        f"""
        import os
        import foundation as f
        from foundation import Level

        with open(".vantor", "w") as blocker:
            blocker.write("a file where the log directory belongs")
        for attempt in range(2):
            try:
                f.initialize_logging()
                raise AssertionError("init succeeded with .vantor a plain file")
            except RuntimeError as e:
                assert "create_directories" in str(e) and ".vantor/logs" in str(e), e
            try:
                f.info("x")
                raise AssertionError("info after a failed init did not raise")
            except RuntimeError as e:
                assert str(e) == {NOT_INITIALIZED!r}, e
            assert f._log_filtered(Level.critical, "a.py", "SUPPRESSED while broken") is None

        os.remove(".vantor")
        f.initialize_logging()
        f.info("works once the cause is gone")
        f.shutdown_logging()
    """,
        stdout="stdout.txt",
    )
    assert contents(log_text(ran.cwd)) == [
        ("info", "", f"Logging to directory: {ran.cwd}/.vantor/logs"),
        ("info", "", "works once the cause is gone"),
    ]
    assert "SUPPRESSED" not in ran.stdout


def test_second_init_timer_restart_and_periodic_flush(fresh_python):
    # Records below warn are written out every 3 s; the slack beyond that
    # waits for the interpreter, so it scales with its speed.
    ran = fresh_python.run(
        f"""
        import time
        import foundation as f

        f.initialize_logging()
        time.sleep(0.3)
        f.initialize_logging()
        f.info("after a second init")
        f.initialize_timer()
        f.info("after the timer restart")
        start = time.monotonic()
        while "after the timer restart" not in open(".vantor/logs/oxlet.log").read():
            assert time.monotonic() - start < {3 + 3 * TIME_FACTOR}, "info record not flushed in time"
            time.sleep(0.05)
        assert time.monotonic() - start < {3 + 1.5 * TIME_FACTOR}
    """,
        stdout="stdout.txt",
    )
    records = parse(log_text(ran.cwd))
    assert [r[4] for r in records] == [
        f"Logging to directory: {ran.cwd}/.vantor/logs",
        "after a second init",
        "after the timer restart",
    ]
    announced, after_second_init, after_restart = (r[1] for r in records)
    assert announced < 0.1
    assert after_second_init >= 0.3  # the second init left the origin alone
    assert after_restart < after_second_init


def test_level_is_a_strict_enumeration():
    assert [(m.name, int(m)) for m in Level.__members__.values()] == [
        ("trace", 0),
        ("debug", 1),
        ("info", 2),
        ("warn", 3),
        ("error", 4),
        ("critical", 5),
        ("off", 6),
    ]
    assert Level.info != 2 and not (Level.info == 2)
    assert int(Level.info) == 2 and Level.info.value == 2
    assert Level(2) == Level.info and hash(Level(2)) == hash(Level.info)
    assert int(Level(9)) == 9
    with pytest.raises(TypeError):
        _ = Level.info < Level.warn
    with pytest.raises(TypeError):
        Level.info | Level.warn
    assert not hasattr(foundation, "trace") and not hasattr(foundation, "off")
    assert foundation.info is not Level.info


@pytest.mark.parametrize(
    "call",
    [
        lambda: foundation.set_global_level(2),
        lambda: foundation.set_file_level(None, Level.info),
        lambda: foundation.set_file_level("a.py", 2),
        lambda: foundation.clear_package_level(None),
        lambda: foundation._log_filtered(1, "a.py", "m"),
        lambda: foundation._log_filtered(Level.info, b"a.py", "m"),
        lambda: foundation._log_filtered(Level.info, "a.py", 3),
        lambda: foundation.info(3),
        lambda: foundation.error(),
        lambda: foundation.debug("a", "b"),
        lambda: foundation.warn(text="a"),
        lambda: foundation._log_filtered(Level.info, "a.py"),
    ],
)
def test_refused_arguments_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_filter_functions_before_init_take_levels_and_keywords():
    # Logging is never initialised in this process: these only touch the registry.
    foundation.set_global_level(Level(2))
    foundation.set_file_level(filename="drive.py", level=Level(9))
    foundation.set_package_level(package="oxlet/step", level=Level.trace)
    foundation.clear_file_level(filename="drive.py")
    foundation.clear_package_level(package="oxlet/step")
    foundation.clear_filters()
    assert foundation._log_filtered(level=Level.critical, filepath="a.py", message="m") is None
    assert foundation.initialize_timer() is None


API = [
    ("initialize_logging", "initialize_logging() -> None", "Initialize and enable the logging system"),
    (
        "shutdown_logging",
        "shutdown_logging() -> None",
        "Flush and tear down the logger so that no further log calls touch spdlog",
    ),
    ("initialize_timer", "initialize_timer() -> None", "Initialize the timer for elapsed time logging"),
    (
        "set_global_level",
        "set_global_level(level: foundation.Level) -> None",
        "\n        Set the global runtime log level. Messages below this level are filtered.\n\n"
        "        Args:\n"
        "            level: The minimum log level to display "
        "(e.g., Level.trace, Level.debug, Level.info)\n    ",
    ),
    (
        "set_file_level",
        "set_file_level(filename: str, level: foundation.Level) -> None",
        "\n        Set the log level for a specific source file (by basename).\n\n        Args:\n"
        '            filename: The source file basename (e.g., "fused_odometry")\n'
        "            level: The minimum log level for this file\n    ",
    ),
    (
        "clear_file_level",
        "clear_file_level(filename: str) -> None",
        "\n        Remove the log level filter for a specific source file.\n\n        Args:\n"
        "            filename: The source file basename to clear\n    ",
    ),
    (
        "clear_filters",
        "clear_filters() -> None",
        "\n        Clear all file-specific filters and reset global level to INFO.\n    ",
    ),
    ("debug", "debug(message: str) -> None", "\n        Log a message with severity level debug\n    "),
    ("info", "info(message: str) -> None", "\n        Log a message with severity level info\n    "),
    ("warn", "warn(message: str) -> None", "\n        Log a message with severity level warn\n    "),
    ("error", "error(message: str) -> None", "\n        Log a message with severity level error\n    "),
    (
        "set_package_level",
        "set_package_level(package: str, level: foundation.Level) -> None",
        "\n        Set the log level for all source files whose path contains the given substring.\n\n"
        "        Package filters are checked after file-specific filters (set_file_level).\n"
        '        Use path fragments like "oxlet-motion" (C++ module) or "oxlet/step/motion"\n'
        "        (Python package) to match groups of files.\n\n        Args:\n"
        "            package: A substring to match against the full source file path\n"
        "            level: The minimum log level for matching files\n    ",
    ),
    (
        "clear_package_level",
        "clear_package_level(package: str) -> None",
        "\n        Remove the log level filter for a package substring.\n\n        Args:\n"
        "            package: The package substring to clear\n    ",
    ),
    (
        "_log_filtered",
        "_log_filtered(level: foundation.Level, filepath: str, message: str) -> None",
        "\n        Log a message with file-based filtering (internal use).\n\n"
        "        Checks is_enabled_for(level, filepath) before logging, supporting both\n"
        "        per-file filtering (set_file_level) and package filtering (set_package_level).\n\n"
        "        Args:\n            level: The log level\n"
        "            filepath: The full source file path (used for filtering and display)\n"
        "            message: The log message\n    ",
    ),
]


def test_functions_signatures_docstrings_and_order():
    for name, signature, doc in API:
        # pybind11 frames the docstring: signature, blank line, text, line break.
        assert getattr(foundation, name).__doc__ == f"{signature}\n\n{doc}\n", name
    names = list(vars(foundation))
    logging_names = ["Level"] + [name for name, _, _ in API]
    assert [n for n in names if n in logging_names] == logging_names
    assert names.index("PidController") < names.index("Level")
