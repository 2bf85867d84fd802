/*
 * Compares a live database with two fixed name lists and runs SQLite's own maintenance statements
 * on it. Each public function borrows one connection from the pool and keeps it until it returns,
 * so its steps run on the same connection. Lookups go through two private helpers: one asks
 * sqlite_master whether a name exists and passes query errors on, the other reads a single integer
 * and turns every failure into an empty value. That difference decides which problems end a report
 * and which only leave a gap in it. The table list drives both the health report and the row
 * counts, so a change to it alters both.
 */
#include "database/health_check.hpp"

#include <charconv>

#include "store/sqlite.hpp"

namespace kalvoro::db {

// The size is part of the type and is repeated in the header's declaration, so adding or removing
// a name means changing both numbers. A number larger than the list still compiles and pads it
// with empty names, which the health report would then list as missing. The order matters too: row
// counts come out in it, and the first name appears in the error for a failed connection.
const std::array<std::string_view, 73> kExpectedTables{{
    "patients", "appointments", "records", "prescription_templates", "prescription_template_items",
    "treatment_plan_templates", "treatment_template_milestones", "treatment_template_materials",
    "appointment_treatment_plans", "appointment_prescriptions", "patient_followups", "patient_recare",
    "inventory_categories", "inventory_items", "inventory_transactions", "inventory_locations", "inventory_lots",
    "inventory_stock", "service_categories", "services", "service_materials", "appointment_services",
    "appointment_materials_planned", "appointment_material_sources", "appointment_materials_used", "purchase_orders",
    "po_receipt_baselines", "visit_completions", "visit_completion_lines", "invoices", "invoice_items", "payments",
    "legacy_invoice_rows", "staff", "users", "sessions", "roles", "audit_log", "member_specialties",
    "dental_conditions", "dental_images", "dental_procedures", "dental_treatment_items", "perio_exams",
    "perio_measurements", "lab_cases", "record_templates", "operatories", "chat_rooms", "chat_room_members",
    "chat_messages", "chat_messages_fts", "chat_message_reactions", "chat_read_state", "chat_outbox",
    "chat_delivery_queue", "chat_room_key_queue", "org_device_keys", "calendar_sync_links", "branding", "settings",
    "documents", "notifications", "backup_settings", "org_member_mirror", "practice_profile", "sync_changelog",
    "field_timestamps", "sync_invitations", "local_sync_peers", "sync_stuck_changes", "sync_undelivered_report",
    "sync_field_capture",
}};

// The same size rule applies here. Only index names are compared, so an index that exists under
// the right name but covers other columns still counts as present.
const std::array<std::string_view, 125> kExpectedIndexes{{
    "idx_records_patient", "idx_records_type", "idx_records_appointment", "idx_appointments_patient",
    "idx_appointments_date", "idx_appointments_status", "idx_appointments_staff", "idx_appointments_assignment",
    "idx_appointments_date_status", "idx_appointments_patient_status", "idx_inventory_category", "idx_inventory_sku",
    "idx_inventory_active", "idx_inventory_items_locked_by", "idx_inventory_locations_parent",
    "idx_inventory_lots_expiry", "idx_inventory_lots_item", "idx_inventory_stock_item",
    "idx_inventory_stock_location", "idx_inv_trans_item", "idx_inv_trans_type", "idx_inv_trans_date",
    "idx_inv_trans_item_created", "idx_inv_trans_lot", "idx_inv_trans_reference", "idx_inv_trans_ref_completion",
    "idx_apt_materials_used_completion", "idx_visit_completions_apt", "idx_visit_completion_lines_apt",
    "idx_service_categories_active", "idx_services_active", "idx_services_category", "idx_services_locked_by",
    "idx_service_materials_service", "idx_service_materials_item", "idx_appointment_services_appointment",
    "idx_appointment_services_service", "idx_appointment_services_order", "idx_apt_materials_planned_apt",
    "idx_apt_materials_planned_item", "idx_apt_materials_used_apt", "idx_apt_materials_used_item",
    "idx_apt_material_sources_apt", "idx_apt_material_sources_planned", "idx_apt_material_sources_source",
    "idx_purchase_orders_status", "idx_invoices_patient", "idx_invoices_status", "idx_invoices_date",
    "idx_invoices_number", "idx_invoices_appointment", "idx_invoice_items_invoice", "idx_invoice_items_reference",
    "idx_payments_invoice", "idx_payments_date", "idx_payments_idempotency", "idx_staff_role", "idx_staff_active",
    "idx_documents_patient", "idx_documents_record", "idx_documents_category", "idx_users_username",
    "idx_users_email", "idx_users_staff", "idx_sessions_user", "idx_sessions_token", "idx_sessions_expires",
    "idx_roles_name", "idx_roles_active", "idx_pt_active", "idx_pt_name", "idx_pti_template", "idx_pti_item",
    "idx_tpt_active", "idx_tpt_name", "idx_ttm_template", "idx_ttmat_template", "idx_ttmat_item", "idx_atp_appt",
    "idx_atp_template", "idx_ap_appt", "idx_ap_template", "idx_pf_patient", "idx_pf_due", "idx_pf_assigned",
    "idx_pf_completed", "idx_recare_patient", "idx_record_templates_specialty", "idx_dental_conditions_patient",
    "idx_dental_images_patient", "idx_dental_treatment_items_patient", "idx_perio_exams_patient",
    "idx_perio_meas_exam", "idx_lab_cases_patient", "idx_chat_members_room", "idx_chat_members_user",
    "idx_chat_messages_room_sent", "idx_chat_reactions_message", "idx_chat_read_state_user",
    "idx_chat_outbox_message", "idx_chat_delivery_queue_target", "idx_chat_room_key_queue_target",
    "idx_chat_room_key_queue_natural", "idx_org_device_keys_user", "idx_cal_links_appointment",
    "idx_cal_links_status", "idx_audit_log_user", "idx_audit_log_action", "idx_audit_log_entity",
    "idx_audit_log_date", "idx_notifications_user", "idx_notifications_unread", "idx_notifications_type",
    "idx_notifications_entity", "idx_notifications_created", "idx_settings_scope", "idx_org_member_mirror_status",
    "idx_sync_changelog_pending", "idx_sync_changelog_entity", "idx_field_ts_entity", "idx_field_ts_device",
    "idx_sync_inv_code", "idx_sync_inv_expires", "idx_sync_invitations_used_by_device", "idx_local_peers_org",
}};

namespace {

// Name and type are bound as parameters and must match exactly, including case. A failed query
// comes back as an error, so callers can tell "absent" from "could not look".
Result<bool> present(Connection& db, std::string_view type, std::string_view name) {
  auto n = db.query_value("SELECT COUNT(*) FROM sqlite_master WHERE type = ? AND name = ?", type, name);
  if (!n) return fail(n.error());
  if (!*n) return false;
  auto* count = std::get_if<std::int64_t>(&**n);
  return count && *count > 0;
}

std::optional<std::int64_t> pragma_int(Connection& db, std::string_view pragma) {
  auto v = db.query_value(pragma);
  if (!v || !*v) return std::nullopt;
  if (auto* n = std::get_if<std::int64_t>(&**v)) return *n;
  // Some pragmas (page_size under SQLCipher) answer with the number as text.
  if (auto* text = std::get_if<std::string>(&**v)) {
    std::int64_t n = 0;
    // The whole text must be a number: "4096" gives 4096, while "4096 kb" stops early at the space
    // and empty text fails to parse, so both give no value.
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec == std::errc() && end == text->data() + text->size()) return n;
  }
  return std::nullopt;
}

}  // namespace

DatabaseHealth get_database_health(const PoolHandle& pool) {
  DatabaseHealth health;
  auto conn = pool->acquire();
  if (!conn) {
    health.error_message = "Failed to check table " + std::string(kExpectedTables.front()) + ": " + conn.error();
    return health;
  }
  Connection& db = conn->get();
  for (std::string_view table : kExpectedTables) {
    auto there = present(db, "table", table);
    if (!there) {
      // A fresh report drops the missing tables gathered so far, so a half-finished check is not
      // mistaken for a full list. Only the error and the default totals remain.
      DatabaseHealth failed;
      failed.error_message = "Failed to check table " + std::string(table) + ": " + there.error();
      return failed;
    }
    if (!*there) health.missing_tables.emplace_back(table);
  }
  for (std::string_view index : kExpectedIndexes) {
    auto there = present(db, "index", index);
    // Unlike the table loop, a failed lookup does not end the report here; the index is simply
    // counted as missing.
    if (!there || !*there) health.missing_indexes.emplace_back(index);
  }
  auto pages = pragma_int(db, "PRAGMA page_count");
  auto page_size = pages ? pragma_int(db, "PRAGMA page_size") : std::nullopt;
  // Shifting right by 10 divides by 1024 and rounds down: 300 pages of 4096 bytes are 1228800
  // bytes, giving 1200. If either number is unknown the size stays empty, which has no effect on
  // the health verdict.
  if (pages && page_size) health.database_size_kb = (*pages * *page_size) >> 10;
  if (health.missing_tables.empty() && health.missing_indexes.empty()) {
    health.is_healthy = true;
  } else {
    health.error_message = std::to_string(health.missing_tables.size()) + " missing tables, " +
                           std::to_string(health.missing_indexes.size()) + " missing indexes";
  }
  return health;
}

Result<std::vector<TableStatistic>> get_table_statistics(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  Connection& db = conn->get();
  std::vector<TableStatistic> out;
  for (std::string_view table : kExpectedTables) {
    auto there = present(db, "table", table);
    if (!there) return fail(there.error());
    // Absent tables are left out, so the result can be shorter than the list and must be matched
    // by name, not by position.
    if (!*there) continue;
    // The name comes from the fixed list above, never from outside.
    auto n = pragma_int(db, "SELECT COUNT(*) FROM " + quote_identifier(table));
    // A failed count is recorded as -1 and the loop goes on, whereas a failed existence check
    // above ends the whole call.
    out.push_back({std::string(table), n ? static_cast<std::int32_t>(*n) : -1});
  }
  return out;
}

Result<std::string> run_integrity_check(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  auto v = conn->get().query_value("PRAGMA integrity_check");
  if (!v) return fail(v.error());
  if (!*v) return fail(std::string("no rows returned by a query that expected to return at least one row"));
  // Damage found by SQLite also arrives here as a successful result holding the description, so
  // callers must compare the text with "ok".
  if (auto* text = std::get_if<std::string>(&**v)) return *text;
  return fail(std::string("integrity check answered a value that is not text"));
}

Result<std::string> optimize_database(const PoolHandle& pool, BackupRunLock& run_lock) {
  // Taken before the connection, so a refusal never occupies one. Locals are destroyed in reverse
  // order, so the connection is let go before this guard.
  auto guard = run_lock.try_acquire();
  if (!guard) return fail(std::string(kBackupRunningRefusal));
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  // SQLite refuses VACUUM inside an open transaction, so it is run as a statement of its own.
  if (auto r = conn->get().exec("VACUUM"); !r) return fail(r.error());
  return std::string("Database optimized successfully");
}

}  // namespace kalvoro::db
