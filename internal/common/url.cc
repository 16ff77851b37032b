#include "internal/common/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "internal/common/ascii.h"

namespace drumo {
namespace {

bool in(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

Error invalid(std::string_view reason) { return Error{"invalid URL: " + std::string(reason)}; }

// Every "%" is followed by two hexadecimal digits.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Replaces each "%XX" by its byte; s must pass validEscapes.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHexDigits[c >> 4];
  out += kUpperHexDigits[c & 15];
}

// Writes s with every byte other than letters, digits and keep as "%XX".
std::string encode(std::string_view s, std::string_view keep) {
  std::string out;
  for (char c : s) {
    if (IsAlnum(c) || in(c, keep))
      out += c;
    else
      appendEscaped(out, static_cast<unsigned char>(c));
  }
  return out;
}

bool allIn(std::string_view s, std::string_view set) {
  for (char c : s)
    if (!IsAlnum(c) && !in(c, set)) return false;
  return true;
}

constexpr std::string_view kUserinfoAllowed = "-._:~!$&'()*+,;=%@";
constexpr std::string_view kUserinfoKept = "-._~$&+,;=";
constexpr std::string_view kHostForbidden = " \\^`{|}";
constexpr std::string_view kPathTyped = "%-._~!$&'()*+,;=:@/[]";
constexpr std::string_view kPathKept = "-._~$&+,/:;=@";
constexpr std::string_view kFragmentTyped = "%-._~!$&'()*+,;=:@/[]?";
constexpr std::string_view kFragmentKept = "-._~!$&()*+,/:;=?@";

// ":" followed by decimal digits only, or nothing at all.
bool validOptionalPort(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != ':') return false;
  for (char c : s.substr(1))
    if (!IsDigit(c)) return false;
  return true;
}

// A host name without brackets: no forbidden byte, and escapes only of
// bytes 0x80 and above.
bool validHostName(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (in(s[i], kHostForbidden)) return false;
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2]) || HexValue(s[i + 1]) < 8) return false;
      i += 2;
    }
  }
  return true;
}

Status checkHost(std::string_view host, bool portAtFirstColon) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' in host");
    if (host.find('[', 1) < close) return invalid("'[' inside host");
    if (!validOptionalPort(host.substr(close + 1))) return invalid("invalid port after host");
    std::string_view inside = host.substr(1, close - 1);
    std::string_view address = inside;
    size_t zone = inside.find("%25");
    if (zone != std::string_view::npos) {
      address = inside.substr(0, zone);
      if (!validHostName(inside.substr(zone + 3))) return invalid("invalid zone in host");
    }
    in6_addr parsed;
    if (inet_pton(AF_INET6, std::string(address).c_str(), &parsed) != 1) return invalid("host in brackets is not IPv6");
    return {};
  }
  if (host.find('[') != std::string_view::npos) return invalid("'[' inside host");
  size_t colon = portAtFirstColon ? host.find(':') : host.rfind(':');
  std::string_view name = host.substr(0, colon);
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) return invalid("invalid port");
  if (!validHostName(name)) return invalid("invalid character in host");
  return {};
}

Status checkAuthority(URL& u, std::string_view authority) {
  size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!allIn(userinfo, kUserinfoAllowed)) return invalid("invalid character in user information");
    if (!validEscapes(userinfo)) return invalid("invalid escape in user information");
    u.has_userinfo = true;
    u.userinfo = userinfo;
    host = authority.substr(at + 1);
  }
  Status s = checkHost(host, u.scheme == "http" || u.scheme == "https");
  if (!s) return s;
  u.host = host;
  return {};
}

// The host with its escapes made canonical: bytes 0x80 and above as "%XX",
// the zone's "%25" kept, everything else as typed.
std::string encodeHost(std::string_view host) {
  std::string out;
  for (char c : decode(host)) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '%')
      appendEscaped(out, static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

// User name and password re-encoded each; the first ":" separates them.
std::string encodeUserinfo(std::string_view userinfo) {
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return encode(decode(userinfo), kUserinfoKept);
  return encode(decode(userinfo.substr(0, colon)), kUserinfoKept) + ":" +
         encode(decode(userinfo.substr(colon + 1)), kUserinfoKept);
}

// The path as typed when it holds only the typed set; otherwise decoded and
// re-encoded. A decoded "/" or ":" that would read back as a delimiter (a
// path starting "//" with no authority in front, or a colon in the first
// segment of a reference with neither scheme nor authority) stays escaped, so
// the stored form parses back to the same URL.
std::string encodePath(std::string_view path, bool schemeless, bool authority) {
  if (allIn(path, kPathTyped)) return std::string(path);
  std::string decoded = decode(path);
  std::string out;
  bool firstSegment = true;
  for (size_t i = 0; i < decoded.size(); ++i) {
    char c = decoded[i];
    bool delimiter = (c == ':' && firstSegment && schemeless && !authority) ||
                     (c == '/' && i == 1 && decoded[0] == '/' && !authority);
    if (c == '/') firstSegment = false;
    if (!delimiter && (IsAlnum(c) || in(c, kPathKept)))
      out += c;
    else
      appendEscaped(out, static_cast<unsigned char>(c));
  }
  return out;
}

std::string encodeFragment(std::string_view fragment) {
  if (allIn(fragment, kFragmentTyped)) return std::string(fragment);
  return encode(decode(fragment), kFragmentKept);
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  URL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (!validEscapes(u.fragment)) return invalid("invalid escape in fragment");
  }
  for (char c : rest)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return invalid("control character");

  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return invalid("missing scheme");
      for (char s : rest.substr(0, i)) u.scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      rest = rest.substr(i + 1);
      break;
    }
    if (IsAlpha(c)) continue;
    if (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    break;  // no scheme
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = rest;
      return u;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return invalid("colon in first path segment");
  }

  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    Status s = checkAuthority(u, rest.substr(0, slash));
    if (!s) return s.error();
    u.has_authority = true;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!validEscapes(rest)) return invalid("invalid escape in path");
  u.path = rest;
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // With a scheme "//" is written even when the text had no authority
    // ("http:/x" becomes "http:///x"); without one, only when it had one.
    bool authority = (!scheme.empty() || has_authority) &&
                     (!host.empty() || !path.empty() || !userinfo.empty());
    if (authority) {
      out += "//";
      if (has_userinfo) out += encodeUserinfo(userinfo) + "@";
      out += encodeHost(host);
    }
    out += encodePath(path, scheme.empty(), authority);
  }
  // Appended one piece at a time: GCC 12 at -O3 takes "?" + text for an
  // overlapping copy (-Wrestrict).
  if (has_query) {
    out += '?';
    out += query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += encodeFragment(fragment);
  }
  return out;
}

}  // namespace drumo
