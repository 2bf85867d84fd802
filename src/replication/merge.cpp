#include "replication/merge.hpp"

#include <utility>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/time.hpp"
#include "replication/replication_log.hpp"
#include "sync/column_rules.hpp"
#include "sync/field_capture.hpp"
#include "sync/peer_writes.hpp"

namespace kalvoro::local_sync {

namespace {

using V = nlohmann::json::value_t;

bool is_integer(const nlohmann::json& v) { return v.type() == V::number_integer || v.type() == V::number_unsigned; }

bool integers_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() == V::number_unsigned && b.type() == V::number_unsigned)
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (a.type() == V::number_integer && b.type() == V::number_integer) return a.get<std::int64_t>() == b.get<std::int64_t>();
  const auto& u = a.type() == V::number_unsigned ? a : b;
  const auto& s = a.type() == V::number_unsigned ? b : a;
  const auto sv = s.get<std::int64_t>();
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

template <bool KindAware>
bool equal_values(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) {
    if constexpr (KindAware) {
      if (is_integer(a) && is_integer(b)) return integers_equal(a, b);
      if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
      return false;
    } else {
      return a.get<double>() == b.get<double>();
    }
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case V::null:
      return true;
    case V::boolean:
      return a.get<bool>() == b.get<bool>();
    case V::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case V::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!equal_values<KindAware>(a[i], b[i])) return false;
      return true;
    }
    case V::object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !equal_values<KindAware>(*ia, *ib)) return false;
      return true;
    }
    default:
      return false;  // binary values never arrive from the wire
  }
}

const nlohmann::json* member(const nlohmann::json* row, std::string_view key) {
  if (!row || !row->is_object()) return nullptr;
  auto it = row->find(key);
  return it == row->end() ? nullptr : &*it;
}

}  // namespace

std::size_t MergeResult::fields_updated() const {
  std::size_t n = 0;
  for (const auto& [_, f] : taken) n += f.wins ? 1 : 0;
  return n;
}

nlohmann::json sorted_value(const json::Json& value) {
  switch (value.type()) {
    case V::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : value.items()) out[k] = sorted_value(v);
      return out;
    }
    case V::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& v : value) out.push_back(sorted_value(v));
      return out;
    }
    case V::string:
      return value.get_ref<const std::string&>();
    case V::boolean:
      return value.get<bool>();
    case V::number_integer:
      return value.get<std::int64_t>();
    case V::number_unsigned:
      return value.get<std::uint64_t>();
    case V::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

nlohmann::json sorted_value(json::Json&& value) {
  switch (value.type()) {
    case V::object: {
      nlohmann::json out = nlohmann::json::object();
      for (auto& [k, v] : value.items()) out[k] = sorted_value(std::move(v));
      return out;
    }
    case V::array: {
      nlohmann::json out = nlohmann::json::array();
      for (auto& v : value) out.push_back(sorted_value(std::move(v)));
      return out;
    }
    case V::string:
      return std::move(value.get_ref<std::string&>());
    default:
      return sorted_value(std::as_const(value));
  }
}

bool same_kind_equal(const nlohmann::json& a, const nlohmann::json& b) { return equal_values<true>(a, b); }
bool values_agree(const nlohmann::json& a, const nlohmann::json& b) { return equal_values<false>(a, b); }

Status check_incoming_stamp(std::string_view entity_type, std::string_view entity_id, std::string_view field,
                            std::string_view stamp, std::int64_t now_millis) {
  const auto parsed = parse_rfc3339(stamp);
  if (!parsed)
    return fail(fmt::format("refusing {}/{}: the stamp of {} is not an RFC 3339 time (got {})", entity_type,
                            shown(entity_id), shown(field), shown(stamp)));
  const std::int64_t lead = parsed->unix_millis() - now_millis;  // years 0000..9999: no overflow
  if (lead > kMaxStampLeadMillis)
    return fail(fmt::format("refusing {}/{}: the stamp of {} is {} hours ahead of this device's clock (got {}); a "
                            "stamp more than 24 hours ahead is not taken",
                            entity_type, shown(entity_id), shown(field), lead / 3'600'000, shown(stamp)));
  return ok();
}

Status check_incoming_stamps(std::string_view entity_type, std::string_view entity_id, const FieldTimestamps& stamps,
                             std::int64_t now_millis) {
  for (const auto& [field, stamp] : stamps.entries)
    RETURN_IF_ERROR(check_incoming_stamp(entity_type, entity_id, field, stamp.updated_at, now_millis));
  return ok();
}

Result<StampMap> read_field_timestamps(db::Connection& db, std::string_view entity_type, std::string_view entity_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT entity_type, entity_id, field_name, updated_at, device_id\n"
                                "         FROM field_timestamps\n"
                                "         WHERE entity_type = ? AND entity_id = ?"));
  st.bind_all(entity_type, entity_id);
  StampMap out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.insert_or_assign(st.text(2), FieldTimestamp{st.text(3), st.text(4)});
  }
}

Result<std::optional<FieldTimestamp>> read_removal_stamp(db::Connection& db, std::string_view entity_type,
                                                         std::string_view entity_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached("SELECT updated_at, device_id FROM field_timestamps WHERE entity_type = ? "
                                              "AND entity_id = ? AND field_name = 'is_deleted'"));
  st.bind_all(entity_type, entity_id);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<FieldTimestamp>{};
  return std::optional<FieldTimestamp>(FieldTimestamp{st.text(0), st.text(1)});
}

StampMap stamp_map(const FieldTimestamps& stamps) {
  StampMap out;
  for (const auto& [field, stamp] : stamps.entries) out.insert_or_assign(field, stamp);
  return out;
}

bool merged_field_wins(const FieldTimestamp* local_stamp, const FieldTimestamp* incoming_stamp) {
  if (!local_stamp) return true;  // with or without an incoming stamp
  if (!incoming_stamp) return false;
  return incoming_wins(incoming_stamp->updated_at, incoming_stamp->device_id, local_stamp->updated_at,
                       local_stamp->device_id);
}

bool merge_needs_local_row(const StampMap& local_stamps, const nlohmann::json& incoming_row,
                           const StampMap& incoming_stamps) {
  if (!incoming_row.is_object()) return false;
  for (const auto& [key, _] : incoming_row.items()) {
    if (is_sync_metadata_column(key)) continue;
    auto ls = local_stamps.find(key);
    if (ls == local_stamps.end()) continue;
    auto is = incoming_stamps.find(key);
    if (!merged_field_wins(&ls->second, is == incoming_stamps.end() ? nullptr : &is->second)) return true;
  }
  return false;
}

bool echo_needs_local_row(const StampMap& incoming_stamps, std::string_view own_device) {
  if (incoming_stamps.empty()) return false;
  for (const auto& [_, stamp] : incoming_stamps)
    if (stamp.device_id != own_device) return false;
  return true;
}

bool rows_agree_on_columns(const StampMap& incoming_stamps, const nlohmann::json& incoming_row,
                           const StampMap& local_stamps, const nlohmann::json* local_row, std::string_view own_device) {
  if (incoming_stamps.empty()) return false;
  for (const auto& [field, stamp] : incoming_stamps) {
    if (stamp.device_id != own_device) return false;
    if (auto it = local_stamps.find(field); it != local_stamps.end()) {
      if (compare_stamps(stamp.updated_at, it->second.updated_at)) return false;
      continue;
    }
    const auto* theirs = member(&incoming_row, field);
    const auto* ours = member(local_row, field);
    if (!theirs || !ours || !values_agree(*theirs, *ours)) return false;
  }
  return true;
}

MergeResult merge_entity_fields(const StampMap& local_stamps, const nlohmann::json& incoming_row,
                                const StampMap& incoming_stamps, std::string_view sender,
                                const nlohmann::json* local_row) {
  MergeResult out;
  if (!incoming_row.is_object()) return out;
  for (const auto& [key, value] : incoming_row.items()) {
    if (is_sync_metadata_column(key)) continue;
    const auto* local_value = member(local_row, key);
    auto ls = local_stamps.find(key);
    const FieldTimestamp* local_stamp = ls == local_stamps.end() ? nullptr : &ls->second;
    auto is = incoming_stamps.find(key);
    const FieldTimestamp* incoming_stamp = is == incoming_stamps.end() ? nullptr : &is->second;
    FieldTimestamp carried = incoming_stamp ? *incoming_stamp : FieldTimestamp{std::string(kDefaultStamp), std::string(sender)};

    const bool wins = merged_field_wins(local_stamp, incoming_stamp);
    if (!wins && !(local_value && same_kind_equal(*local_value, value))) {
      out.discarded.push_back(DiscardedWrite{key, carried.device_id, carried.updated_at,
                                             local_stamp ? local_stamp->device_id : std::string(),
                                             local_stamp ? local_stamp->updated_at : std::string()});
      out.has_discarded = true;
    }
    out.taken.insert_or_assign(key, MergedField{value, std::move(carried), wins});
  }
  return out;
}

MergeResult new_sync_row_state(std::string_view entity_type, std::string_view entity_id) {
  MergeResult out;
  out.entity_type = std::string(entity_type);
  out.entity_id = std::string(entity_id);
  return out;
}

void audit_discarded_value(db::Connection& db, const AppContext& ctx, std::string_view entity_type,
                           std::string_view entity_id, const std::vector<DiscardedWrite>& discarded,
                           std::string_view label) {
  if (discarded.empty()) return;
  nlohmann::json fields = nlohmann::json::array();
  for (const auto& d : discarded) {
    log_line(fmt::format(
        "[SyncBridge] LWW discarded remote write{}: {}/{}.{} from device {} @ {} (kept local from device {} @ {})",
        label, shown(entity_type), shown(entity_id), shown(d.field), shown(d.discarded_device),
        shown(d.discarded_updated_at), shown(d.kept_device), shown(d.kept_updated_at)));
    fields.push_back(nlohmann::json{{"field", d.field},
                                    {"discardedFromDevice", d.discarded_device},
                                    {"discardedUpdatedAt", d.discarded_updated_at},
                                    {"keptFromDevice", d.kept_device},
                                    {"keptUpdatedAt", d.kept_updated_at}});
  }
  // One row for the record: the peer's write lost these fields together.
  (void)db::audit_peer_event(db, ctx, "sync_lww_discarded", entity_type, entity_id,
                             nlohmann::json{{"discarded", std::move(fields)}}.dump(
                                 -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string hash_field_value(const nlohmann::json& value) { return db::value_hash(value); }

}  // namespace kalvoro::local_sync
