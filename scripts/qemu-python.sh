#!/bin/sh
# Debian's Python 3.13 for another architecture, run under qemu user-mode
# emulation, with the tests' requirements on its path; set up by
# scripts/python-debian.sh, whose --env output this reads from the
# environment:
#   OXLET_QEMU          the emulator (qemu-aarch64-static, qemu-arm-static)
#   OXLET_QEMU_CPU      the processor it emulates
#   OXLET_QEMU_ROOT     the unpacked Debian system: the interpreter's / for
#                       its loader and libraries
#   OXLET_QEMU_SITE     the tests' requirements
#   OXLET_QEMU_PYCACHE  where byte code is written
# Its sys.executable is this script, and the variables are inherited, so a
# test that starts a child interpreter starts it under qemu too.
# Byte code goes to OXLET_QEMU_PYCACHE whatever PYTHONDONTWRITEBYTECODE says:
# nothing else compiled the standard library or the requirements for 3.13
# (pip compiles for the Python that runs it), and an emulated interpreter that
# compiled every module it imports at every start would spend most of its
# time on it; so only what is imported is compiled, once.
# The interpreter finds its standard library from sys.executable, which is
# not under the unpacked system: PYTHONHOME names it.
# numpy's OpenBLAS spins forever in its thread start-up under qemu.
: "${OXLET_QEMU:?} ${OXLET_QEMU_CPU:?} ${OXLET_QEMU_ROOT:?} ${OXLET_QEMU_SITE:?} ${OXLET_QEMU_PYCACHE:?}"
OPENBLAS_NUM_THREADS=1 QEMU_CPU=$OXLET_QEMU_CPU QEMU_LD_PREFIX=$OXLET_QEMU_ROOT \
  PYTHONHOME=$OXLET_QEMU_ROOT/usr PYTHONPATH="$OXLET_QEMU_SITE${PYTHONPATH:+:$PYTHONPATH}" \
  PYTHONDONTWRITEBYTECODE='' PYTHONPYCACHEPREFIX=$OXLET_QEMU_PYCACHE \
  exec "$OXLET_QEMU" -0 "$0" "$OXLET_QEMU_ROOT/usr/bin/python3.13" "$@"
