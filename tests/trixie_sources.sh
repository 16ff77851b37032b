# Sourced by the scripts that build a server from Debian 13's source packages
# (tests/pgbouncer_124.sh, tests/postgresql_17.sh): trixie_sources <work>
# makes an apt configuration of its own under <work>/apt (its sources list,
# lists and cache), so that the machine's apt state is left alone, exports
# APT_CONFIG for it and reads Debian 13's source lists. apt checks the
# release against the machine's Debian archive keyring, which holds Debian
# 13's keys. trixie_source <work> <package> <version> then fetches that
# source package and unpacks it into <work>/src/tree. The caller's fail
# reports a failure.
trixie_sources() {
  local work=$1
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [[ -r $keyring ]] || fail "no Debian archive keyring at $keyring (package debian-archive-keyring)"
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/sources.list.d" \
    "$work/apt/preferences.d" "$work/src"
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian trixie main" >"$work/apt/sources.list"
  cat >"$work/apt/apt.conf" <<CONF
Dir::Etc::SourceList "$work/apt/sources.list";
Dir::Etc::SourceParts "$work/apt/sources.list.d";
Dir::Etc::Preferences "$work/apt/preferences";
Dir::Etc::PreferencesParts "$work/apt/preferences.d";
Dir::State::Lists "$work/apt/lists";
Dir::State::status "/dev/null";
Dir::Cache "$work/apt/cache";
Debug::NoLocking "true";
APT::Sandbox::User "root";
Acquire::Retries "3";
CONF
  export APT_CONFIG=$work/apt/apt.conf
  apt-get -q update >"$work/update.log" 2>&1 || {
    cat "$work/update.log" >&2
    fail "apt-get update of Debian 13's sources failed"
  }
}

trixie_source() {
  local work=$1 package=$2 version=$3
  (cd "$work/src" && apt-get -q source --download-only "$package=$version") >"$work/source.log" 2>&1 || {
    cat "$work/source.log" >&2
    fail "apt-get source failed"
  }
  # dpkg-source checks the files against the .dsc's checksums, which apt
  # checked against the signed release.
  (cd "$work/src" && dpkg-source -x "${package}_${version#*:}.dsc" tree) >"$work/unpack.log" 2>&1 || {
    cat "$work/unpack.log" >&2
    fail "unpacking the source failed"
  }
}
