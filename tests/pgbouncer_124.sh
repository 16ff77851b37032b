#!/usr/bin/env bash
# Prints the path of a PgBouncer 1.24.1 binary, building it first when the
# cache has none.
#
#   tests/pgbouncer_124.sh
#
# The tests run their poolers on the PgBouncer that Debian 12 ships (1.18)
# and on 1.24.1, the first release with protocol-level prepared statements on
# by default. 1.24.1 is built from Debian 13's source package, fetched with a
# private apt configuration (its own sources list, lists and cache in a
# temporary directory) so the machine's apt state is left alone; apt checks
# the release against the machine's Debian archive keyring, which holds
# Debian 13's keys. The build lands in
# ${XDG_CACHE_HOME:-$HOME/.cache}/drumo/pgbouncer-1.24.1, outside any build
# directory, so every clone on the machine reuses it; a lock keeps two test
# runs from building it at once. Any failure ends the script with a message
# and a non-zero status: the tests behind 1.24.1 then fail, they are not
# skipped.
set -euo pipefail

version=1.24.1
cache=${XDG_CACHE_HOME:-$HOME/.cache}/drumo
prefix=$cache/pgbouncer-$version
binary=$prefix/bin/pgbouncer

fail() {
  echo "pgbouncer $version: $*" >&2
  exit 1
}

built() {
  [[ -x $binary ]] && "$binary" --version 2>/dev/null | grep -q "PgBouncer $version"
}

if built; then
  echo "$binary"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/pgbouncer-$version.lock"
flock 9
# Another run may have built it while this one waited.
if built; then
  echo "$binary"
  exit 0
fi

for tool in apt-get dpkg-source make cc pkg-config; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh --tests installs it)"
done
for lib in libevent openssl libcares; do
  pkg-config --exists "$lib" || fail "pkg-config finds no $lib (scripts/install-deps.sh --tests installs it)"
done

work=$(mktemp -d /tmp/drumo-pgbouncer.XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/trixie_sources.sh
source "$(dirname "$0")/trixie_sources.sh"
trixie_sources "$work"
# Debian's revision of the release (1.24.1-2, …): the last one listed.
debian=$(apt-cache showsrc pgbouncer 2>/dev/null | sed -n "s/^Version: \($version-[^ ]*\)\$/\1/p" | tail -1)
[[ -n $debian ]] || fail "Debian 13's sources list no pgbouncer $version"
trixie_source "$work" pgbouncer "$debian"

# The server's own documentation (pandoc) is not needed.
(
  cd "$work/src/tree"
  ./configure --prefix="$prefix" --with-cares --without-pam --without-systemd --without-ldap
  make -j "$(nproc)" pgbouncer
) >"$work/build.log" 2>&1 || {
  tail -50 "$work/build.log" >&2
  fail "the build failed"
}
mkdir -p "$prefix/bin"
install -m 755 "$work/src/tree/pgbouncer" "$binary.new"
mv "$binary.new" "$binary"
built || fail "the built binary does not report version $version"
echo "$binary"
