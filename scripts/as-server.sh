# Sourced by pg.sh and the tests' cluster fixture: as_server runs a server
# program as the "postgres" system user when run as root (PostgreSQL refuses
# to run as root), and as the caller otherwise.
as_server() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}
