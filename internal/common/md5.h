// MD5 digests as PostgreSQL's md5(text) writes them. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace drumo {

/// The MD5 digest of bytes (RFC 1321) as 32 lower-case hexadecimal digits:
/// the value of PostgreSQL's md5() of a text whose bytes in the database's
/// encoding are bytes.
std::string MD5Hex(std::string_view bytes);

}  // namespace drumo
