#!/usr/bin/env bash
# Builds the program when needed and runs it with the given arguments:
#   scripts/run.sh [options] archive.zip files...
# Build messages go to stderr, so stdout is the program's own.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=packages.sh
. "$root/scripts/packages.sh"

ensure_packages cmake ninja-build g++ zlib1g-dev

build="$root/build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORZE_TESTS=OFF >&2
fi
cmake --build "$build" --target velmorze >&2

exec "$build/velmorze" "$@"
