/*
 * Escapes control bytes in text and writes finished lines to standard error.
 */
#include "replication/replication_log.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace kalvoro::local_sync {

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so UTF-8 bytes from 0x80 up pass unchanged instead of comparing as negative; a line
  // feed becomes \x0a.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

void log_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace kalvoro::local_sync
