#include "gateway/bridge_types.hpp"

#include <algorithm>

#include <fmt/format.h>


namespace kalvoro::main {
namespace ts {

std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string array_of(const std::string& element) {
  if (element.find('|') != std::string::npos) return "(" + element + ")[]";
  return element + "[]";
}

std::string Types::add_interface(std::type_index type, std::string_view name, Direction d, std::string body) {
  std::string chosen(name);
  auto it = interfaces_.find(chosen);
  if (it != interfaces_.end() && it->second.body == body) return chosen;
  if (it != interfaces_.end() && it->second.type == type) {
    // The same record read one way and written the other: its arguments form gets its own name.
    chosen += d == Direction::In ? "Input" : "Output";
    it = interfaces_.find(chosen);
    if (it != interfaces_.end() && it->second.body == body) return chosen;
  }
  if (it != interfaces_.end()) {
    problems_.push_back(fmt::format("two different records are named {}", chosen));
    return chosen;
  }
  interfaces_.emplace(chosen, Entry{type, d, std::move(body)});
  return chosen;
}

std::string Types::declarations() const {
  std::string out;
  for (const auto& [name, entry] : interfaces_) out += fmt::format("\nexport interface {} {}\n", name, entry.body);
  return out;
}

}  // namespace ts

}  // namespace kalvoro::main
