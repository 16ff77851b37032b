// The floor under every drumo command: start a process, open one
// connection to the database, close it.
//
//   drumo_connect_only <conninfo>
#include <libpq-fe.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: drumo_connect_only <conninfo>\n");
    return 2;
  }
  PGconn* c = PQconnectdb(argv[1]);
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (!ok) std::fprintf(stderr, "%s", PQerrorMessage(c));
  PQfinish(c);
  return ok ? 0 : 1;
}
