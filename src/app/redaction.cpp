/*
 * Turns the launch arguments into one log line in which values in URL queries and fragments give
 * way to their lengths. format_launch_trace sends each argument through redact_args first and
 * quote_argument second, so a marker counts the original bytes and not the escapes. redact_args
 * splits the argument and leaves the query to redact_query_pairs. The functions keep no state and
 * return new strings.
 */
#include "app/redaction.hpp"

#include <array>
#include <cstdio>

namespace kalvoro::main {
namespace {

// Entries must be lower case, because is_kept_key lowers only the key it is asked about.
constexpr std::array<std::string_view, 7> kKeptKeys = {"error", "error_description", "app", "provider",
                                                       "status", "v", "version"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The whole key has to match: "APP" is kept, "app_id" is not.
bool is_kept_key(std::string_view key) {
  for (auto kept : kKeptKeys) {
    if (kept.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) same = ascii_lower(key[i]) == kept[i];
    if (same) return true;
  }
  return false;
}

std::string marker(std::size_t bytes) { return "<redacted:" + std::to_string(bytes) + ">"; }

// Decodes one UTF-8 sequence at `i`; returns the code point, or -1 for an invalid sequence (one byte
// consumed then).
long decode_utf8(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  long cp = 0;
  long min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    // Giving up one byte lets decoding resume right after the bad lead: E2 41 42 yields one -1,
    // then "A" and "B".
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // min refuses overlong forms: C0 80 would decode to 0, below 0x80. Surrogates and values past
  // the Unicode range are invalid too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

}  // namespace

// "code=abc&app=x" becomes "code=<redacted:3>&app=x"; separators and order are kept.
std::string redact_query_pairs(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  std::size_t start = 0;
  for (;;) {
    auto amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos || is_kept_key(piece.substr(0, eq))) {
      out += piece;
    } else {
      out += piece.substr(0, eq + 1);
      out += marker(piece.size() - eq - 1);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

std::string redact_args(std::string_view argument) {
  if (argument.find("://") == std::string_view::npos) return std::string(argument);
  auto hash = argument.find('#');
  std::string_view base = argument.substr(0, hash);
  std::string out;
  auto q = base.find('?');
  if (q == std::string_view::npos) {
    out = std::string(base);
  } else {
    out = std::string(base.substr(0, q + 1));
    out += redact_query_pairs(base.substr(q + 1));
  }
  if (hash != std::string_view::npos) {
    out += '#';
    out += marker(argument.size() - hash - 1);
  }
  return out;
}

std::string quote_argument(std::string_view argument) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < argument.size()) {
    // decode_utf8 moves i forward, so the start is kept to copy a valid sequence byte for byte
    // below.
    std::size_t at = i;
    long cp = decode_utf8(argument, i);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    // Here continue goes on with the while loop and skips the copying below; break only leaves the
    // switch.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      char tmp[24];
      std::snprintf(tmp, sizeof tmp, "\\u{%lx}", cp);
      out += tmp;
    } else {
      out.append(argument.substr(at, i - at));
    }
  }
  out += '"';
  return out;
}

std::string format_launch_trace(std::span<const std::string> arguments) {
  std::string out = "argc=" + std::to_string(arguments.size()) + " argv=[";
  bool first = true;
  for (const auto& a : arguments) {
    if (!first) out += ", ";
    first = false;
    out += quote_argument(redact_args(a));
  }
  out += ']';
  return out;
}

}  // namespace kalvoro::main
