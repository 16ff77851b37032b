# Checks shared by the shell tests: each failure is reported and counted in
# $failures, so one run reports every check that fails.
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

expect_eq() {
  local what=$1 want=$2 got=$3
  [[ $got == "$want" ]] || fail "$what: want [$want], got [$got]"
}
