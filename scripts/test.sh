#!/usr/bin/env bash
# Builds and runs every test, in a normal build (build/) and in an
# AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/).
# Exits non-zero when anything fails.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=packages.sh
. "$root/scripts/packages.sh"

ensure_packages cmake ninja-build g++ libgtest-dev zlib1g-dev libssl-dev python3 unzip 7zip libarchive-tools

jobs="$(nproc)"

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORZE_TESTS=ON
cmake --build "$root/build"
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORZE_TESTS=ON \
  -DVELMORZE_SANITIZE=ON
cmake --build "$root/build-asan"

status=0
ctest --test-dir "$root/build" --output-on-failure -j"$jobs" || status=1
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
  ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs" || status=1

# The Windows build under wine, against the program built above.
bash "$root/scripts/windows-test.sh" "$root/build/velmorze" || status=1

if [ "$status" -ne 0 ]; then
  echo "Some tests FAILED." >&2
fi
exit "$status"
