/*
 * Keeps the constant table of replicated tables and answers lookups into it by a plain scan from
 * the top. The column lists stand before the table because its rows hold spans over them, not
 * copies; lists and table live for the whole run, so the spans and the row pointers handed out
 * stay valid. Callers get either the whole table in its order or a pointer to one row, which is
 * null when nothing matches and has to be tested. Nothing is modified after initialisation, so
 * reads need no lock.
 */
#include "sync/registry.hpp"

#include <array>

namespace kalvoro::db {

namespace {

using SV = std::string_view;

// A column left out of a merge list is one peers may not write, so a new column of this table that
// should travel has to be added here and the array size raised with it. A size larger than the
// list would leave empty names at the end.
constexpr std::array<SV, 11> kInventoryStockMerge{
    "id", "item_id", "location_id", "quantity", "reorder_point", "sync_version", "is_deleted",
    "last_modified_device", "is_sample", "created_at", "updated_at"};
constexpr std::array<SV, 12> kInventoryLotsMerge{
    "id", "item_id", "location_id", "lot_number", "expiry_date", "note", "sync_version", "is_deleted",
    "last_modified_device", "is_sample", "created_at", "updated_at"};
// The lock columns `locked_by` and `locked_at` are listed because record locks on items reach
// other devices as ordinary fields; without them a peer's lock could not be written here.
constexpr std::array<SV, 20> kInventoryItemsMerge{
    "id", "category_id", "name", "description", "sku", "unit", "min_stock_alert", "cost_per_unit", "supplier",
    "is_active", "created_at", "updated_at", "sync_version", "is_deleted", "last_modified_device", "is_sample",
    "locked_by", "locked_at", "tracks_lots", "image_url"};
// Serves as both the merge list and the snapshot list of its row, so adding a name here opens the
// column to peers and also keeps it in snapshots.
constexpr std::array<SV, 13> kUsersColumns{
    "id", "username", "email", "password_hash", "staff_id", "role", "permissions", "is_active", "created_at",
    "updated_at", "sync_version", "is_deleted", "last_modified_device"};
constexpr std::array<SV, 21> kDentalImagesColumns{
    "id", "patient_id", "appointment_id", "tooth_fdi_list", "image_type", "is_diagnostic", "captured_at",
    "width", "height", "mime_type", "original_format", "byte_size", "sha256", "attachment_id", "note",
    "sync_version", "is_deleted", "last_modified_device", "is_sample", "created_at", "updated_at"};
constexpr std::array<SV, 10> kOrgDeviceKeysColumns{
    "id", "user_id", "public_key_b64", "identity_assertion", "sync_version", "is_deleted",
    "last_modified_device", "is_sample", "created_at", "updated_at"};

// Limits a chat table to rows of rooms whose kind is 'org'. It is SQL text over the table's own
// `room_id`, so it suits only tables with that column; `chat_rooms` tests `kind` directly instead.
constexpr SV kOrgRoom = "room_id IN (SELECT id FROM chat_rooms WHERE kind = 'org')";

// For tables with no restrictions: the plural alias repeats the table name, and the three empty
// optionals mean no merge list, no snapshot list and no share predicate.
constexpr SyncedEntity plain(SV table, SV type) { return {table, type, table, std::nullopt, std::nullopt, std::nullopt}; }

template <std::size_t N>
constexpr std::span<const SV> cols(const std::array<SV, N>& a) {
  return std::span<const SV>(a.data(), a.size());
}

// The size must match the rows: one row too many does not compile, while one too few leaves a
// blank row at the end, which a lookup of an empty name would match.
const std::array<SyncedEntity, 53> kRegistry{{
    plain("patients", "patient"),
    plain("appointments", "appointment"),
    plain("calendar_sync_links", "calendar_sync_link"),
    plain("records", "record"),
    plain("inventory_categories", "inventory_category"),
    plain("inventory_locations", "inventory_location"),
    {"inventory_stock", "inventory_stock", "inventory_stock", cols(kInventoryStockMerge), std::nullopt, std::nullopt},
    plain("inventory_transactions", "inventory_transaction"),
    {"inventory_lots", "inventory_lot", "inventory_lots", cols(kInventoryLotsMerge), std::nullopt, std::nullopt},
    plain("purchase_orders", "purchase_order"),
    {"inventory_items", "inventory_item", "inventory_items", cols(kInventoryItemsMerge), std::nullopt, std::nullopt},
    plain("service_categories", "service_category"),
    plain("services", "service"),
    plain("invoices", "invoice"),
    plain("invoice_items", "invoice_item"),
    plain("payments", "payment"),
    plain("staff", "staff"),
    plain("prescription_templates", "prescription_template"),
    plain("prescription_template_items", "prescription_template_item"),
    plain("treatment_plan_templates", "treatment_plan_template"),
    plain("treatment_template_milestones", "treatment_template_milestone"),
    plain("treatment_template_materials", "treatment_template_material"),
    plain("appointment_treatment_plans", "appointment_treatment_plan"),
    plain("appointment_prescriptions", "appointment_prescription"),
    plain("patient_followups", "patient_followup"),
    plain("documents", "document"),
    {"users", "user", "users", cols(kUsersColumns), cols(kUsersColumns), std::nullopt},
    plain("branding", "branding"),
    plain("practice_profile", "practice_profile"),
    plain("member_specialties", "member_specialty"),
    plain("record_templates", "record_template"),
    plain("dental_conditions", "dental_condition"),
    {"dental_images", "dental_image", "dental_images", cols(kDentalImagesColumns), cols(kDentalImagesColumns),
     std::nullopt},
    plain("perio_exams", "perio_exam"),
    plain("perio_measurements", "perio_measurement"),
    plain("dental_procedures", "dental_procedure"),
    plain("dental_treatment_items", "dental_treatment_item"),
    plain("lab_cases", "lab_case"),
    plain("patient_recare", "patient_recare"),
    plain("operatories", "operatory"),
    plain("appointment_services", "appointment_service"),
    plain("appointment_materials_planned", "appointment_material_planned"),
    plain("appointment_materials_used", "appointment_material_used"),
    plain("visit_completions", "visit_completion"),
    plain("visit_completion_lines", "visit_completion_line"),
    plain("appointment_material_sources", "appointment_material_source"),
    plain("service_materials", "service_material"),
    {"chat_rooms", "chat_room", "chat_rooms", std::nullopt, std::nullopt, SV("kind = 'org'")},
    {"chat_room_members", "chat_room_member", "chat_room_members", std::nullopt, std::nullopt, kOrgRoom},
    {"chat_messages", "chat_message", "chat_messages", std::nullopt, std::nullopt, kOrgRoom},
    {"chat_read_state", "chat_read_state", "chat_read_state", std::nullopt, std::nullopt, kOrgRoom},
    {"chat_message_reactions", "chat_message_reaction", "chat_message_reactions", std::nullopt, std::nullopt,
     kOrgRoom},
    {"org_device_keys", "org_device_key", "org_device_keys", cols(kOrgDeviceKeysColumns),
     cols(kOrgDeviceKeysColumns), std::nullopt},
}};

}  // namespace

std::span<const SyncedEntity> synced_entities() { return kRegistry; }

// Accepts either form, so "patient" and "patients" both give the first row.
const SyncedEntity* find_synced_entity_by_type(std::string_view name) {
  for (const auto& e : kRegistry)
    if (e.entity_type == name || e.plural_alias == name) return &e;
  return nullptr;
}

// Stricter than the lookup by type: "patients" is found, but "patient" gives null because only the
// table name is compared.
const SyncedEntity* find_synced_entity_by_table(std::string_view name) {
  for (const auto& e : kRegistry)
    if (e.table_name == name) return &e;
  return nullptr;
}

}  // namespace kalvoro::db
