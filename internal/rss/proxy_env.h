// The proxy settings HTTP requests take from the environment.
#pragma once

#include <string>

namespace drumo::rss {

/// The first non-empty value of the two environment variables named (the
/// upper-case form first), or empty.
std::string ProxyFromEnvironment(const char* upper, const char* lower);

/// libcurl's exclusion list for the NO_PROXY value env: localhost and the
/// loopback addresses are always excluded. libcurl honours "*" only as the
/// whole list, so an entry "*" anywhere becomes exactly that.
std::string NoProxyList(const std::string& env);

}  // namespace drumo::rss
