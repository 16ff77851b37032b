#!/usr/bin/env bash
# Installs the Debian packages that are missing, as root or through sudo;
# without either it names the apt-get line to run as root. Does nothing
# when all are present.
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
# building PgBouncer 1.24 and PostgreSQL 17 from Debian 13's sources needs:
# tests/pgbouncer_124.sh, tests/postgresql_17.sh), Google Benchmark, GNU time
# and newsboat (the peer that a first pass is timed beside) for bench/perf.sh,
# git for the files of a clone (the quickstart test) and the baseline builds
# of bench/perf.sh, clang's libFuzzer, groff for the man page check, lintian
# and devscripts' hardening-check for the package checks, systemd's
# systemd-analyze for the units' checks, iproute2 for the test that cuts
# loopback in a network namespace of its own.
test_packages=(
  libgtest-dev libgmock-dev googletest zlib1g-dev libssl-dev libnghttp2-dev openssl procps pgbouncer
  libevent-dev libc-ares-dev debian-archive-keyring bison flex perl
  libbenchmark-dev time newsboat git
  clang-14 libclang-rt-14-dev
  groff-base lintian devscripts systemd iproute2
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

# As root, or through sudo; without either, say what root has to run.
root=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "$0: missing packages: ${missing[*]}" >&2
    echo "There is no sudo here: as root, run" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  root=(sudo)
fi

# apt waits this long for another apt or dpkg, such as the unattended
# upgrades of a machine's first boot, to finish.
lock_timeout=600
apt=("${root[@]}" env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get -q -o "DPkg::Lock::Timeout=$lock_timeout")

# The option makes apt-get wait for dpkg's lock, not for the lock of the
# package lists that update takes: while another apt holds that one, update
# is tried again.
waited=0
until errors=$({ "${apt[@]}" update 2>&1 1>&3 3>&-; } 3>&1); do
  if [[ $errors != *"Could not get lock"* ]] || ((waited >= lock_timeout)); then
    echo "$errors" >&2
    exit 1
  fi
  echo "Waiting for another apt to release the package lists..." >&2
  sleep 5
  waited=$((waited + 5))
done
[[ -z $errors ]] || echo "$errors" >&2
"${apt[@]}" install -y --no-install-recommends "${missing[@]}"
