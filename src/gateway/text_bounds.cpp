#include "gateway/text_bounds.hpp"

#include <array>
#include <fmt/format.h>

#include "core/text_fold.hpp"

namespace kalvoro::main {

namespace {

constexpr std::array<std::string_view, 17> kPayloadKeys{
    "contents", "entries", "file_data", "fileData", "data", "bytes", "content_base64", "image_url", "imageUrl", "logo", "logo_url",
    "user_json", "logs", "sealed_key_b64", "refresh_token", "refreshToken", "accessToken"};
constexpr std::array<std::string_view, 11> kIdKeys{"id", "key", "idempotency_key", "idempotencyKey", "entity_id",
                                                   "entityId", "attachment_id", "attachmentId", "device_id",
                                                   "deviceId", "organizationId"};
constexpr std::array<std::string_view, 62> kNameKeys{
    "first_name", "firstName", "last_name", "lastName", "name", "username", "email", "phone", "display_name",
    "displayName", "item_name", "service_name", "patient_name", "template_name", "medication_name",
    "category_name", "location_name", "procedure_name", "material_name", "practice_name", "fiscal_name",
    "lab_vendor", "vendor", "supplier", "sku", "lot_number", "code", "unit", "status", "role", "gender", "city",
    "country", "state", "postal_code", "currency", "color", "category", "specialty", "license_number",
    "invoice_number", "reference_number", "payment_method", "id_type", "id_number", "blood_type",
    "insurance_provider", "insurance_number", "emergency_contact_name", "emergency_contact_phone", "date",
    "date_of_birth", "start_time", "end_time", "due_date", "issue_date", "payment_date", "expiry_date",
    "appointment_type", "record_type", "tax_base", "tax_rounding"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

// Base64 texts (images, sealed keys and the like) are payloads.
bool names_base64(std::string_view key) {
  return key.ends_with("_b64") || key.ends_with("B64") || key.ends_with("_base64") || key.ends_with("Base64");
}

bool ends_with_id(std::string_view key) {
  return key.ends_with("_id") || key.ends_with("_ids") || (key.size() > 2 && (key.ends_with("Id") || key.ends_with("Ids")));
}

// Characters (code points) of valid UTF-8 text.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool is_line_space(unsigned char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Control characters other than tab, line feed and carriage return anywhere; for a one-line text
// (`one_line`) those three too, except around it, where the command trims them off.
bool has_control(std::string_view text, bool one_line) {
  std::size_t begin = 0, end = text.size();
  if (one_line) {
    while (begin < end && (is_line_space(text[begin]) || text[begin] == ' ')) ++begin;
    while (end > begin && (is_line_space(text[end - 1]) || text[end - 1] == ' ')) --end;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x7F) return true;
    if (c >= 0x20) continue;
    if (is_line_space(c) && (!one_line || i < begin || i >= end)) continue;
    return true;
  }
  return false;
}

std::optional<std::string> check(const json::Json& value, std::string_view key, int depth) {
  if (depth > 64) return std::string("the arguments are nested too deeply");
  const auto kind = text_kind(key);
  if (kind == TextKind::Payload) return std::nullopt;  // the command bounds it, whatever its shape
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const std::size_t n = characters(text);
    if (n > text_bound(kind))
      return fmt::format("{}: `{}` is too long: {} characters, at most {}.", kTextTooLong, key, n, text_bound(kind));
    if (has_control(text, kind != TextKind::Note))
      return fmt::format("{}: `{}` must not contain control characters.", kTextControlCharacters, key);
    return std::nullopt;
  }
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      if (text_bound(TextKind::Id) < characters(k)) return std::string("an argument's name is too long.");
      if (auto bad = check(v, k, depth + 1)) return bad;
    }
  } else if (value.is_array()) {
    for (const auto& v : value)
      if (auto bad = check(v, key, depth + 1)) return bad;
  }
  return std::nullopt;
}

}  // namespace

TextKind text_kind(std::string_view key) {
  if (listed(kPayloadKeys, key) || names_base64(key)) return TextKind::Payload;
  if (listed(kIdKeys, key) || ends_with_id(key)) return TextKind::Id;
  if (listed(kNameKeys, key)) return TextKind::Name;
  return TextKind::Note;
}

std::size_t text_bound(TextKind kind) {
  switch (kind) {
    case TextKind::Id: return 256;
    case TextKind::Name: return 200;
    case TextKind::Note: return 100'000;
    case TextKind::Payload: break;
  }
  return static_cast<std::size_t>(-1);
}

std::optional<std::string> refuse_unbounded_text(const json::Json& value) { return check(value, "args", 0); }

namespace {

struct TrimmedNames {
  std::string_view command;
  std::array<std::string_view, 2> keys;
};
constexpr std::array<TrimmedNames, 8> kTrimmedNames{{
    {"create_patient", {"first_name", "last_name"}},
    {"update_patient", {"first_name", "last_name"}},
    {"create_staff_member", {"first_name", "last_name"}},
    {"update_staff_member", {"first_name", "last_name"}},
    {"create_inventory_item", {"name", ""}},
    {"update_inventory_item", {"name", ""}},
    {"create_service", {"name", ""}},
    {"update_service", {"name", ""}},
}};

void trim_names(json::Json& value, const std::array<std::string_view, 2>& keys, std::string_view key) {
  if (value.is_string()) {
    if (key.empty() || (key != keys[0] && key != keys[1])) return;
    auto& text = value.get_ref<std::string&>();
    if (std::string trimmed = db::trim_unicode_space(text); trimmed.size() != text.size()) text = std::move(trimmed);
  } else if (value.is_object()) {
    for (auto& [k, v] : value.items()) trim_names(v, keys, k);
  }
}

}  // namespace

void trim_name_texts(std::string_view command, json::Json& value) {
  for (const auto& entry : kTrimmedNames)
    if (entry.command == command) trim_names(value, entry.keys, "");
}

std::string clip_error_text(std::string text) {
  constexpr std::size_t kMax = 2000;
  if (text.size() <= kMax) return text;
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a whole character
  text.resize(cut);
  return text + "…";
}

}  // namespace kalvoro::main
