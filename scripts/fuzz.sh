#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each of them,
# side by side, for a bounded time: first over its committed seeds and crash
# inputs (tests/fuzz/seeds/, tests/fuzz/crashes/), then on inputs of its own.
# Exits non-zero when a target crashes, hangs or breaks a property; the input
# is then in build-fuzz/artifacts/<target>/ and the run's log is shown.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target...]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=packages.sh
. "$root/scripts/packages.sh"

ensure_packages cmake ninja-build clang libclang-rt-14-dev libgtest-dev zlib1g-dev

seconds="${1:-60}"
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(zip_reader encoder)
fi

build="$root/build-fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DVELMORZE_TESTS=OFF -DVELMORZE_FUZZ=ON >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

# What one input may take before it counts as a hang, and the longest
# input: an archive reads in milliseconds; a file of 4 KiB compresses, with
# and without -o, in well under ten seconds in this build.
declare -A timeout=([zip_reader]=10 [encoder]=60)
declare -A max_len=([zip_reader]=65536 [encoder]=4096)

run_target() {
  local target="$1"
  local corpus="$build/corpus/$target" artifacts="$build/artifacts/$target/"
  # A fresh corpus each time: libFuzzer replays a corpus whole before the
  # clock counts, and the encoder's would soon take minutes.
  rm -rf "$corpus"
  mkdir -p "$corpus" "$artifacts"
  # The first folder takes the inputs found; the committed ones are only read.
  local inputs=("$corpus" "$root/tests/fuzz/seeds/$target")
  if [ -d "$root/tests/fuzz/crashes/$target" ]; then
    inputs+=("$root/tests/fuzz/crashes/$target")
  fi
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" "$build/tests/fuzz/fuzz_$target" \
    -max_total_time="$seconds" -timeout="${timeout[$target]}" -max_len="${max_len[$target]}" \
    -artifact_prefix="$artifacts" -print_final_stats=1 "${inputs[@]}"
}

declare -A pids
for target in "${targets[@]}"; do
  run_target "$target" >"$build/fuzz_$target.log" 2>&1 &
  pids[$target]=$!
done
status=0
for target in "${targets[@]}"; do
  if wait "${pids[$target]}"; then
    echo "fuzz_$target: $(grep -m1 '^stat::number_of_executed_units' "$build/fuzz_$target.log" | cut -d: -f4 | tr -d ' ') inputs in ${seconds} s, no fault"
  else
    echo "fuzz_$target FAILED; the end of its log ($build/fuzz_$target.log):" >&2
    tail -n 60 "$build/fuzz_$target.log" >&2
    status=1
  fi
done
exit "$status"
