#include "core/creation_key.hpp"

namespace kalvoro::db {

std::optional<std::string_view> parse_creation_key(std::string_view id) {
  auto first = id.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  if (id.size() < first + 38) return std::nullopt;
  auto last = id.size() - 37;
  if (id[last] != '-') return std::nullopt;
  auto key = id.substr(first + 1, last - first - 1);
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace kalvoro::db
