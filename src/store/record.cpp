/*
 * Builds the column and parameter lists spliced into the record templates' SQL.
 */
#include "store/record.hpp"

namespace kalvoro::db::record_detail {

// Names a and b with ", " and " = ?" give "a = ?, b = ?"; no names give an empty string.
std::string join(const std::vector<std::string_view>& names, std::string_view separator, std::string_view suffix) {
  std::string out;
  for (auto name : names) {
    if (!out.empty()) out += separator;
    out.append(name).append(suffix);
  }
  return out;
}

std::string placeholders(std::size_t n) {
  std::string out;
  // For n = 3 this yields "?, ?, ?".
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

}  // namespace kalvoro::db::record_detail
