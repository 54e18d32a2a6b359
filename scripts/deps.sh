#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# As root it installs what is missing; otherwise it prints the apt-get line to
# run and exits non-zero. Does nothing when everything is present.
set -euo pipefail

PACKAGES=(
    cmake ninja-build g++ clang libclang-rt-14-dev binutils pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev libpng-dev
    libtiff-tools libtiff-dev imagemagick python3 python3-pil libimage-exiftool-perl
    netpbm linux-perf
)

missing=()
for package in "${PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    if [[ "$status" != "install ok installed" ]]; then
        missing+=("$package")
    fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

echo "deps: missing packages: ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
    echo "deps: run as root, or install them with:" >&2
    echo "sudo apt-get update && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y ${missing[*]}" >&2
    exit 1
fi

apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
echo "deps: installed ${missing[*]}"
