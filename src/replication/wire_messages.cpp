#include "replication/wire_messages.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <unordered_map>

#include "core/codec.hpp"

namespace kalvoro::local_sync {

const std::array<KindInfo, kMessageKindCount> kKinds{{
    {"HandshakeChallenge", false}, {"Handshake", false},          {"HandshakeAck", false},
    {"FieldChange", true},         {"EntitySync", true},          {"EntityDelete", true},
    {"EntityRestore", true},       {"ChangeRejected", true},      {"UndeliveredReport", true},
    {"RemovalRefused", true},      {"SyncRequest", false},        {"SyncResponse", true},
    {"SnapshotChunk", false},      {"SnapshotComplete", false},   {"SnapshotRequest", false},
    {"AttachmentRequest", false},  {"AttachmentChunk", true},     {"AttachmentNotFound", false},
    {"Encrypted", false},          {"Ping", false},               {"Pong", false},
    {"ChatTyping", false},         {"PeerRoster", false},         {"ChatRoomKey", false},
    {"ChatRoomKeyRequest", false}, {"ChatEnvelope", true},        {"ChatAck", false},
    {"ChatHistoryRequest", false}, {"ChatHistoryChunk", true},    {"Error", false},
}};

std::string_view kind_name(MessageKind k) { return kKinds[static_cast<std::size_t>(k)].name; }
std::string_view SyncMessage::kind_name() const { return local_sync::kind_name(kind()); }
bool is_entity_data(MessageKind k) { return kKinds[static_cast<std::size_t>(k)].entity_data; }

std::optional<MessageKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].name == name) return static_cast<MessageKind>(i);
  }
  return std::nullopt;
}

Status check_entity_sync_limits(const EntitySyncPayload& row) {
  if (row.entity_data.value.is_object() && row.entity_data.value.size() > kMaxRowColumns) {
    return fail(fmt::format("{} {} carries {} columns; at most {} are taken", row.entity_type, row.entity_id,
                            row.entity_data.value.size(), kMaxRowColumns));
  }
  if (row.field_timestamps.entries.size() > kMaxRowColumns) {
    return fail(fmt::format("{} {} carries {} column stamps; at most {} are taken", row.entity_type, row.entity_id,
                            row.field_timestamps.entries.size(), kMaxRowColumns));
  }
  return ok();
}

ErrorPayload make_error(std::string code, std::string message) {
  return ErrorPayload{std::move(code), std::move(message), std::nullopt};
}

ErrorPayload make_unauthorized(std::string message, std::string_view reason) {
  json::Json details = json::Json::object();
  details["admission"] = std::string(reason);
  return ErrorPayload{"UNAUTHORIZED", std::move(message), AnyJson{std::move(details)}};
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace wire_detail {

void write_text(std::string& out, std::string_view text, WriteState& st) {
  if (!is_valid_utf8(text)) {
    if (st.error.empty()) st.error = "a text is not valid UTF-8";
    out.append("\"\"");
    return;
  }
  append_json_string(out, text);
}

void write_any(std::string& out, const json::Json& value, WriteState& st) {
  switch (value.type()) {
    case json::Json::value_t::null: out.append("null"); return;
    case json::Json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
    case json::Json::value_t::number_integer: write_integer(out, value.get<std::int64_t>()); return;
    case json::Json::value_t::number_unsigned: write_integer(out, value.get<std::uint64_t>()); return;
    case json::Json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) {
        if (st.error.empty()) st.error = "a number is not finite";
        out.append("null");
        return;
      }
      out.append(json::format_double(d));
      return;
    }
    case json::Json::value_t::string: write_text(out, value.get_ref<const std::string&>(), st); return;
    case json::Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& el : value) {
        if (!first) out.push_back(',');
        first = false;
        write_any(out, el, st);
      }
      out.push_back(']');
      return;
    }
    case json::Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, el] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_text(out, k, st);
        out.push_back(':');
        write_any(out, el, st);
      }
      out.push_back('}');
      return;
    }
    default:
      if (st.error.empty()) st.error = "a binary value cannot be written as JSON";
      out.append("null");
  }
}

// A carried value with its repeated keys resolved: the later value wins, in the first one's place.
json::Json resolve_repeats(json::Node n) {
  using json::Json;
  const Json& j = n.json();
  if (j.is_array()) {
    json::Json out = json::Json::array();
    auto& items = out.get_ref<json::Json::array_t&>();
    items.reserve(j.size());
    for (const auto& el : j) items.push_back(resolve_repeats(n.child(el)));
    return out;
  }
  if (!j.is_object()) return j;
  json::Json out = json::Json::object();
  auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(out.get_ref<json::Json::object_t&>());
  members.reserve(j.size());
  const auto* dups = n.duplicates();
  std::unordered_map<std::string_view, std::size_t> index;
  for (const auto& [k, el] : j.items()) {
    json::Json v = resolve_repeats(n.child(el));
    if (dups && !dups->empty()) {
      if (auto it = index.find(k); it != index.end()) {
        members[it->second].second = std::move(v);
        continue;
      }
      index.emplace(k, members.size());
    }
    members.emplace_back(k, std::move(v));
  }
  return out;
}

}  // namespace wire_detail

Result<std::string> write_sync_message(const SyncMessage& message) {
  std::string out;
  out.reserve(128);
  out.append("{\"type\":\"");
  out.append(message.kind_name());
  out.append("\",\"payload\":");
  wire_detail::WriteState st;
  std::visit([&](const auto& p) { wire_detail::write_value(out, p, st); }, message.payload);
  out.push_back('}');
  if (!st.error.empty()) return fail(std::move(st.error));
  return out;
}

std::string serialize_sync_message(const SyncMessage& message) {
  auto text = write_sync_message(message);
  if (text) return std::move(*text);
  std::fprintf(stderr, "[local_sync] SyncMessage serialize failed: %s\n", text.error().c_str());
  return std::string(kSerializeFailedFrame);
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

using json::Json;
using json::Node;

std::string unknown_kind(std::string_view found) {
  std::array<std::string_view, kMessageKindCount> names;
  for (std::size_t i = 0; i < kKinds.size(); ++i) names[i] = kKinds[i].name;
  return json::unknown_variant(found, names);
}

// "type": the kind's name, or an object holding that name as its only key with null as its value.
Result<MessageKind> read_kind(Node n) {
  const Json& j = n.json();
  const std::string* name = nullptr;
  if (j.is_string()) {
    name = &j.get_ref<const std::string&>();
  } else if (j.is_object() && j.size() == 1 && !n.duplicates()) {
    const auto it = j.begin();
    if (!it.value().is_null()) return n.child(it.value()).type_error("unit variant");
    name = &it.key();
  } else {
    return n.error_here("expected value");
  }
  if (auto k = kind_from_name(*name)) return *k;
  return n.error_here(unknown_kind(*name));
}

using PayloadReader = Result<SyncPayload> (*)(Node);

template <std::size_t I>
Result<SyncPayload> read_payload(Node n) {
  auto v = json::Codec<std::variant_alternative_t<I, SyncPayload>>::decode(n);
  if (!v) return fail(v.error());
  return SyncPayload(std::in_place_index<I>, std::move(*v));
}

template <std::size_t... I>
constexpr std::array<PayloadReader, sizeof...(I)> payload_readers(std::index_sequence<I...>) {
  return {&read_payload<I>...};
}
constexpr auto kPayloadReaders = payload_readers(std::make_index_sequence<kMessageKindCount>{});

// The payload read straight after its kind ("type" first, or the array form) refuses surplus
// array values as trailing text; a payload held before its kind was known, as a sequence length.
Result<SyncPayload> read_payload_of(MessageKind kind, Node n, bool held) {
  json::SurplusValuesScope scope(held ? json::SurplusValues::ElementsInSequence
                                      : json::SurplusValues::TrailingCharacters);
  return kPayloadReaders[static_cast<std::size_t>(kind)](n);
}

constexpr std::string_view kEnumExpected = "adjacently tagged enum SyncMessage";

Result<SyncPayload> read_object_form(Node root) {
  std::optional<MessageKind> kind;
  const Json* held = nullptr;
  std::optional<SyncPayload> payload;
  for (const auto& [key, value] : root->items()) {
    if (key == "type") {
      if (kind) return root.child(value).error_here(json::duplicate_field("type"));
      auto k = read_kind(root.child(value));
      if (!k) return fail(k.error());
      kind = *k;
      if (held) {
        auto p = read_payload_of(*kind, root.child(*held), true);
        if (!p) return fail(p.error());
        payload = std::move(*p);
      }
    } else if (key == "payload") {
      if (held || payload) return root.child(value).error_here(json::duplicate_field("payload"));
      if (kind) {
        auto p = read_payload_of(*kind, root.child(value), false);
        if (!p) return fail(p.error());
        payload = std::move(*p);
      } else {
        held = &value;
      }
    }
  }
  if (!kind) return root.error_here(json::missing_field("type"), true);
  if (!payload) return root.error_here(json::missing_field("payload"), true);
  return std::move(*payload);
}

Result<SyncPayload> read_array_form(Node root) {
  const Json& arr = root.json();
  if (arr.empty()) return root.error_here(json::invalid_length(0, kEnumExpected), true);
  const Json& first = arr[0];
  if (!first.is_string()) return root.child(first).type_error("variant identifier");
  const auto kind = kind_from_name(first.get_ref<const std::string&>());
  if (!kind) return root.child(first).error_here(unknown_kind(first.get_ref<const std::string&>()));
  if (arr.size() < 2) return root.error_here(json::invalid_length(1, kEnumExpected), true);
  auto p = read_payload_of(*kind, root.child(arr[1]), false);
  if (!p) return fail(p.error());
  if (arr.size() > 2) return root.child(arr[2]).error_here("trailing characters");
  return p;
}

}  // namespace

Result<SyncMessage> parse_sync_message(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    return fail(fmt::format("frame of {} bytes exceeds the limit of {} bytes", text.size(), max_bytes));
  }
  auto doc = json::parse(text, json::ParseOptions{.keep_repeated = true});
  if (!doc) return fail(doc.error());
  json::detail::clear_error_site();
  const Node root(*doc);
  Result<SyncPayload> payload = root->is_object()  ? read_object_form(root)
                                : root->is_array() ? read_array_form(root)
                                                   : root.type_error(kEnumExpected);
  if (!payload) return fail(json::detail::with_error_site(*doc, text, std::move(payload.error())));
  return SyncMessage{std::move(*payload)};
}

}  // namespace kalvoro::local_sync

namespace kalvoro::json {

Result<local_sync::AnyJson> Codec<local_sync::AnyJson>::decode(Node n) {
  if (!n.first_duplicate_within()) {
    // The tree is the reader's own (see read_record_once), not a caller's const value.
    if (local_sync::wire_detail::g_take_carried) return local_sync::AnyJson{std::move(const_cast<Json&>(n.json()))};
    return local_sync::AnyJson{n.json()};
  }
  return local_sync::AnyJson{local_sync::wire_detail::resolve_repeats(n)};
}

}  // namespace kalvoro::json
