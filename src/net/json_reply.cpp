/*
 * Runs the JSON parser with a callback that watches its events, so that a repeated key, which the
 * parser itself accepts, becomes a failed result. The library's exceptions are caught here and
 * leave as failed results too.
 */
#include "net/json_reply.hpp"

#include <set>
#include <vector>

namespace kalvoro::net {

namespace {
struct Duplicate {
  std::string key;
};
}  // namespace

std::string json_error_text(const std::exception& e) {
  std::string what = e.what();
  if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
    what.erase(0, close + 2);
  }
  return what;
}

Result<nlohmann::json> parse_reply_json(std::string_view text) {
  // One set of keys for each object still open, innermost last: {"a":{"a":1}} passes because the
  // two keys land in different sets, while {"a":1,"a":2} fails on the second insert.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      open_objects.emplace_back();
    } else if (event == E::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == E::key && !open_objects.empty() && parsed.is_string()) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
        duplicate = parsed.get<std::string>();
      }
    }
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text.begin(), text.end(), watch);
    if (duplicate) return fail("duplicate field `" + *duplicate + "`");
    return value;
  } catch (const nlohmann::json::exception& e) {
    return fail(json_error_text(e));
  }
}

}  // namespace kalvoro::net
