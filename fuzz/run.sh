#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cc with libFuzzer and runs each for a while.
#
#   fuzz/run.sh [seconds-per-target]    (default 30)
#
# The first line of a target names the sources it links, relative to the
# repository root:  // sources: internal/common/url.cc
# and an optional second line names libraries:  // libs: -lexpat
# Seeds come from fuzz/corpus/<name>/ (<name> is the file name without
# _fuzz.cc); the growing corpus, binaries and crash files live in .fuzz/.
# Prints executions per second for each target and exits non-zero when a
# target fails to build or finds a crash.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
work=$root/.fuzz
mkdir -p "$work/bin"

failed=0
for target in "$root"/fuzz/*_fuzz.cc; do
  [[ -e "$target" ]] || continue
  name=$(basename "$target" _fuzz.cc)
  first=$(head -n 1 "$target")
  if [[ "$first" != "// sources:"* ]]; then
    echo "$name: first line must be '// sources: ...'"
    failed=1
    continue
  fi
  sources=()
  for s in ${first#// sources:}; do sources+=("$root/$s"); done
  libs=()
  second=$(sed -n 2p "$target")
  if [[ "$second" == "// libs:"* ]]; then
    for l in ${second#// libs:}; do libs+=("$l"); done
  fi

  bin=$work/bin/$name
  if ! clang++-14 -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
      -I"$root" "$target" "${sources[@]}" "${libs[@]}" -o "$bin"; then
    echo "$name: build failed"
    failed=1
    continue
  fi

  corpus=$work/corpus/$name
  artifacts=$work/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  [[ -d "$root/fuzz/corpus/$name" ]] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"

  log=$work/$name.log
  "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1
  status=$?
  units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  if [[ $status -ne 0 ]]; then
    echo "$name: FAILED (exit $status), see $log and $artifacts/"
    grep -m 1 -E 'ERROR|runtime error|Assertion|deadly signal' "$log" || true
    failed=1
  elif [[ -n "$units" && -n "$took" && "$took" -gt 0 ]]; then
    echo "$name: $((units / took)) exec/s ($units runs in ${took}s)"
  else
    echo "$name: ${units:-?} runs"
  fi
done
exit $failed
