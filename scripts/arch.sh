# Sourced by the scripts that build or run for another architecture: the one
# place where the names of a target meet. Every script and make target names
# a target as `uname -m` does on it, the name its wheel carries:
#   x86_64  64-bit PCs
#   aarch64 64-bit ARM boards
#   armv7l  32-bit ARM boards: ARMv7-A, hard float, VFPv3-D16, no NEON
# arch_info ARCH sets, for that target:
#   arch_debian     Debian's architecture (amd64, arm64, armhf)
#   arch_triplet    the GNU triplet of Debian's cross gcc and multiarch paths
#   arch_zig        zig's -target, with the glibc of manylinux_2_17
#   arch_zig_cpu    zig's -mcpu where zig's default for the target is not the
#                   baseline the manylinux tag promises (else empty)
#   arch_qemu       the qemu user-mode emulator that runs its programs
#   arch_qemu_cpu   the processor qemu emulates for them (QEMU_CPU)
#   arch_elf        readelf's Machine name, which its binaries carry
# or fails, naming the known targets.
# shellcheck shell=bash disable=SC2034  # the variables are for the scripts that source this
all_arches=(x86_64 aarch64 armv7l)
# The targets whose programs run under emulation here.
emulated_arches=(aarch64 armv7l)

arch_info() {  # arch
  case $1 in
    x86_64)
      arch_debian=amd64 arch_triplet=x86_64-linux-gnu arch_zig=x86_64-linux-gnu.2.17 arch_zig_cpu=""
      arch_qemu="" arch_qemu_cpu="" arch_elf="Advanced Micro Devices X86-64" ;;
    aarch64)
      # A Raspberry Pi 4's processor: the board's own instruction set, and no
      # pointer authentication, which qemu's default processor emulates in
      # full, at many times the cost of every call in Debian's arm64
      # binaries, which sign their return addresses.
      arch_debian=arm64 arch_triplet=aarch64-linux-gnu arch_zig=aarch64-linux-gnu.2.17 arch_zig_cpu=""
      arch_qemu=qemu-aarch64-static arch_qemu_cpu=cortex-a72 arch_elf=AArch64 ;;
    armv7l)
      # zig's generic ARMv7-A with VFPv3 less its upper sixteen registers and
      # NEON: what Debian's armhf and the manylinux armv7l tag assume.
      # Emulated as a Raspberry Pi 2's Cortex-A7 (a 32-bit Pi 3 or 4 runs
      # the same instruction set).
      arch_debian=armhf arch_triplet=arm-linux-gnueabihf arch_zig=arm-linux-gnueabihf.2.17
      arch_zig_cpu=generic+v7a+vfp3d16-d32-neon arch_qemu=qemu-arm-static arch_qemu_cpu=cortex-a7 arch_elf=ARM ;;
    *)
      echo "error: unknown architecture '$1' (one of: ${all_arches[*]})" >&2
      return 2 ;;
  esac
}
