/*
 * Keeps pins and holds as JSON text in the settings table, one row per device, with the row key
 * being a prefix followed by the device id. Readers cut the prefix off to get the id back, and
 * writers join the two again. The parse functions answer with nothing for text they cannot use,
 * and the listing for the page skips such rows. A hold set is replaced as a whole, never edited
 * row by row.
 */
#include "crypto/device_key_trust.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/time.hpp"
#include "database/device_settings.hpp"
#include "net/json_reply.hpp"

namespace kalvoro::db::device_key_trust {
namespace {

// The prefix as a LIKE pattern with "\" as its escape character.
std::string prefix_pattern(std::string_view prefix) {
  // The prefixes contain "_", which LIKE takes as any single character, so it must be escaped:
  // "device_key_pin:lan:" becomes "device\_key\_pin:lan:%".
  std::string out;
  for (char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// Must stay the exact inverse of hold_reason_text; a text changed in only one of them makes stored
// holds unreadable. An unknown reason makes parse_stored_hold refuse the whole hold, label
// included.
std::optional<HoldReason> reason_of(std::string_view text) {
  if (text == "key_changed") return HoldReason::KeyChanged;
  if (text == "key_not_confirmed") return HoldReason::KeyNotConfirmed;
  return std::nullopt;
}

}  // namespace

std::string_view hold_reason_text(HoldReason r) {
  return r == HoldReason::KeyChanged ? "key_changed" : "key_not_confirmed";
}

std::optional<LanPin> parse_lan_pin(std::string_view text) {
  auto parsed = net::parse_reply_json(text);  // refuses a member given twice
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto key = parsed->find("key");
  auto iat = parsed->find("iat");
  if (key == parsed->end() || !key->is_string() || iat == parsed->end() || !iat->is_number_integer()) return std::nullopt;
  // The JSON library keeps non-negative integers as unsigned, and get<std::int64_t>() converts
  // without a range check: 9223372036854775808 would come out negative. Negative values are not
  // unsigned and pass.
  if (iat->is_number_unsigned() && iat->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return LanPin{key->get<std::string>(), iat->get<std::int64_t>()};
}

std::string lan_pin_json(const LanPin& pin) {
  std::string out = "{\"key\":";
  append_json_string(out, pin.key);
  out += ",\"iat\":" + std::to_string(pin.iat) + "}";
  return out;
}

std::optional<StoredHold> parse_stored_hold(std::string_view text) {
  auto parsed = net::parse_reply_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto label = parsed->find("label");
  auto reason = parsed->find("reason");
  if (label == parsed->end() || !label->is_string() || reason == parsed->end() || !reason->is_string()) return std::nullopt;
  auto r = reason_of(reason->get<std::string>());
  if (!r) return std::nullopt;
  return StoredHold{label->get<std::string>(), *r};
}

std::string stored_hold_json(const StoredHold& hold) {
  std::string out = "{\"label\":";
  append_json_string(out, hold.label);
  out += ",\"reason\":\"";
  out += hold_reason_text(hold.reason);
  out += "\"}";
  return out;
}

std::optional<LanPin> read_lan_key_pin(const PoolHandle& pool, std::string_view device_id) {
  auto stored = device_settings::get_device_setting(pool, std::string(kLanPinPrefix) + std::string(device_id));
  // The outer test is a failed read, the inner one a setting without a value; a caller cannot tell
  // them apart.
  if (!stored || !*stored) return std::nullopt;
  return parse_lan_pin(**stored);
}

std::vector<std::pair<std::string, std::string>> list_key_holds(const PoolHandle& pool, std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  auto conn = pool->acquire();
  if (!conn) return out;
  auto st = conn->get().prepare(
      "SELECT key, value FROM settings WHERE key LIKE ? ESCAPE '\\' AND COALESCE(is_deleted, 0) = 0");
  if (!st) return out;
  st->bind(1, prefix_pattern(prefix));
  while (true) {
    auto row = st->step();
    // Drops the rows gathered so far, so a failure midway never passes for a shorter but complete
    // list.
    if (!row) return {};
    if (!*row) break;
    std::string key = st->text(0);
    // LIKE ignores ASCII letter case; the prefix must match byte for byte.
    if (!key.starts_with(prefix)) continue;
    // With the prefix "device_key_hold:lan:", the key "device_key_hold:lan:abc" gives "abc".
    out.emplace_back(key.substr(prefix.size()), st->text(1));
  }
  return out;
}

Status replace_key_holds(const PoolHandle& pool, const Clock& clock, std::string_view prefix,
                         const std::vector<KeyHold>& holds) {
  auto conn = pool->acquire();
  if (!conn) return fail("begin key holds: " + conn.error());
  // Immediate asks for the write lock at the start, so a competing writer shows up here and not
  // halfway through the replacement.
  auto tx = Transaction::begin(conn->get(), Transaction::Kind::Immediate);
  if (!tx) return fail("begin key holds: " + tx.error());
  Connection& db = conn->get();
  // Rows marked deleted go too, although list_key_holds does not show them: the INSERT below has
  // no conflict handling and needs the keys free.
  if (auto r = db.execute("DELETE FROM settings WHERE key LIKE ? ESCAPE '\\'", prefix_pattern(prefix)); !r) {
    return fail("clear key holds: " + r.error());
  }
  const std::string now = utc_timestamp_now(clock);
  for (const auto& hold : holds) {
    auto r = db.execute("INSERT INTO settings (key, value, scope, updated_at, is_deleted) VALUES (?, ?, 'device', ?, 0)",
                        std::string(prefix) + hold.device_id, stored_hold_json({hold.label, hold.reason}), now);
    if (!r) return fail("record key hold: " + r.error());
  }
  if (auto c = tx->commit(); !c) return fail("commit key holds: " + c.error());
  return ok();
}

std::string device_key_holds_json(const PoolHandle& pool) {
  // The ordered variant keeps members in the order they are assigned; the plain json type would
  // sort them by name.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto [scope, prefix] : {std::pair{"lan", kLanHoldPrefix}, std::pair{"platform", kPlatformHoldPrefix}}) {
    auto rows = list_key_holds(pool, prefix);
    // The query has no ORDER BY. The comparison is by bytes, so "B" comes before "a".
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [device_id, text] : rows) {
      auto hold = parse_stored_hold(text);
      if (!hold) continue;
      nlohmann::ordered_json entry;
      entry["scope"] = scope;
      entry["deviceId"] = device_id;
      entry["label"] = hold->label;
      entry["reason"] = std::string(hold_reason_text(hold->reason));
      out.push_back(std::move(entry));
    }
  }
  // An indent of -1 gives the compact form. With "replace", invalid UTF-8 in a label becomes
  // U+FFFD; the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kalvoro::db::device_key_trust
