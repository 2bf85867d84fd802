#include "core/codec.hpp"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace kalvoro {

namespace {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    return true;
  }();
  (void)ready;
}

int sodium_variant(Base64 v) {
  switch (v) {
    case Base64::Standard: return sodium_base64_VARIANT_ORIGINAL;
    case Base64::StandardUnpadded: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::UrlSafe: return sodium_base64_VARIANT_URLSAFE;
    case Base64::UrlSafeUnpadded: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("invalid hex: odd number of digits");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid hex: unexpected character");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant) {
  ensure_sodium();
  const int v = sodium_variant(variant);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<Bytes> base64_decode(std::string_view text, Base64 variant) {
  ensure_sodium();
  const int v = sodium_variant(variant);
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, v) != 0 ||
      end != text.data() + text.size()) {
    return fail("invalid base64");
  }
  out.resize(len);
  // The decoder tolerates non-zero bits after the last whole byte; the canonical text must match.
  if (base64_encode(out, variant) != text) return fail("invalid base64");
  return out;
}

std::string base32_encode(std::span<const std::uint8_t> bytes, bool padded) {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  std::uint64_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
  if (padded) {
    while (out.size() % 8 != 0) out.push_back('=');
  }
  return out;
}

Result<Bytes> base32_decode(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  if (end != text.size() && text.size() % 8 != 0) return fail("invalid base32: wrong padding");
  // Unpadded lengths that no byte count produces (1, 3 or 6 characters in the last group).
  const std::size_t rest = end % 8;
  if (rest == 1 || rest == 3 || rest == 6) return fail("invalid base32: wrong length");
  if (end != text.size() && text.size() - end > 6) return fail("invalid base32: wrong padding");
  Bytes out;
  out.reserve(end * 5 / 8);
  std::uint64_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const auto pos = kBase32Alphabet.find(c);
    if (pos == std::string_view::npos) return fail("invalid base32: unexpected character");
    buffer = (buffer << 5) | pos;
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return fail("invalid base32: non-zero trailing bits");
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence that starts `s` (n bytes left, s[0] >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n) {
  const unsigned char c = s[0];
  std::size_t len;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(s + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// Appends `text` as a JSON string; with `checked`, stops at ill-formed UTF-8, takes back what it
// appended and answers false. One pass either way: a long answer's texts are read once.
bool append_json_text(std::string& out, std::string_view text, bool checked) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t mark = out.size();
  out.push_back('"');
  // Runs of characters that need no escape go out whole.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c >= 0x80) {
      const std::size_t len = checked ? utf8_sequence(s + i, n - i) : 1;
      if (len == 0) {
        out.resize(mark);
        return false;
      }
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) { append_json_text(out, text, false); }

bool append_json_string_if_utf8(std::string& out, std::string_view text) { return append_json_text(out, text, true); }

std::string json_string_or_null(std::optional<std::string_view> text) {
  if (!text) return "null";
  std::string out;
  out.reserve(text->size() + 2);
  append_json_string(out, *text);
  return out;
}

std::string json_string_or_null(const std::optional<std::string>& text) {
  if (!text) return "null";
  return json_string_or_null(std::optional<std::string_view>(*text));
}

std::string percent_encode(std::string_view text, std::string_view also_keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 16);
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || (c != 0 && also_keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace kalvoro
