#!/usr/bin/env bash
# Installs the Debian packages that are missing. Does nothing when all are
# present.
#
#   scripts/install-deps.sh          what building, packaging and running
#                                    drumo with its local database need (the
#                                    quickstart installs only these)
#   scripts/install-deps.sh --tests  those, plus what the tests, benchmarks,
#                                    fuzzing and the packaging tests need
set -euo pipefail

# Building (dpkg-dev, through build-essential, and file serve cpack's Debian
# generator), running drumo, the local database and the quickstart's demo
# servers (python3).
packages=(
  build-essential cmake ninja-build pkg-config file
  libpq-dev libcurl4-openssl-dev libexpat1-dev
  postgresql-15 postgresql-client-15 util-linux python3
)
# GoogleTest and the test servers (gzip, TLS, HTTP/2, PgBouncer, and what
# building PgBouncer 1.24 from Debian 13's source needs: tests/pgbouncer_124.sh),
# Google Benchmark and GNU time for bench/perf.sh, git for the files of a clone
# (the quickstart test) and the baseline builds of bench/perf.sh, clang's
# libFuzzer, groff for the man page check and lintian for the package check.
test_packages=(
  libgtest-dev libgmock-dev googletest zlib1g-dev libssl-dev libnghttp2-dev openssl procps pgbouncer
  libevent-dev libc-ares-dev debian-archive-keyring
  libbenchmark-dev time git
  clang-14 libclang-rt-14-dev
  groff-base lintian
)

case ${1:-} in
  "") ;;
  --tests) packages+=("${test_packages[@]}") ;;
  *)
    echo "usage: $0 [--tests]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
