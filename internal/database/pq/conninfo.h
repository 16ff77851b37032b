// What drumo hands libpq to connect: the user's connection string plus the
// keywords it leaves out, and the one-line form of libpq's error texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/result.h"

namespace drumo::database {

using Keywords = std::vector<std::pair<std::string, std::string>>;

/// The keyword list for PQconnectStartParams with expand_dbname: the user's
/// string (in place of dbname, so libpq expands it) plus what it leaves out.
/// Without an SSL mode in the string or the environment, TCP requires TLS and
/// socket directories use none; without a host anywhere the server is looked
/// for on localhost. Over TCP a silent server is noticed within 45 seconds
/// (keepalives and tcp_user_timeout, which the string may set otherwise).
/// Whatever the string says, text is UTF-8. A malformed string fails with
/// libpq's parse error.
Result<Keywords> ConnectKeywords(const std::string& conninfo);

/// libpq's message text on one line: each line break, with the tab that
/// indents a continuation line, becomes a single space; trailing breaks go.
std::string OneLine(std::string_view text);

}  // namespace drumo::database
