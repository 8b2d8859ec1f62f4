# Every target does its own set-up: Debian packages, .venv with Python 3.12,
# the build and test requirements, and the build of both modules into .venv.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build/skbuild
STAMPS := $(VENV)/.stamps
SOURCES := $(shell find modules third_party bench tests/native stubs -type f 2>/dev/null) CMakeLists.txt pyproject.toml

.PHONY: all demo test test-native test-python bench setup install clean distclean lint format stubs wheel test-wheel

all: install

# One line per target; a new target adds its line here.
.PHONY: help
help:
	@echo 'make install        build both modules into .venv (the default; sets up .venv and Debian packages first)'
	@echo 'make setup          .venv with Python 3.12 and the build and test requirements'
	@echo 'make demo           run examples/motor_demo.py in examples/out'
	@echo 'make test           lint, native tests, Python tests and the wheel test'
	@echo 'make test-native    build and run the GoogleTest suite (ctest)'
	@echo 'make test-python    the Python tests in tests/python'
	@echo 'make test-wheel     build the wheel and use it from a fresh virtual environment'
	@echo 'make bench          every benchmark, native and Python, as one table'
	@echo 'make lint           check the C++ and Python layout (clang-format, ruff) and the scripts (shellcheck)'
	@echo 'make format         rewrite the sources into the layout make lint checks'
	@echo 'make stubs          regenerate stubs/ from the built modules'
	@echo 'make wheel          the development wheel (Debian g++), repaired by auditwheel, in build/wheel/dist'
	@echo 'make wheels         manylinux_2_17 wheels for x86-64, arm64 and armv7l in dist/, built with zig, with their gates'
	@echo 'make test-wheels    the Python suite on the x86-64 wheel, and the files marked emulated on the arm64 and armv7l builds under qemu'
	@echo 'make test-memory    alias lifetimes under valgrind memcheck'
	@echo 'make test-sanitize  modules and native tests under ASan+UBSan, threaded tests under TSan'
	@echo 'make fuzz           libFuzzer over the calibration vault for FUZZ_SECONDS (default 180)'
	@echo 'make test-cross     native tests cross-built for aarch64 and armv7l, run under qemu'
	@echo 'make clean          remove the build products (build, dist, examples/out)'
	@echo 'make distclean      clean, and remove .venv'

# Runs in examples/out/ (git-ignored): the demo writes its plot, log and
# calibration file into the working directory.
demo: install
	@mkdir -p examples/out
	cd examples/out && $(CURDIR)/$(PY) $(CURDIR)/examples/motor_demo.py

test: lint test-native test-python test-wheel

# The tests and benchmarks are configured in $(BUILD) but built only here:
# `make install` (and so `make demo`) builds the two modules alone.
test-native: install
	$(VENV)/bin/cmake --build $(BUILD)
	$(VENV)/bin/ctest --test-dir $(BUILD) --output-on-failure

test-python: install
	$(PY) -m pytest -q tests/python

bench: install
	$(VENV)/bin/cmake --build $(BUILD)
	$(PY) bench/run.py --build-dir $(BUILD)

setup: $(STAMPS)/requirements

install: $(STAMPS)/install

build/.system-packages: scripts/setup-system.sh
	scripts/setup-system.sh
	@mkdir -p build && touch $@

$(PY):
	@py312=$$(scripts/find-python312.sh) && echo "Creating $(VENV) with $$py312" && "$$py312" -m venv --clear $(VENV)

# The build requirements are pyproject.toml's, pinned there only.
$(STAMPS)/requirements: requirements-dev.txt requirements-test.txt pyproject.toml | $(PY)
	@$(PY) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' || \
	  { echo "error: $(VENV) is not a Python 3.12 environment; remove it and run make again" >&2; exit 1; }
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt \
	  $$($(PY) -c 'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"])')
	@mkdir -p $(STAMPS) && touch $@

# The Makefile's own build tree; a plain `pip install .` builds elsewhere.
# Tests and benchmarks are configured here (off by default) but not built.
$(STAMPS)/install: build/.system-packages $(STAMPS)/requirements $(SOURCES)
	$(PY) -m pip install --no-build-isolation --no-deps -q \
	  -C build-dir=$(BUILD) -C build.targets="foundation;trimvault" \
	  -C cmake.define.OXLET_BUILD_TESTS=ON -C cmake.define.OXLET_BUILD_BENCH=ON .
	@touch $@

# Build products only; distclean also removes .venv.
clean:
	rm -rf build dist examples/out

distclean: clean
	rm -rf $(VENV)

# C++ layout (.clang-format), Python lint and layout (ruff, pyproject.toml),
# and the shell scripts (shellcheck, following the scripts they source).
LINT_CXX = $(shell git ls-files '*.cpp' '*.hpp')
LINT_SH = $(shell git ls-files '*.sh' .ci/run)
lint: $(STAMPS)/requirements
	@scripts/setup-system.sh --lint
	clang-format --dry-run --Werror $(LINT_CXX)
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	shellcheck -x $(LINT_SH)

# Rewrites the sources into the layout `make lint` checks.
format: $(STAMPS)/requirements
	@command -v clang-format >/dev/null || scripts/setup-system.sh --lint
	clang-format -i $(LINT_CXX)
	$(VENV)/bin/ruff check --fix-only .
	$(VENV)/bin/ruff format .

# Rewrites stubs/ from the modules as built, then installs what changed.
stubs: install
	$(PY) scripts/generate_stubs.py
	@$(MAKE) --no-print-directory install

# The package build as pip does it, with Debian's g++ and shared libraries: a
# wheel that carries the libraries it links (auditwheel picks the most
# compatible manylinux tag), built apart from build/skbuild with the package
# defaults, into build/wheel/dist (the wheels to hand out are `make wheels`).
# GoogleTest and Google Benchmark are made unfindable, so the build fails if
# a package build ever needs them again.
WHEEL_BUILD := build/wheel
wheel: $(WHEEL_BUILD)/dist/.stamp

$(WHEEL_BUILD)/dist/.stamp: build/.system-packages $(STAMPS)/requirements $(SOURCES) README.md
	rm -rf $(WHEEL_BUILD)/raw $(WHEEL_BUILD)/dist
	$(PY) -m pip wheel --no-build-isolation --no-deps -q -w $(WHEEL_BUILD)/raw \
	  -C build-dir=$(WHEEL_BUILD)/cmake \
	  -C cmake.define.CMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
	  -C cmake.define.CMAKE_DISABLE_FIND_PACKAGE_benchmark=ON .
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(VENV)/bin/auditwheel repair -w $(WHEEL_BUILD)/dist $(WHEEL_BUILD)/raw/*.whl
	$(VENV)/bin/auditwheel show $(WHEEL_BUILD)/dist/*.whl
	@ls -l $(WHEEL_BUILD)/dist/*.whl && touch $@

# Installs the wheel into a brand-new virtual environment and uses it there;
# in one process, so that all its tests share that one environment.
test-wheel: wheel
	$(PY) -m pytest -q -n 0 tests/wheel

# Wheels for any Linux with glibc 2.17 or newer, x86-64, arm64 and armv7l
# (manylinux_2_17; the targets are named in scripts/arch.sh), built with zig's C/C++ toolchain from PyPI
# (cmake/toolchains/zig.cmake): first fmt, spdlog and yaml-cpp from Debian's
# sources (scripts/build-wheel-deps.sh, into build/wheels/<arch>/deps), then
# the wheels against them, checked by gates that fail the target
# (scripts/build-wheels.sh, scripts/check-wheel.py), into dist/.
.PHONY: wheels test-wheels
wheels: dist/.wheels

ZIG_SCRIPTS := scripts/preamble.sh scripts/arch.sh scripts/zig-env.sh cmake/toolchains/zig.cmake
WHEEL_ARCHES := x86_64 aarch64 armv7l
EMULATED_ARCHES := aarch64 armv7l

$(STAMPS)/wheel-tools: requirements-wheels.txt $(STAMPS)/requirements
	$(PY) -m pip install -q -r requirements-wheels.txt
	@touch $@

# The dependencies of one target, built once (delete build/wheels/<arch>/deps
# to build them again); yaml-cpp is the last one built.
build/wheels/%/deps/.yaml-cpp: build/.system-packages $(STAMPS)/wheel-tools
	PY=$(PY) nice scripts/build-wheel-deps.sh $*

dist/.wheels: $(WHEEL_ARCHES:%=build/wheels/%/deps/.yaml-cpp) $(SOURCES) README.md \
  $(ZIG_SCRIPTS) scripts/build-wheels.sh scripts/check-wheel.py scripts/target_pyconfig.py
	PY=$(PY) nice scripts/build-wheels.sh
	@ls -l dist/*manylinux_2_17_*.whl && touch $@

# The modules for Debian 13's Python 3.13 of an emulated target, which only
# test-wheels runs: that target's wheel build for the Python its Debian has.
build/wheels/%/py313/.built: build/wheels/%/deps/.yaml-cpp $(SOURCES) $(ZIG_SCRIPTS) scripts/private-apt.sh \
  scripts/debian-packages.sh scripts/python-debian.sh scripts/build-py313.sh scripts/check-wheel.py
	PY=$(PY) nice scripts/build-py313.sh $*
	@touch $@

# The whole Python suite against the x86-64 wheel in a fresh virtual
# environment, and the files marked `emulated` against each emulated
# target's build under qemu (scripts/qemu-python.sh).
test-wheels: wheels $(EMULATED_ARCHES:%=build/wheels/%/py313/.built)
	PY=$(PY) scripts/test-wheels.sh

# Alias lifetimes under valgrind memcheck; too slow for `make test`.
.PHONY: test-memory
test-memory: install
	$(PY) -m pytest -q tests/memory

# Both modules and the native tests under ASan+UBSan (build/sanitize), the
# threaded native logging tests under TSan (build/tsan); whole suite, zero reports.
.PHONY: test-sanitize
test-sanitize: install
	scripts/test-sanitize.sh

# libFuzzer over the calibration vault for FUZZ_SECONDS (default 180); needs clang.
.PHONY: fuzz
fuzz: install
	scripts/fuzz.sh

# The native libraries and the whole native test suite cross-built for aarch64
# and armv7l (build/cross/<arch>) and run under qemu user-mode emulation; no
# Python module built (CMake and Ninja from .venv). Installs the cross toolchains and target libraries on first use.
.PHONY: test-cross
test-cross: $(STAMPS)/requirements
	scripts/test-cross.sh
