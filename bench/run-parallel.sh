#!/usr/bin/env bash
# The parallel benchmark in one command: installs what it needs, builds the
# program in release mode and times its default thread count against -t1.
#   bench/run-parallel.sh [headers canterbury calgary small] [--program PATH] [--out FILE]
# The table goes to bench/results/parallel.md.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=../scripts/packages.sh
. "$root/scripts/packages.sh"

ensure_packages cmake ninja-build g++ python3 time coreutils

exec /usr/bin/python3 "$root/bench/parallel.py" "$@"
