#!/usr/bin/env bash
# Installs what is missing (the build and test sets of install-deps.sh),
# builds drumo twice (plain and with AddressSanitizer +
# UndefinedBehaviorSanitizer, warnings as errors), runs the whole test suite
# in both builds, then fuzzes every parser briefly. The tests run on
# PostgreSQL 15, Debian 12's; the plain build runs those that talk to the
# server on 17 as well, which the first run on a machine builds from Debian
# 13's source (tests/postgresql_17.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --tests

jobs=$(nproc)
for variant in build:OFF build-asan:ON; do
  dir=${variant%%:*}
  sanitize=${variant##*:}
  echo "== $dir (sanitizers $sanitize)"
  cmake -S . -B "$dir" -G Ninja -DDRUMO_SANITIZE="$sanitize" -DDRUMO_WERROR=ON >/dev/null
  ninja -C "$dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done

echo "== fuzzing"
fuzz/run.sh "${DRUMO_FUZZ_SECONDS:-30}"
