#!/usr/bin/env bash
# Builds the application (release; what is installed: the program and its icons, no tests or
# benchmarks) and installs it: as a Debian package by default, or with `--prefix DIR` into that
# prefix (for example ~/.local, without root). Either way the desktop's application list then shows
# Ruskel with its icon.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/lib.sh

prefix=""
if [ "${1:-}" = "--prefix" ]; then
  prefix="$(realpath -m "${2:?--prefix needs a folder}")"
fi

scripts/setup.sh
[ -f build/release/build.ninja ] || cmake --preset release >/dev/null
# The targets of the install rules, as scripts/run.sh builds them; the rest of the release tree
# (tests, benchmarks) stays for those who build it.
cmake --build --preset release -j "${RUSKEL_JOBS:-$(nproc)}" --target ruskel-companion ruskel-icons
if [ -n "$prefix" ]; then
  cmake --install build/release --prefix "$prefix"
  exit 0
fi
rm -rf build/release/package
cpack -G DEB --config build/release/CPackConfig.cmake -B build/release/package
as_root apt-get install -y "$(ls "$PWD"/build/release/package/*.deb)"
