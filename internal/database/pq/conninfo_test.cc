#include "internal/database/pq/conninfo.h"

#include <libpq-fe.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace drumo::database {
namespace {

// What libpq makes of the keyword list: the value each keyword ends up with,
// the user's string expanded in place of dbname as a connection does.
std::map<std::string, std::string> effective(const Keywords& keywords) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : keywords) {
    if (key != "dbname") {
      out[key] = value;
      continue;
    }
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(value.c_str(), &err);
    EXPECT_NE(options, nullptr) << (err != nullptr ? err : "");
    PQfreemem(err);
    if (options == nullptr) continue;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      if (o->val != nullptr && o->val[0] != '\0') out[o->keyword] = o->val;
    }
    PQconninfoFree(options);
  }
  return out;
}

// A silent server is noticed within a minute unless the user's string says
// otherwise, in either form; the user's keywords win one by one.
TEST(ConnectKeywordsTest, KeepalivesUnlessTheStringSetsThem) {
  const std::map<std::string, std::string> ours = {{"keepalives", "1"},
                                                   {"keepalives_idle", "15"},
                                                   {"keepalives_interval", "5"},
                                                   {"keepalives_count", "6"},
                                                   {"tcp_user_timeout", "45000"}};
  const struct {
    const char* conninfo;
    std::map<std::string, std::string> want;  // the keepalive keywords only
  } cases[] = {
      {"host=db.example dbname=drumo", ours},
      {"postgres://db.example/drumo", ours},
      {"host=db.example keepalives=0", {{"keepalives", "0"}, {"keepalives_idle", "15"}, {"keepalives_interval", "5"},
                                        {"keepalives_count", "6"}, {"tcp_user_timeout", "45000"}}},
      {"postgres://db.example/drumo?keepalives_idle=300&tcp_user_timeout=0",
       {{"keepalives", "1"}, {"keepalives_idle", "300"}, {"keepalives_interval", "5"}, {"keepalives_count", "6"},
        {"tcp_user_timeout", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    Result<Keywords> keywords = ConnectKeywords(c.conninfo);
    ASSERT_TRUE(keywords) << keywords.error().message;
    std::map<std::string, std::string> got = effective(*keywords);
    std::map<std::string, std::string> keepalives;
    for (const auto& [key, value] : got) {
      if (key.starts_with("keepalives") || key == "tcp_user_timeout") keepalives[key] = value;
    }
    EXPECT_EQ(keepalives, c.want);
  }
}

}  // namespace
}  // namespace drumo::database
