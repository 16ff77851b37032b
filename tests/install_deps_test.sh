#!/usr/bin/env bash
# scripts/install-deps.sh as a user who is not root, on a PATH of stand-ins:
# dpkg-query reports the packages named in $STUB_MISSING as missing, sudo
# runs its command, and apt-get logs its arguments (update fails once as
# when another apt holds the package lists, or for good with
# STUB_UPDATE_FAILS). As root the script runs as nobody.
#
#   install_deps_test.sh <source dir>
set -uo pipefail
src=$1
source "$src/tests/checks.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
mkdir "$tmp/bin" "$tmp/sudo" "$tmp/state"
chmod 777 "$tmp/state"
for tool in id env sleep; do ln -s "$(command -v "$tool")" "$tmp/bin/$tool"; done
cat >"$tmp/bin/dpkg-query" <<'EOF'
#!/bin/bash
package=${!#}
[[ " $STUB_MISSING " == *" $package "* ]] && printf 'deinstall ok config-files' || printf 'install ok installed'
EOF
cat >"$tmp/bin/apt-get" <<'EOF'
#!/bin/bash
echo "$*" >>"$STUB_STATE/apt.log"
if [[ " $* " == *" update "* ]]; then
  [[ -z ${STUB_UPDATE_FAILS:-} ]] || { echo "E: The repository is not signed." >&2; exit 100; }
  [[ -e $STUB_STATE/locked-once ]] && exit 0
  : >"$STUB_STATE/locked-once"
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)" >&2
  exit 100
fi
EOF
printf '#!/bin/bash\nexec "$@"\n' >"$tmp/sudo/sudo"
# A copy of the script, which nobody can read wherever the checkout lies.
cp "$src/scripts/install-deps.sh" "$tmp/install-deps.sh"
chmod 755 "$tmp/install-deps.sh"
chmod 755 "$tmp/bin/dpkg-query" "$tmp/bin/apt-get" "$tmp/sudo/sudo"

as_user=()
[[ $(id -u) -ne 0 ]] || as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# Runs the script with the given PATH and stand-in settings; sets status and out.
run() {
  local path=$1
  shift
  rm -f "$tmp/state"/*
  status=0
  out=$("${as_user[@]}" /usr/bin/env -i PATH="$path" STUB_STATE="$tmp/state" "$@" \
    /bin/bash "$tmp/install-deps.sh" 2>&1) || status=$?
}

run "$tmp/bin"
expect_eq "all present: status" 0 "$status"
expect_eq "all present: output" "" "$out"

run "$tmp/bin" STUB_MISSING="cmake python3"
expect_eq "no sudo: status" 1 "$status"
[[ $out == *"apt-get update && apt-get install -y --no-install-recommends cmake python3"* ]] ||
  fail "no sudo: the command for root is not named: $out"
[[ ! -e $tmp/state/apt.log ]] || fail "no sudo: apt-get ran"

lock=DPkg::Lock::Timeout=600
run "$tmp/bin:$tmp/sudo" STUB_MISSING="cmake python3"
expect_eq "sudo: status" 0 "$status"
expect_eq "sudo: apt-get runs" "-q -o $lock update
-q -o $lock update
-q -o $lock install -y --no-install-recommends cmake python3" "$(cat "$tmp/state/apt.log")"

run "$tmp/bin:$tmp/sudo" STUB_MISSING=cmake STUB_UPDATE_FAILS=1
expect_eq "update fails: status" 1 "$status"
[[ $out == *"E: The repository is not signed."* ]] || fail "update fails: apt's error is not shown: $out"
expect_eq "update fails: apt-get runs" "-q -o $lock update" "$(cat "$tmp/state/apt.log")"

((failures == 0))
