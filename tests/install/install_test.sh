#!/usr/bin/env bash
# Usage: install_test.sh BUILD_DIR SCRATCH_DIR CONSUMER_DIR C_COMPILER CMAKE [FLAGS [LIBS]]
# Exits 77 (skipped) when pkg-config is missing, or 1 when TIFFILTER_REQUIRE_PEERS
# is set (scripts/test.sh installs every tool first).
set -euo pipefail
build=$1 scratch=$2 consumer=$3 cc=$4 cmake=$5 flags=${6:-} libs=${7:-}

rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"

"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log"
echo "installed into $prefix"

# The default filter lookup finds the filter beside the kernel.
kernel=$(find "$prefix" -name 'libimgkernel.so' | head -1)
[[ -n $kernel ]] || { echo "libimgkernel.so was not installed"; exit 1; }
[[ -e $(dirname "$kernel")/libtiffilter.so ]] || { echo "libtiffilter.so is not beside the kernel"; exit 1; }
[[ -x $prefix/bin/tiffkit ]] || { echo "tiffkit was not installed"; exit 1; }
for header in filter.h kernel.h fax.h; do
    [[ -f $prefix/include/tiffilter/$header ]] || { echo "$header was not installed"; exit 1; }
done
libdir=$(dirname "$kernel")

if ! command -v pkg-config >/dev/null; then
    echo "pkg-config is not installed"
    [[ -n ${TIFFILTER_REQUIRE_PEERS:-} && ${TIFFILTER_REQUIRE_PEERS} != 0 ]] && exit 1
    exit 77
fi

# 1. pkg-config: the .pc file must point into the prefix it was installed to.
pcdir=$(dirname "$(find "$prefix" -name tiffilter.pc | head -1)")
pc_flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs tiffilter)
echo "pkg-config: $pc_flags"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic $flags "$consumer/host.c" -o "$scratch/host_pc" \
    $pc_flags $libs
LD_LIBRARY_PATH="$libdir" "$scratch/host_pc"

# 2. CMake package.
"$cmake" -S "$consumer" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DCMAKE_C_STANDARD_LIBRARIES="$libs" \
    >"$scratch/cmake-configure.log" || { cat "$scratch/cmake-configure.log"; exit 1; }
"$cmake" --build "$scratch/cmake-build" >"$scratch/cmake-build.log" ||
    { cat "$scratch/cmake-build.log"; exit 1; }
"$scratch/cmake-build/host"
echo "both hosts ran"
