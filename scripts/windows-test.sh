#!/usr/bin/env bash
# The Windows build under wine: the unit tests cross-built for i686 and
# x86_64, then the 32-bit velmorze.exe against the Linux program (same member
# bytes, same screen, same messages; the overwrite question and Ctrl+C through
# a tmux terminal). Installs what it needs. Exits non-zero when anything fails.
#
# Usage: scripts/windows-test.sh [LINUX_PROGRAM]   (default: build/velmorze, built when missing)
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/windows.sh"
root="$windows_root"
jobs="$(nproc)"

windows_ensure_packages cmake ninja-build g++ libgtest-dev googletest zlib1g-dev libssl-dev python3 tmux \
  unzip 7zip libarchive-tools g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev \
  wine64 wine32:i386

linux_program="${1:-$root/build/velmorze}"
if [ ! -x "$linux_program" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$root/build" --target velmorze
  linux_program="$root/build/velmorze"
fi

trap wine_down EXIT
wine_up

for arch in $windows_arches; do
  windows_build "$arch" ON
done
keeper="$(windows_build_dir i686)/desktop_keeper.exe"
i686-w64-mingw32-gcc-posix -O2 -Wall -Wextra -static -o "$keeper" "$root/tests/windows/desktop_keeper.c"

status=0
for arch in $windows_arches; do
  echo "== unit tests, $arch, under wine"
  # Under load wine now and then fails to start a process at all ("Application
  # could not be started"); a test that really fails fails every time.
  ctest --test-dir "$(windows_build_dir "$arch")" --output-on-failure --timeout 600 -j"$jobs" \
    --repeat until-pass:3 </dev/null || status=1
done

echo "== 32-bit velmorze.exe under wine against $linux_program"
VELMORZE_WINE_KEEPER="$keeper" timeout 1800 python3 "$root/tests/windows/test_wine.py" \
  "$(windows_build_dir i686)/velmorze.exe" "$linux_program" </dev/null || status=1
echo "== -z with the 32-bit velmorze.exe under wine against $linux_program"
timeout 900 python3 "$root/tests/windows/test_wine_recompress.py" \
  "$(windows_build_dir i686)/velmorze.exe" "$linux_program" </dev/null || status=1

if [ "$status" -ne 0 ]; then
  echo "Some Windows tests FAILED." >&2
fi
exit "$status"
