#!/usr/bin/env bash
# Builds velmorze.exe for Windows with the mingw-w64 cross compilers:
#   build-windows-i686/velmorze.exe     32-bit, large-address-aware
#   build-windows-x86_64/velmorze.exe   64-bit
# Both are self-contained (no DLLs beyond the system's). Installs the
# compilers when missing.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/windows.sh"

windows_ensure_compilers
for arch in $windows_arches; do
  windows_build "$arch" OFF
done
for arch in $windows_arches; do
  echo "$(windows_build_dir "$arch")/velmorze.exe"
done
