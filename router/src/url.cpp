/*
 * Turns URL text into its parts and reports failure as a short text. parse strips and cleans the
 * input, cuts off scheme, fragment and query, then splits the authority into user info, port and
 * host and hands the remainder to parse_path. parse_host sends a bracketed host to the IPv6
 * parser, keeps the host of a non-special scheme opaque, and takes other hosts through
 * percent-decoding, IDNA and, when the last label looks numeric, the IPv4 parser. split_zone works
 * on the raw text and has to run before parse, because the IPv6 parser rejects the '%' of a zone.
 * The functions share no state.
 */
#include "router/src/url.hpp"
#include "common/src/text.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace vantu_router::url {

namespace {

using Fail = std::unexpected<std::string>;

// The error value is this plain text, so callers can tell failures apart only by the wording.
constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadV4 = "invalid IPv4 address";
constexpr std::string_view kBadV6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kBadIdn = "invalid international domain name";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Gives -1 for a character that is no hex digit, so callers test the sign before they use the
// value. ipv4_number also reads decimal and octal digits with it and compares the result with the
// radix.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Changes ASCII letters alone and ignores the locale, so the bytes of UTF-8 text pass through
// unharmed.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}
// Compares exactly, so the scheme must already be lower case; parse lowers it first.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Code points that never appear in any host.
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// A '%' seen here has survived percent_decode, so it was a malformed escape or an encoded percent
// sign.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// The path set: C0 controls, space, " # < > ? ` { } and everything above '~'.
bool in_path_set(unsigned char c) {
  // Above 0x7E lie DEL and all bytes of non-ASCII UTF-8. '%' is not in the set, so an escape
  // already written stays: "%20" does not become "%2520".
  if (c <= 0x20 || c > 0x7E) return true;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
      return true;
    default:
      return false;
  }
}
bool in_userinfo_set(unsigned char c) {
  // Adds the characters that separate parts of an authority, so a user name "a@b" is stored as
  // "a%40b" and cannot be split again at the wrong place.
  if (in_path_set(c)) return true;
  switch (c) {
    case '/': case ':': case ';': case '=': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Writes the high half of the byte first, in upper case: 0x2F gives 2 and 15, hence "%2F".
void percent_encode_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

template <class Set>
std::string encode(std::string_view s, Set in_set) {
  std::string out;
  for (char ch : s) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could turn negative and miss
    // the range tests.
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) percent_encode_byte(out, c);
    else out += ch;
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist and be hex, otherwise the '%' is kept as it stands. The text is
    // decoded once: "%2541" yields "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- IPv4 ---------------------------------------------------------------------------------

// One part of an IPv4 address in decimal, octal (leading 0) or hexadecimal (0x). Saturates far
// above 2^32 so that a long number cannot wrap into range.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part is no number, which is how "1..2" fails.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    // With nothing after the prefix the loop below does not run, so "0x" counts as 0. "0x10" is
    // 16, and "010" is 8 through the octal branch.
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    // A digit must be below the radix, so "08" is an error and is not read as decimal.
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    v = v * radix + static_cast<unsigned>(d);
    // At most 2^40 enters the next step, and sixteen times that is 2^44, so the 64-bit value
    // cannot overflow.
    if (v > (1ull << 40)) v = 1ull << 40;
  }
  return v;
}

// Decides from the last label alone whether a host must be an IPv4 address. "a.b.5" answers true
// and then fails in parse_ipv4 instead of passing as a domain.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is ignored, so "1.2.3.4." is judged by "4". A host that is empty has no other
  // label and is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  // A bare "0x" counts as a number too, matching ipv4_number, which reads it as 0.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (hex_value(c) < 0) return false;
    return true;
  }
  return false;
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Drops the same single trailing dot as ends_in_number; a second one leaves an empty part, which
  // fails below.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Fail(std::string(kBadV4));
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return Fail(std::string(kBadV4));
    numbers.push_back(*n);
  }
  // Only the last part may fill more than one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Fail(std::string(kBadV4));
  // The last part covers all bytes the earlier ones leave: one part allows up to 2^32 - 1, two
  // parts 2^24 - 1, four parts 255.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Fail(std::string(kBadV4));
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
         "." + std::to_string(v & 255);
}

// ---- IPv6 ---------------------------------------------------------------------------------

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  // The zeros matter: pieces that "::" stands for are never written, and the dotted tail builds
  // its pieces up from 0.
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  // The piece index just after "::", or -1 while none has been seen.
  int compress = -1;
  std::size_t p = 0;
  // Returns -1 past the end, so the code below can look ahead without a bounds check.
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  const auto fail = Fail(std::string(kBadV6));
  // A leading colon is valid only as part of "::". The skipped piece counts as one, so "::1" puts
  // its 1 into piece 1 at first.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros on either side undecided.
      if (compress != -1) return fail;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Reads at most four digits; a fifth one matches no separator below and fails.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits were read as hex but belong to a decimal IPv4 tail, so go back and read them
      // again.
      p -= static_cast<std::size_t>(length);
      // The tail takes two pieces, so it may start at piece 6 at the latest.
      if (piece > 6) return fail;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return fail;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return fail;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int n = at(p) - '0';
          // Here -1 means no digit yet. After a first 0 another digit fails, so "01" is not
          // accepted.
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return fail;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return fail;
          ++p;
        }
        // Two decimal numbers share a piece: 192 then 168 gives 192 * 256 + 168 = 49320, or c0a8.
        a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end promises a piece that does not come.
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first. For "1::2" the 2 sits in piece
    // 2 with compress 2, so one swap takes it to piece 7 and leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    // Strictly longer, so of two equal runs the first is kept, and a lone zero is not shortened.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece one colon is already written, so one more completes "::"; at the
      // start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t v = a[static_cast<std::size_t>(i)];
    std::string h;
    // Runs at least once, so a zero piece outside the shortened run still prints "0".
    do {
      h.insert(h.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- hosts ----------------------------------------------------------------------------------

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string lower_domain = lowered(domain);
  // An ASCII name with a punycode label goes through the IDNA library as well, so that a bad label
  // is refused; other ASCII names only need lowering.
  bool punycode = lower_domain.starts_with("xn--") || lower_domain.find(".xn--") != std::string::npos;
  if (ascii && !punycode) return lower_domain;
  if (!vantu::text::valid_utf8(domain)) return Fail(std::string(kBadIdn));
  char* out = nullptr;
  // Non-transitional processing keeps letters such as the German sharp s distinct instead of
  // mapping them to "ss". The library allocates the result, which is freed on both paths below.
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || out == nullptr) {
    if (out) idn2_free(out);
    return Fail(std::string(kBadIdn));
  }
  std::string result(out);
  idn2_free(out);
  return lowered(result);
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Fail(std::string(kBadV6));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input)
      if (forbidden_host(static_cast<unsigned char>(c))) return Fail(std::string(kBadDomainChar));
    // The host of another scheme gets no decoding, lowering or IPv4 reading; only control and
    // non-ASCII bytes are escaped.
    return encode(input, [](unsigned char c) { return c <= 0x1F || c > 0x7E; });
  }
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ascii->empty()) return Fail(std::string(kEmptyHost));
  // Checked after decoding because decoding can bring in separators: "a%2Fb" has become "a/b" by
  // now.
  for (char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return Fail(std::string(kBadDomainChar));
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths ----------------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || lowered(s) == "%2e"; }
// Dots may be written as escapes in either case, so ".%2E" also climbs one level.
bool double_dot(std::string_view s) {
  std::string l = lowered(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A hierarchical path (the part after the host), '\' as '/' for special schemes.
std::string parse_path(std::string_view in, bool special) {
  std::vector<std::string> segments;
  std::size_t i = 0;
  // Skips the leading separator, which would otherwise give an empty first segment.
  if (!in.empty() && (in[0] == '/' || (special && in[0] == '\\'))) i = 1;
  while (true) {
    std::size_t end = i;
    while (end < in.size() && in[end] != '/' && !(special && in[end] == '\\')) ++end;
    std::string_view seg = in.substr(i, end - i);
    bool at_end = end >= in.size();
    if (double_dot(seg)) {
      // At the root there is nothing to drop, so extra ".." segments have no effect.
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves an empty segment for the trailing slash: "/a/b/.." becomes
      // "/a/".
      if (at_end) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (at_end) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, in_path_set));
    }
    if (at_end) break;
    i = end + 1;
  }
  // An empty input has produced one empty segment, so the result is "/" and not an empty string.
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::expected<Url, std::string> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so does every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // The views taken below point into this cleaned copy, not into the caller's text.
  std::string input;
  input.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  if (input.empty() || !is_alpha(input[0])) return Fail(std::string(kNoBase));
  std::size_t i = 1;
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.'))
    ++i;
  if (i >= input.size() || input[i] != ':') return Fail(std::string(kNoBase));

  Url url;
  url.scheme = lowered(std::string_view(input).substr(0, i));
  const bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(input).substr(i + 1);

  // Query and fragment never fail; cut them off first.
  std::size_t hash = rest.find('#');
  // The fragment goes first, so a '?' behind the '#' belongs to it and does not start a query.
  // Both are stored without percent-encoding.
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else {
    has_authority = rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]);
    if (has_authority) rest.remove_prefix(2);
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    // The last '@' separates, so "a@b@c" has the user "a@b" and the host "c", while the first ':'
    // of the user info starts the password.
    std::size_t at = authority.rfind('@');
    std::string_view hostport = authority;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostport = authority.substr(at + 1);
      if (hostport.empty()) return Fail(std::string(kEmptyHost));
      std::size_t colon = userinfo.find(':');
      url.username = encode(userinfo.substr(0, colon), in_userinfo_set);
      if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), in_userinfo_set);
    }
    // The port starts at the first ':' outside brackets.
    std::size_t colon = std::string_view::npos;
    // Colons inside brackets belong to the IPv6 address: in "[::1]:8000" the port starts after the
    // ']'.
    bool bracket = false;
    for (std::size_t k = 0; k < hostport.size(); ++k) {
      if (hostport[k] == '[') bracket = true;
      else if (hostport[k] == ']') bracket = false;
      else if (hostport[k] == ':' && !bracket) {
        colon = k;
        break;
      }
    }
    std::string_view host_text = hostport.substr(0, colon);
    if (colon != std::string_view::npos) {
      std::string_view port_text = hostport.substr(colon + 1);
      if (host_text.empty() && special) return Fail(std::string(kEmptyHost));
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return Fail(std::string(kBadPort));
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit also keeps the 32-bit sum from overflowing on a long number.
        if (port > 65535) return Fail(std::string(kBadPort));
      }
      if (!port_text.empty() && default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
    if (url.scheme == "file") {
      if (host_text.empty()) {
        url.host = std::string();
      } else {
        auto h = parse_host(host_text, true);
        if (!h) return std::unexpected(h.error());
        // For file URLs "localhost" and no host at all mean the same and are stored alike.
        url.host = *h == "localhost" ? std::string() : *h;
      }
    } else if (host_text.empty()) {
      if (special) return Fail(std::string(kEmptyHost));
      url.host = std::string();
    } else {
      auto h = parse_host(host_text, special);
      if (!h) return std::unexpected(h.error());
      url.host = std::move(*h);
    }
    // The remainder is empty or starts with a slash. A special scheme gets at least "/", while
    // another scheme keeps an empty path.
    url.path = (special || !rest.empty()) ? parse_path(rest, special) : std::string();
    return url;
  }
  // The other special schemes have returned above. "file:a" and "file:/a" both give the path "/a".
  if (special) {  // file: without "//"
    url.host = std::string();
    url.path = parse_path(rest, true);
    return url;
  }
  if (!rest.empty() && rest.front() == '/') {
    url.path = parse_path(rest, false);
  } else {
    // Without a leading slash the path is opaque: dot segments are not resolved, and only control
    // and non-ASCII bytes are escaped.
    url.path = encode(rest, [](unsigned char c) { return c <= 0x1F || c > 0x7E; });
  }
  return url;
}

// The early returns hand back the input unchanged with an empty zone, so a caller can pass the
// result on without checking whether there was one.
Zoned split_zone(std::string_view text) {
  Zoned out{std::string(text), {}};
  const std::size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return out;
  const std::size_t start = scheme + 3;
  // The bracket must lie within the authority; one in a path or query is left alone.
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::size_t open = text.find('[', start);
  if (open >= end) return out;
  const std::size_t close = text.find(']', open);
  const std::size_t percent = text.find('%', open);
  // A search that finds nothing gives npos, the largest value, so these comparisons also cover a
  // missing ']' or '%'. An empty zone, as in "[fe80::1%]", is not taken out.
  if (close >= end || percent >= close || percent + 1 == close) return out;
  out.zone = std::string(text.substr(percent + 1, close - percent - 1));
  out.url = std::string(text.substr(0, percent)) + std::string(text.substr(close));
  return out;
}

}  // namespace vantu_router::url
