#!/usr/bin/env bash
# The recompression benchmark in one command: installs the tools, builds the
# program in release mode and recompresses each corpus's zip -9 archive with
# velmorze -z, velmorze -z -o and advzip -z -4.
#   bench/run-recompress.sh [corpus names or folders...] [--threads N] [--out FILE]
#   bench/run-recompress.sh --debian [--threads N] [--out FILE]   (the JARs and wheels of the
#   Debian packages, also against ECT -9 from PATH or ../shared/anchors/bin)
# The tables go to bench/results/recompress.md (archives.md with --debian).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=../scripts/packages.sh
. "$root/scripts/packages.sh"

ensure_packages cmake ninja-build g++ zlib1g-dev python3 time zip unzip advancecomp

exec /usr/bin/python3 "$root/bench/recompress.py" "$@"
