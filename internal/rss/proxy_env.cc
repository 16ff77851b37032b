/*
 * Reads a proxy setting from the environment and turns a NO_PROXY value into libcurl's exclusion
 * list; the two functions share no state.
 */
#include "internal/rss/proxy_env.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace drumo::rss {

std::string ProxyFromEnvironment(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

std::string NoProxyList(const std::string& env) {
  size_t start = 0;
  while (start <= env.size()) {
    // After the last comma find returns npos, which min turns into the end of the text, so the
    // final entry is examined too.
    size_t end = std::min(env.find(',', start), env.size());
    std::string_view entry(env.data() + start, end - start);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry == "*") return "*";
    start = end + 1;
  }
  std::string list = "localhost,127.0.0.0/8,::1";
  if (!env.empty()) list += "," + env;
  return list;
}

}  // namespace drumo::rss
