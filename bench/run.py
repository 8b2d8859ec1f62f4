"""Runs every benchmark and prints one table.

Native benchmarks are the `bench_*` executables (Google Benchmark) built into
<build-dir>/bench; Python benchmarks are the `bench_*.py` files beside this
script, each with a `run()` that returns rows of (name, value, unit, note).
Comparisons are reported as ratios measured side by side in the same run.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def native_rows(build_dir: Path) -> list[tuple[str, float, str, str]]:
    rows = []
    for exe in sorted((build_dir / "bench").glob("bench_*")):
        if not (exe.is_file() and os.access(exe, os.X_OK)):
            continue
        out = subprocess.run(
            [str(exe), "--benchmark_format=json", "--benchmark_min_time=0.2"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        for b in json.loads(out)["benchmarks"]:
            unit = b.get("time_unit", "ns")
            # Benchmarks marked UseRealTime wait on something other than the CPU.
            time = b["real_time"] if b["name"].endswith("/real_time") else b["cpu_time"]
            rows.append((f"native {b['name']}", time, f"{unit}/op", exe.name))
            if "items_per_second" in b:
                rows.append((f"native {b['name']}", b["items_per_second"], "items/s", exe.name))
    return rows


def python_rows(selected: list[str]) -> list[tuple[str, float, str, str]]:
    rows = []
    for path in sorted(HERE.glob("bench_*.py")):
        if selected and not any(s in path.stem for s in selected):
            continue
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        rows.extend(module.run())
    return rows


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build/skbuild", type=Path)
    parser.add_argument(
        "only", nargs="*", help="run only Python benchmarks whose file name contains one of these"
    )
    args = parser.parse_args()

    rows = [] if args.only else native_rows(args.build_dir)
    rows += python_rows(args.only)
    width = max(len(r[0]) for r in rows) if rows else 10
    print(f"{'benchmark':<{width}}  {'value':>14}  {'unit':<10}  note")
    print("-" * (width + 40))
    for name, value, unit, note in rows:
        print(f"{name:<{width}}  {value:>14.4g}  {unit:<10}  {note}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
