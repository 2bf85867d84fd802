// Template-based clinical entities, branding defaults, value fingerprints, legacy column removal,
// indexes, sample flags and typed patient identifiers.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/migrations/schema.hpp"
#include "database/migrations/steps.hpp"

namespace kalvoro::db::migrations {

namespace {

// Moves an open database from one schema step to the next, through functions that share nothing
// but the connection they are given. The table lists and SQL texts at the top feed step_30, while
// two small helpers serve the branding steps and the identifier backfill. A step ends at the first
// error it returns, and the one tolerated failure is the column drop in step_30. Changes are
// guarded by a look at the current schema or by IF EXISTS and IF NOT EXISTS, so a repeated run
// passes over what is already in place. Table and column names are formatted straight into the
// SQL, so they must stay fixed constants.
constexpr std::string_view kTemplateTables[] = {
    "treatment_plan_templates", "treatment_template_milestones", "treatment_template_materials",
    "prescription_templates",   "prescription_template_items",
};
// Kept apart from kTemplateTables because step_30 gives these the sync columns but makes no
// is_sample pass over them. A link table that already existed without that column gets it in
// step_37.
constexpr std::string_view kLinkTables[] = {"appointment_treatment_plans", "appointment_prescriptions",
                                            "patient_followups"};

// Run from top to bottom, so an index must stay below the table it names. The delete rules act
// only on real deletes with foreign keys enforced; setting is_deleted to 1 triggers none of them.
// A template takes its own child rows with it, but RESTRICT keeps it while an appointment row
// still points to it. A prescription item outlives its inventory item, because the link becomes
// NULL and medication_name is required; a planned material instead blocks the deletion of its
// item.
constexpr std::string_view kClinicalEntities[] = {
    R"(CREATE TABLE IF NOT EXISTS treatment_plan_templates (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  diagnosis TEXT,
  expected_sessions INTEGER NOT NULL DEFAULT 1,
  estimated_duration_days INTEGER,
  color TEXT,
  is_active INTEGER NOT NULL DEFAULT 1,
  notes TEXT,
  created_by TEXT,
  sync_version INTEGER NOT NULL DEFAULT 0,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  is_sample INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (created_by) REFERENCES staff(id) ON DELETE SET NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_tpt_active ON treatment_plan_templates(is_active)",
    "CREATE INDEX IF NOT EXISTS idx_tpt_name ON treatment_plan_templates(name)",
    R"(CREATE TABLE IF NOT EXISTS treatment_template_milestones (
  id TEXT PRIMARY KEY,
  template_id TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT,
  day_offset INTEGER,
  order_index INTEGER NOT NULL DEFAULT 0,
  sync_version INTEGER NOT NULL DEFAULT 0,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  is_sample INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (template_id) REFERENCES treatment_plan_templates(id) ON DELETE CASCADE
))",
    "CREATE INDEX IF NOT EXISTS idx_ttm_template ON treatment_template_milestones(template_id)",
    R"(CREATE TABLE IF NOT EXISTS treatment_template_materials (
  id TEXT PRIMARY KEY,
  template_id TEXT NOT NULL,
  inventory_item_id TEXT NOT NULL,
  planned_quantity REAL NOT NULL,
  notes TEXT,
  sync_version INTEGER NOT NULL DEFAULT 0,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  is_sample INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (template_id) REFERENCES treatment_plan_templates(id) ON DELETE CASCADE,
  FOREIGN KEY (inventory_item_id) REFERENCES inventory_items(id) ON DELETE RESTRICT
))",
    "CREATE INDEX IF NOT EXISTS idx_ttmat_template ON treatment_template_materials(template_id)",
    "CREATE INDEX IF NOT EXISTS idx_ttmat_item ON treatment_template_materials(inventory_item_id)",
    R"(CREATE TABLE IF NOT EXISTS prescription_templates (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  diagnosis TEXT,
  is_active INTEGER NOT NULL DEFAULT 1,
  notes TEXT,
  created_by TEXT,
  sync_version INTEGER NOT NULL DEFAULT 0,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  is_sample INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (created_by) REFERENCES staff(id) ON DELETE SET NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_pt_active ON prescription_templates(is_active)",
    "CREATE INDEX IF NOT EXISTS idx_pt_name ON prescription_templates(name)",
    R"(CREATE TABLE IF NOT EXISTS prescription_template_items (
  id TEXT PRIMARY KEY,
  template_id TEXT NOT NULL,
  inventory_item_id TEXT,
  medication_name TEXT NOT NULL,
  dosage TEXT NOT NULL,
  frequency TEXT NOT NULL,
  duration TEXT,
  quantity_per_dispense REAL NOT NULL DEFAULT 1,
  instructions TEXT,
  refills_allowed INTEGER NOT NULL DEFAULT 0,
  order_index INTEGER NOT NULL DEFAULT 0,
  sync_version INTEGER NOT NULL DEFAULT 0,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  is_sample INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (template_id) REFERENCES prescription_templates(id) ON DELETE CASCADE,
  FOREIGN KEY (inventory_item_id) REFERENCES inventory_items(id) ON DELETE SET NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_pti_template ON prescription_template_items(template_id)",
    "CREATE INDEX IF NOT EXISTS idx_pti_item ON prescription_template_items(inventory_item_id)",
    R"(CREATE TABLE IF NOT EXISTS appointment_treatment_plans (
  id TEXT PRIMARY KEY,
  appointment_id TEXT NOT NULL,
  template_id TEXT NOT NULL,
  session_number INTEGER NOT NULL DEFAULT 1,
  is_final_session INTEGER NOT NULL DEFAULT 0,
  clinician_notes TEXT,
  sync_version INTEGER NOT NULL DEFAULT 0,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  is_sample INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE CASCADE,
  FOREIGN KEY (template_id) REFERENCES treatment_plan_templates(id) ON DELETE RESTRICT
))",
    "CREATE INDEX IF NOT EXISTS idx_atp_appt ON appointment_treatment_plans(appointment_id)",
    "CREATE INDEX IF NOT EXISTS idx_atp_template ON appointment_treatment_plans(template_id)",
    R"(CREATE TABLE IF NOT EXISTS appointment_prescriptions (
  id TEXT PRIMARY KEY,
  appointment_id TEXT NOT NULL,
  template_id TEXT NOT NULL,
  dosage_override TEXT,
  frequency_override TEXT,
  duration_override TEXT,
  dispensed_quantity REAL,
  clinician_notes TEXT,
  issued_at TEXT NOT NULL DEFAULT (datetime('now')),
  sync_version INTEGER NOT NULL DEFAULT 0,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  is_sample INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE CASCADE,
  FOREIGN KEY (template_id) REFERENCES prescription_templates(id) ON DELETE RESTRICT
))",
    "CREATE INDEX IF NOT EXISTS idx_ap_appt ON appointment_prescriptions(appointment_id)",
    "CREATE INDEX IF NOT EXISTS idx_ap_template ON appointment_prescriptions(template_id)",
    R"(CREATE TABLE IF NOT EXISTS patient_followups (
  id TEXT PRIMARY KEY,
  patient_id TEXT NOT NULL,
  appointment_id TEXT,
  treatment_template_id TEXT,
  reason TEXT NOT NULL,
  notes TEXT,
  channel TEXT NOT NULL DEFAULT 'phone',
  contact_snapshot TEXT,
  due_at TEXT NOT NULL,
  assigned_to_staff_id TEXT,
  completed_at TEXT,
  completed_by_staff_id TEXT,
  outcome TEXT,
  sync_version INTEGER NOT NULL DEFAULT 0,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  is_sample INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE,
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE SET NULL,
  FOREIGN KEY (treatment_template_id) REFERENCES treatment_plan_templates(id) ON DELETE SET NULL,
  FOREIGN KEY (assigned_to_staff_id) REFERENCES staff(id) ON DELETE SET NULL,
  FOREIGN KEY (completed_by_staff_id) REFERENCES staff(id) ON DELETE SET NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_pf_patient ON patient_followups(patient_id)",
    "CREATE INDEX IF NOT EXISTS idx_pf_due ON patient_followups(due_at)",
    "CREATE INDEX IF NOT EXISTS idx_pf_assigned ON patient_followups(assigned_to_staff_id)",
    "CREATE INDEX IF NOT EXISTS idx_pf_completed ON patient_followups(completed_at)",
};

// Adds the columns that branding lacks, in the order given. SQLite has no IF NOT EXISTS for ADD
// COLUMN and rejects a duplicate name, hence the check before each one. An error returns at once
// and leaves the columns already added to the caller's transaction.
Status branding_columns(Connection& db, std::initializer_list<std::pair<std::string_view, std::string_view>> cols) {
  for (const auto& [column, type] : cols) {
    auto present = has_column_bound(db, "branding", column);
    if (!present) return fail(present.error());
    if (*present) continue;
    if (auto r = db.exec(fmt::format("ALTER TABLE branding ADD COLUMN {} {}", column, type)); !r) return r;
  }
  return ok();
}

// Strips ASCII whitespace from both ends and returns a copy. For two spaces, "DNI" and a newline,
// b is 2 and e is 4, so three characters are kept.
std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  // Blank or empty input ends here; otherwise substr would be called with npos and throw
  // std::out_of_range.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Replaces the older treatment and prescription tables with the template-based set. Rows in the
// dropped tables are not copied anywhere, so the new tables start empty unless they already
// existed.
Status step_30(Connection& db, const StepContext&) {
  // The order matters wherever one of these tables references another: with foreign keys enforced,
  // SQLite deletes a table's rows before dropping it, and rows that still refer to them can make
  // that fail.
  for (std::string_view table : {"treatment_sessions", "treatment_plan_materials", "treatment_milestones",
                                 "treatment_plans", "prescription_items", "prescriptions", "medications"}) {
    if (auto r = db.exec(fmt::format("DROP TABLE IF EXISTS {}", table)); !r) return r;
  }
  auto linked = query_count(db, "SELECT COUNT(*) FROM pragma_table_info('appointments') WHERE name = 'treatment_plan_id'");
  if (!linked) return fail(linked.error());
  // SQLite refuses to drop a column that is indexed or part of a foreign key. Such a refusal
  // leaves the column where it is and does not stop the step.
  if (*linked >= 1) exec_ignoring_error(db, "ALTER TABLE appointments DROP COLUMN treatment_plan_id");

  for (auto sql : kClinicalEntities) {
    if (auto r = db.exec(sql); !r) return r;
  }
  // CREATE TABLE IF NOT EXISTS leaves an existing table untouched, whatever columns it has, so
  // this pass fills in the sync columns for tables made earlier. The DEFAULT 0 is required: SQLite
  // will not add a NOT NULL column without a non-null default, and existing rows then read as 0.
  auto column_pass = [&](std::string_view table) -> Status {
    if (auto r = add_column_if_missing_bound(db, table, "is_deleted", "INTEGER NOT NULL DEFAULT 0"); !r) return r;
    if (auto r = add_column_if_missing_bound(db, table, "last_modified_device", "TEXT"); !r) return r;
    return add_column_if_missing_bound(db, table, "sync_version", "INTEGER NOT NULL DEFAULT 0");
  };
  for (auto t : kTemplateTables) {
    if (auto r = column_pass(t); !r) return r;
  }
  for (auto t : kLinkTables) {
    if (auto r = column_pass(t); !r) return r;
  }
  // This is the only pass that gives an existing treatment_template_milestones its is_sample
  // column, since the list in step_37 does not name that table.
  for (auto t : kTemplateTables) {
    if (auto r = add_column_if_missing_bound(db, t, "is_sample", "INTEGER NOT NULL DEFAULT 0"); !r) return r;
  }
  return ok();
}

// The columns have no default, so an existing branding row reads NULL in them until a value is
// set.
Status step_31(Connection& db, const StepContext&) {
  return branding_columns(
      db, {{"default_tax_rate", "REAL"}, {"default_tax_name", "TEXT"}, {"default_patient_id_type", "TEXT"}});
}

// Fingerprints are not worked out here; rows already in field_timestamps keep a NULL value_hash,
// which readers must accept.
Status step_32(Connection& db, const StepContext&) { return add_column_if_missing(db, "field_timestamps", "value_hash", "TEXT"); }

// Drops two columns together with their data. Unlike the drop in step_30, a refusal by SQLite is
// returned and ends the step.
Status step_33(Connection& db, const StepContext&) {
  static constexpr std::string_view kColumns[][2] = {{"staff", "is_legacy_local_only"}, {"appointments", "room"}};
  for (const auto& [table, column] : kColumns) {
    // The column name is compared as a value and can be bound, whereas the table name is formatted
    // in. A missing table gives a count of 0 and is skipped like a missing column.
    auto v = db.query_value(fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = ?", table), column);
    if (!v) return fail(v.error());
    // The inner optional and the variant type are tested before std::get, which would throw if the
    // value were not an integer.
    const bool present = *v && std::holds_alternative<std::int64_t>(**v) && std::get<std::int64_t>(**v) > 0;
    if (!present) continue;
    if (auto r = db.exec(fmt::format("ALTER TABLE {} DROP COLUMN {}", table, column)); !r) return r;
  }
  return ok();
}

// Existing rows get NULL, not a currency, so code reading the column needs its own fallback.
Status step_34(Connection& db, const StepContext&) { return branding_columns(db, {{"default_currency", "TEXT"}}); }

// The four statements go through one exec call, and the tables must already exist. IF NOT EXISTS
// compares names only, so an index of the same name with other columns would stay as it is. The
// index on date and status also serves a search by date alone, but not an ordinary lookup by
// status alone.
Status step_35(Connection& db, const StepContext&) {
  return db.exec(R"(CREATE INDEX IF NOT EXISTS idx_appointments_date_status ON appointments(date, status);
CREATE INDEX IF NOT EXISTS idx_appointments_patient_status ON appointments(patient_id, status);
CREATE INDEX IF NOT EXISTS idx_invoices_appointment ON invoices(appointment_id);
CREATE INDEX IF NOT EXISTS idx_records_appointment ON records(appointment_id);)");
}

// NULL marks appointments without a value of their own, which stays distinct from a stored 0.
Status step_36(Connection& db, const StepContext&) {
  return add_column_if_missing(db, "appointments", "reminder_minutes_before", "INTEGER");
}

// Extends the sample flag to tables beyond those of step_30. Existing rows get 0, so data entered
// before this step counts as not being a sample.
Status step_37(Connection& db, const StepContext&) {
  static constexpr std::string_view kTables[] = {
      "payments", "appointment_treatment_plans", "appointment_prescriptions", "appointment_materials_planned",
      "appointment_material_sources", "appointment_materials_used", "appointment_services", "invoice_items",
      "service_materials", "treatment_template_materials", "prescription_template_items", "records", "invoices",
      "appointments", "treatment_plan_templates", "prescription_templates", "inventory_transactions",
      "inventory_lots", "inventory_stock", "purchase_orders", "inventory_items", "inventory_locations",
      "inventory_categories", "services", "service_categories", "staff", "patient_followups", "patients",
      "dental_conditions", "dental_procedures", "dental_treatment_items", "dental_images", "perio_exams",
      "perio_measurements", "lab_cases", "patient_recare", "operatories",
  };
  for (auto table : kTables) {
    auto exists = has_table_bound(db, table);
    if (!exists) return fail(exists.error());
    // Some listed tables may not exist in a given database; ALTER TABLE on one of those would fail
    // and end the step.
    if (!*exists) continue;
    if (auto r = add_column_if_missing_bound(db, table, "is_sample", "INTEGER NOT NULL DEFAULT 0"); !r) return r;
  }
  return ok();
}

// Copies the single id_type and id_number pair into a JSON list in identifiers, leaving the old
// columns unchanged. Only patients whose identifiers is NULL or empty are chosen, so a second run
// does not overwrite a list already there.
Status step_38(Connection& db, const StepContext&) {
  if (auto r = add_column_if_missing(db, "patients", "identifiers", "TEXT"); !r) return r;

  // The type stays optional because id_type may be NULL, while the query only lets through rows
  // that have a number.
  struct Candidate {
    std::string id;
    std::optional<std::string> type;
    std::string number;
  };
  // The rows are gathered first and the inner block ends the SELECT before any UPDATE. Updating
  // while it was still being stepped would change the very column it filters on, and SQLite does
  // not define whether such rows show up again.
  std::vector<Candidate> rows;
  {
    auto st = db.prepare(
        "SELECT id, id_type, id_number FROM patients WHERE (identifiers IS NULL OR identifiers = '') "
        "AND id_number IS NOT NULL AND TRIM(id_number) <> ''");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      // An empty result means the rows are used up; a failed step was already returned above, so a
      // partial read is never taken for a complete one.
      if (!*row) break;
      rows.push_back({st->text(0), st->opt_text(1), st->opt_text(2).value_or("")});
    }
  }
  for (const auto& row : rows) {
    // SQL TRIM removes only spaces, so a number made of a tab or newline passes the query and is
    // left out here.
    if (trim(row.number).empty()) continue;
    std::string type = row.type ? trim(*row.type) : std::string();
    // A NULL type and a blank one both end up as OTHER, so the stored type is never empty.
    if (type.empty()) type = "OTHER";
    nlohmann::ordered_json entry;
    entry["type"] = type;
    // The number is stored as it was, while the type is trimmed: type " passport " with number
    // "X12 " becomes [{"type":"passport","value":"X12 "}].
    entry["value"] = row.number;
    // Invalid UTF-8 in a legacy number must not abort the whole migration.
    const std::string text =
        nlohmann::ordered_json::array({entry}).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (auto r = db.execute("UPDATE patients SET identifiers = ? WHERE id = ?", text, row.id); !r) return r;
  }
  return ok();
}

}  // namespace kalvoro::db::migrations
