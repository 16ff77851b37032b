#!/usr/bin/env bash
# Prints the directory of a PostgreSQL 17 installation (bin/, lib/, share/),
# building it first when the cache has none.
#
#   tests/postgresql_17.sh
#
# The tests run on the server Debian 12 ships (15) and on 17, Debian 13's.
# 17 is built from Debian 13's source package (its newest 17.x, with Debian's
# patches), fetched with a private apt configuration (its own sources list,
# lists and cache in a temporary directory) so the machine's apt state is left
# alone; apt checks the release against the machine's Debian archive keyring,
# which holds Debian 13's keys. The build lands in
# ${XDG_CACHE_HOME:-$HOME/.cache}/drumo/postgresql-17, outside any build
# directory, so every clone on the machine reuses it (whichever 17.x it
# holds: a cached build needs no network); a lock keeps two test runs from
# building it at once. Any failure ends the script with a message and a
# non-zero status: the tests on 17 then fail, they are not skipped.
#
# The configuration is the least the tests need: TLS (OpenSSL) and zlib,
# without ICU (the clusters use the C.UTF-8 locale) and readline (nobody
# types into psql). The programs find their libraries relative to
# themselves ($ORIGIN), so the installation runs from a copy anywhere: the
# test clusters copy it where the server's user can reach it.
set -euo pipefail

major=17
cache=${XDG_CACHE_HOME:-$HOME/.cache}/drumo
prefix=$cache/postgresql-$major

fail() {
  echo "postgresql $major: $*" >&2
  exit 1
}

built() {
  [[ -x $prefix/bin/postgres ]] && "$prefix/bin/postgres" --version 2>/dev/null | grep -q "(PostgreSQL) $major\."
}

if built; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/postgresql-$major.lock"
flock 9
# Another run may have built it while this one waited.
if built; then
  echo "$prefix"
  exit 0
fi

for tool in apt-get dpkg-source make cc perl bison flex pkg-config; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh --tests installs it)"
done
for lib in openssl zlib; do
  pkg-config --exists "$lib" || fail "pkg-config finds no $lib (scripts/install-deps.sh --tests installs it)"
done

work=$(mktemp -d /tmp/drumo-postgresql.XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/trixie_sources.sh
source "$(dirname "$0")/trixie_sources.sh"
trixie_sources "$work"
# Debian 13 replaces the source with each point release (17.12-0+deb13u1,
# …), so the newest listed is taken, not a pinned one.
debian=$(apt-cache showsrc "postgresql-$major" 2>/dev/null | sed -n "s/^Version: \($major\.[^ ]*\)\$/\1/p" |
  sort -V | tail -1)
[[ -n $debian ]] || fail "Debian 13's sources list no postgresql-$major"
trixie_source "$work" "postgresql-$major" "$debian"

# The prefix names "postgresql", so the server's modules land in lib/ beside
# libpq, where $ORIGIN/../lib finds both from bin/ and lib/. It is installed
# into a staging directory and moved into the cache whole, so an interrupted
# build leaves no half installation behind.
(
  cd "$work/src/tree"
  ./configure --prefix="$prefix" --with-openssl --without-icu --without-readline
  make -j "$(nproc)" rpathdir='$$ORIGIN/../lib'
  make install rpathdir='$$ORIGIN/../lib' DESTDIR="$work/stage"
) >"$work/build.log" 2>&1 || {
  tail -50 "$work/build.log" >&2
  fail "the build failed"
}
rm -rf "$prefix.new"
cp -a "$work/stage$prefix" "$prefix.new"
rm -rf "$prefix"
mv "$prefix.new" "$prefix"
built || fail "the built server does not report version $major"
echo "$prefix"
