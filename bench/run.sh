#!/usr/bin/env bash
# The peer benchmark in one command: installs the tools, builds the program in
# release mode and compares it with the other Deflate tools.
#   bench/run.sh [corpus names or folders...] [--jobs N] [--compare old.csv] [--out DIR]
# Without corpora it runs canterbury and calgary from ../shared/corpus/.
# Results (Markdown per corpus, summary.md, peers.csv, peers.png) go to bench/results/.
# ECT and the zopfli fork come from PATH or ../shared/anchors/bin (VELMORZE_ANCHORS=DIR
# names another anchors folder); without them their columns are left out.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=../scripts/packages.sh
. "$root/scripts/packages.sh"

ensure_packages cmake ninja-build g++ python3 python3-matplotlib time unzip \
  gzip zip zopfli advancecomp 7zip libdeflate-tools

exec /usr/bin/python3 "$root/bench/peers.py" "$@"
