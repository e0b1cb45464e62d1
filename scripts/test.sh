#!/usr/bin/env bash
# Builds and runs every test, in a normal build (build/) and in an
# AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/); the unit
# tests also in a ThreadSanitizer build (build-tsan/) and in a build by clang
# (build-clang/); the fuzz targets for a minute each (build-fuzz/,
# scripts/fuzz.sh).
# Exits non-zero when anything fails.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=packages.sh
. "$root/scripts/packages.sh"

ensure_packages cmake ninja-build g++ clang libgtest-dev zlib1g-dev libssl-dev python3 zip unzip 7zip libarchive-tools strace

jobs="$(nproc)"

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORZE_TESTS=ON
cmake --build "$root/build"
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORZE_TESTS=ON \
  -DVELMORZE_SANITIZE=ON
cmake --build "$root/build-asan"
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORZE_TESTS=ON \
  -DVELMORZE_TSAN=ON
cmake --build "$root/build-tsan"
cmake -S "$root" -B "$root/build-clang" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORZE_TESTS=ON \
  -DCMAKE_CXX_COMPILER=clang++
cmake --build "$root/build-clang"

status=0
ctest --test-dir "$root/build" --output-on-failure -j"$jobs" || status=1
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
  ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs" || status=1
# The second threads are the console control and the break handling; the
# end-to-end runs and the single-threaded member tables, each minutes long
# under this sanitizer, are left to the builds above.
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}" \
  ctest --test-dir "$root/build-tsan" --output-on-failure -j"$jobs" -E '^(e2e\.|MemberTable\.)' || status=1
# The other compiler must write the same members (the member tables say so);
# the end-to-end runs stay with the first build.
ctest --test-dir "$root/build-clang" --output-on-failure -j"$jobs" -E '^(e2e\.|includes$)' || status=1

# Any archive bytes for -z and any file under a few option sets, a minute
# each side by side; docs/fuzzing.md says how to run them longer.
bash "$root/scripts/fuzz.sh" 60 || status=1

# The Windows build under wine, against the program built above.
bash "$root/scripts/windows-test.sh" "$root/build/velmorze" || status=1

if [ "$status" -ne 0 ]; then
  echo "Some tests FAILED." >&2
fi
exit "$status"
