# Sourced by windows-build.sh and windows-test.sh: the cross build for
# Windows (i686 and x86_64, mingw-w64) and a headless wine to run it in.

windows_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
windows_arches="i686 x86_64"

# shellcheck source=packages.sh
. "$windows_root/scripts/packages.sh"

# Wine was tried with its recommendations, so they come along.
windows_ensure_packages() { ensure_packages --with-recommends "$@"; }

windows_ensure_compilers() {
  windows_ensure_packages cmake ninja-build g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
}

windows_build_dir() { echo "$windows_root/build-windows-$1"; }

# GoogleTest from Debian's sources, built once per target into the build directory.
windows_googletest() {
  local arch=$1 build
  build="$(windows_build_dir "$arch")/googletest"
  [ -f "$build/install/lib/cmake/GTest/GTestConfig.cmake" ] && return 0
  cmake -S /usr/src/googletest -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$windows_root/cmake/toolchain-$arch-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release -Dgtest_force_shared_crt=ON -DCMAKE_INSTALL_PREFIX="$build/install" >/dev/null
  cmake --build "$build" --target install >/dev/null
}

# windows_build ARCH TESTS: configures and builds build-windows-ARCH;
# TESTS=ON also builds the unit tests (their discovery runs them through wine).
windows_build() {
  local arch=$1 tests=$2 build prefixes=""
  build="$(windows_build_dir "$arch")"
  if [ "$tests" = ON ]; then
    windows_googletest "$arch"
    prefixes="$build/googletest/install"
  fi
  cmake -S "$windows_root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$windows_root/cmake/toolchain-$arch-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORZE_TESTS="$tests" -DVELMORZE_CROSS_PREFIXES="$prefixes" >/dev/null
  cmake --build "$build"
}

# A private wine prefix with a persistent server whose helpers hold none of
# the caller's pipes (otherwise every wine call lingers for seconds, and a
# test runner waiting on its pipes hangs). Undo with wine_down.
wine_up() {
  wine_home="$(mktemp -d "${TMPDIR:-/tmp}/velmorze-wine-XXXXXX")"
  export WINEPREFIX="$wine_home/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    LC_ALL=C.UTF-8 LANG=C.UTF-8
  unset DISPLAY
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1
  timeout 300 wine wineboot --init </dev/null >/dev/null 2>&1
}

wine_down() {
  if [ -n "${wine_home:-}" ]; then
    wineserver -k </dev/null >/dev/null 2>&1 || true
    # The server may still be writing the prefix as it goes.
    wineserver -w </dev/null >/dev/null 2>&1 || true
    rm -rf "$wine_home"
    wine_home=""
  fi
}
