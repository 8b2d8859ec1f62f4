"""Logging from several Python threads at once while another thread changes
the filters, across a rotation of the log file; and shutdown_logging while
threads are logging. Each scenario runs in a child interpreter whose working
directory is a temp dir (the log directory is relative to it)."""

import json
import os
import re
import sys
import threading
import time
from pathlib import Path

import pytest
from support import FILLER, LEVEL_NAMES, ROTATE_AT, prefill

HEADROOM = 300 * 1024  # the load writes more than this, so it crosses one rotation
FILTERED_THREADS = 4
DIRECT_THREADS = 2
RECORDS_PER_THREAD = 2000
LINE = re.compile(
    r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \| [ \d]{5,}\.\d{3}s \| "
    r"(?P<level>(?=.{8} \| )(?:trace|debug|info|warning|error|critical) *) \| "
    r"(?P<source>.{30,}?) \| (?P<message>.*)$"
)
FILLER_PREFIX = FILLER.split("{}")[0]


def source_path(thread):
    return f"/robot/oxlet/step/pyworker_{thread}.py"


def short_name(thread):
    return f"s.pyworker_{thread}.py"


class FilterModel:
    """What is_enabled_for answers, kept beside the real registry."""

    def __init__(self):
        self.global_level = 2
        self.files = {}
        self.packages = []  # [substring, level] in insertion order

    def enabled(self, level, path):
        base = re.split(r"[/\\]", path)[-1]
        if base in self.files:
            threshold = self.files[base]
        else:
            threshold = next((lv for sub, lv in self.packages if sub in path), self.global_level)
        return level >= threshold


def load_scenario(result_path):
    import random

    import foundation as f

    prefill(Path("."), ROTATE_AT - HEADROOM)
    f.initialize_logging()
    sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter allows
    model = FilterModel()
    # Some records are refused even if the changer thread starts late.
    f.set_file_level("pyworker_0.py", f.Level.error)
    model.files["pyworker_0.py"] = 4
    lock = threading.Lock()  # keeps the model and the registry in step
    passed, refused = {}, []
    start = threading.Event()
    done = threading.Event()

    def filtered(t):
        start.wait()
        path = source_path(t)
        for n in range(RECORDS_PER_THREAD):
            level = n % 6
            message = f"P{t} #{n} {LEVEL_NAMES[level]} {{}} %v"
            with lock:
                f._log_filtered(f.Level(level), path, message)
                if model.enabled(level, path):
                    passed[message] = level
                else:
                    refused.append(message)

    def direct(d):
        start.wait()
        functions = [(1, f.debug), (2, f.info), (3, f.warn), (4, f.error)]
        for n in range(RECORDS_PER_THREAD):
            level, log = functions[n % 4]
            message = f"Q{d} #{n} {LEVEL_NAMES[level]}"
            log(message)
            with lock:
                passed[message] = level

    def changer():
        rng = random.Random(3)
        start.wait()
        while not done.is_set():
            t, level = rng.randrange(FILTERED_THREADS), rng.randrange(7)
            name = f"pyworker_{t}.py"
            with lock:
                match rng.randrange(6):
                    case 0:
                        f.set_file_level(name, f.Level(level))
                        model.files[name] = level
                    case 1:
                        f.clear_file_level(name)
                        model.files.pop(name, None)
                    case 2:
                        f.set_package_level("oxlet/step", f.Level(level))
                        entry = next((e for e in model.packages if e[0] == "oxlet/step"), None)
                        if entry:
                            entry[1] = level
                        else:
                            model.packages.append(["oxlet/step", level])
                    case 3:
                        f.clear_package_level("oxlet/step")
                        model.packages = [e for e in model.packages if e[0] != "oxlet/step"]
                    case 4:
                        f.set_global_level(f.Level(level))
                        model.global_level = level
                    case 5:
                        f.clear_filters()
                        model.__init__()
            time.sleep(0)

    threads = [threading.Thread(target=filtered, args=(t,)) for t in range(FILTERED_THREADS)]
    threads += [threading.Thread(target=direct, args=(d,)) for d in range(DIRECT_THREADS)]
    change = threading.Thread(target=changer)
    for thread in threads + [change]:
        thread.start()
    start.set()
    for thread in threads:
        thread.join()
    done.set()
    change.join()
    f.shutdown_logging()
    Path(result_path).write_text(json.dumps({"passed": passed, "refused": refused}))


def shutdown_scenario(result_path):
    import foundation as f

    f.initialize_logging()
    sys.setswitchinterval(1e-6)
    stop = threading.Event()
    outcomes = {"direct_errors": 0, "other_errors": []}

    def worker(t):
        while not stop.is_set():
            try:
                if t % 2:
                    f._log_filtered(f.Level.warn, source_path(t), "filtered while shutting down")
                else:
                    f.info("direct while shutting down")
            except RuntimeError as exc:
                if str(exc) == "logging::init() must be called before using logging::core()":
                    outcomes["direct_errors"] += 1
                else:
                    outcomes["other_errors"].append(str(exc))

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
    for thread in threads:
        thread.start()
    time.sleep(0.2)
    f.shutdown_logging()
    time.sleep(0.1)
    stop.set()
    for thread in threads:
        thread.join()
    Path(result_path).write_text(json.dumps(outcomes))


def _needs_logging_api():
    if not hasattr(pytest.importorskip("foundation"), "initialize_logging"):
        pytest.skip("the logging API is not built yet")


def _run(fresh_python, tmp_path, scenario):
    result = tmp_path / "result.json"
    fresh_python.run(
        Path(os.path.abspath(__file__)), scenario, str(result), cwd=tmp_path, stdout=os.devnull, timeout=300
    )
    return json.loads(result.read_text())


def _log_lines(tmp_path):
    logs = tmp_path / ".vantor" / "logs"
    lines = []
    for name in ["oxlet.3.log", "oxlet.2.log", "oxlet.1.log", "oxlet.log"]:
        if (logs / name).exists():
            lines += (logs / name).read_text().splitlines()
    return lines


def test_threads_log_through_every_path_while_filters_change(fresh_python, tmp_path):
    _needs_logging_api()
    result = _run(fresh_python, tmp_path, "load")
    passed, refused = result["passed"], set(result["refused"])
    assert refused, "the filter changes never refused a record"
    logs = tmp_path / ".vantor" / "logs"
    assert (logs / "oxlet.1.log").exists() and not (logs / "oxlet.2.log").exists()

    seen = {}
    malformed = []
    for text in _log_lines(tmp_path):
        if text.startswith(FILLER_PREFIX):
            continue
        match = LINE.match(text)
        if not match:
            malformed.append(text)
            continue
        message = match["message"]
        if message.startswith("Logging to directory: "):
            continue
        seen[message] = seen.get(message, 0) + 1
        assert message in passed, ("refused" if message in refused else "unknown") + f": {text}"
        assert match["level"].rstrip() == LEVEL_NAMES[passed[message]], text
        expected_source = short_name(int(message[1])) if message[0] == "P" else ""
        assert match["source"].rstrip() == expected_source, text
    assert malformed == []
    wrong = {m: seen.get(m, 0) for m in passed if seen.get(m, 0) != 1}
    assert wrong == {}, f"{len(wrong)} records not written exactly once"
    print(f"records passed and verified once each: {len(passed)}, refused: {len(refused)}")


def test_shutdown_while_threads_log_does_not_crash(fresh_python, tmp_path):
    _needs_logging_api()
    outcomes = _run(fresh_python, tmp_path, "shutdown")
    assert outcomes["other_errors"] == []
    assert outcomes["direct_errors"] > 0  # the direct calls after shutdown raised as documented
    lines = _log_lines(tmp_path)
    assert lines and all(LINE.match(t) for t in lines)


if __name__ == "__main__":
    {"load": load_scenario, "shutdown": shutdown_scenario}[sys.argv[1]](sys.argv[2])
