#include "internal/database/pq/conninfo.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <optional>

namespace drumo::database {

namespace {

constexpr std::pair<const char*, const char*> kKeepalives[] = {
    {"keepalives", "1"},         {"keepalives_idle", "15"},      {"keepalives_interval", "5"},
    {"keepalives_count", "6"},   {"tcp_user_timeout", "45000"},
};

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0';
}

// True when every host of a comma-separated list names a socket directory.
bool allSocketDirectories(std::string_view hosts) {
  for (;;) {
    size_t comma = hosts.find(',');
    if (hosts.substr(0, comma).substr(0, 1) != "/") return false;
    if (comma == std::string_view::npos) return true;
    hosts.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<Keywords> ConnectKeywords(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
  if (options == nullptr) {
    std::string message = err != nullptr ? OneLine(err) : "out of memory";
    PQfreemem(err);
    return Error{message};
  }
  std::optional<std::string> sslmode, host, hostaddr;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || o->val[0] == '\0') continue;
    std::string_view keyword = o->keyword;
    if (keyword == "sslmode") sslmode = o->val;
    if (keyword == "host") host = o->val;
    if (keyword == "hostaddr") hostaddr = o->val;
  }
  PQconninfoFree(options);
  if (!host && envSet("PGHOST")) host = std::getenv("PGHOST");
  if (!hostaddr && envSet("PGHOSTADDR")) hostaddr = std::getenv("PGHOSTADDR");

  Keywords keywords;
  if (!host && !hostaddr) keywords.emplace_back("host", "localhost");
  if (!sslmode && !envSet("PGSSLMODE")) {
    bool socket = host && !hostaddr && allSocketDirectories(*host);
    keywords.emplace_back("sslmode", socket ? "disable" : "require");
  }
  // A server that stops answering over TCP (its host gone, the network
  // cut) is noticed within 45 seconds instead of the kernel's hours: an idle
  // wait for a result through keepalive probes (15 s of silence, then 6
  // probes 5 s apart), data left unacknowledged through the user timeout.
  // (The probe of a silent wait, see conn.h, usually notices it sooner.)
  // They come before the user's string, which may set them otherwise.
  for (const auto& [key, value] : kKeepalives) keywords.emplace_back(key, value);
  keywords.emplace_back("dbname", conninfo);
  keywords.emplace_back("client_encoding", "UTF8");
  return keywords;
}

std::string OneLine(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line;
  line.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      line += text[i];
      continue;
    }
    line += ' ';
    if (i + 1 < text.size() && text[i + 1] == '\t') ++i;
  }
  return line;
}

}  // namespace drumo::database
