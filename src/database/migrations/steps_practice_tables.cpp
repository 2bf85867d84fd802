// Core tables, schema alignment, inventory, services, billing, staff and recurrence.
#include <fmt/format.h>

#include "database/migrations/schema.hpp"
#include "database/migrations/steps.hpp"

namespace kalvoro::db::migrations {

namespace {

// Begins at the opening parenthesis, without a table name, so that step_02 can put it after either
// appointments or appointments_new. A fresh database and a converted one therefore end up with the
// same columns.
constexpr std::string_view kAppointmentsColumns = R"( (
  id TEXT PRIMARY KEY,
  patient_id TEXT NOT NULL,
  date TEXT NOT NULL,
  start_time TEXT NOT NULL,
  end_time TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'scheduled',
  appointment_type TEXT NOT NULL DEFAULT 'consultation',
  service_id TEXT,
  service_fee REAL DEFAULT 0,
  notes TEXT,
  cancellation_reason TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE
))";

// These name the table appointments, so in the conversion they run after the rename. By then the
// old table's indexes are gone; earlier, IF NOT EXISTS could have found the same names in use and
// skipped them.
constexpr std::string_view kAppointmentsIndexes = R"(
CREATE INDEX IF NOT EXISTS idx_appointments_patient ON appointments(patient_id);
CREATE INDEX IF NOT EXISTS idx_appointments_date ON appointments(date);
CREATE INDEX IF NOT EXISTS idx_appointments_status ON appointments(status);
)";

}  // namespace

// IF NOT EXISTS leaves a table that is already there untouched, even when its columns differ,
// which is why step_02 probes the layout instead of assuming this one. records.appointment_id
// carries no foreign key, so deleting an appointment leaves the id in its records, while deleting
// a patient removes that patient's records.
Status step_01(Connection& db, const StepContext&) {
  return exec(db, R"(
CREATE TABLE IF NOT EXISTS patients (
  id TEXT PRIMARY KEY,
  first_name TEXT NOT NULL,
  last_name TEXT NOT NULL,
  email TEXT,
  phone TEXT,
  date_of_birth TEXT,
  gender TEXT,
  address TEXT,
  city TEXT,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS records (
  id TEXT PRIMARY KEY,
  patient_id TEXT NOT NULL,
  appointment_id TEXT,
  record_type TEXT NOT NULL,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_records_patient ON records(patient_id);
CREATE INDEX IF NOT EXISTS idx_records_type ON records(record_type);
CREATE TABLE IF NOT EXISTS branding (
  id INTEGER PRIMARY KEY DEFAULT 1,
  practice_name TEXT NOT NULL DEFAULT 'My Practice',
  tagline TEXT,
  logo_path TEXT,
  primary_color TEXT DEFAULT '#0066CC',
  secondary_color TEXT DEFAULT '#004499',
  address TEXT,
  phone TEXT,
  email TEXT,
  website TEXT,
  tax_id TEXT,
  invoice_footer TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)");
}

// Extends patients, then brings appointments to the current layout. A table with title but no
// appointment_type is converted, a database with neither column gets a new table, and a table that
// already has appointment_type is left alone. The order of the probes matters, because a table put
// back under its name has to be examined like any other.
Status step_02(Connection& db, const StepContext&) {
  // Each column on its own probe: a start interrupted part-way through the batch (or a hand-grown
  // layout holding only some of them) still gets the rest.
  static constexpr std::string_view kPatientColumns[][2] = {
      {"postal_code", "TEXT"},
      {"country", "TEXT DEFAULT 'AR'"},
      {"id_type", "TEXT"},
      {"id_number", "TEXT"},
      {"blood_type", "TEXT"},
      {"allergies", "TEXT"},
      {"emergency_contact_name", "TEXT"},
      {"emergency_contact_phone", "TEXT"},
      {"insurance_provider", "TEXT"},
      {"insurance_number", "TEXT"},
      {"is_active", "INTEGER DEFAULT 1"},
  };
  auto has_patients = has_table(db, "patients");
  if (!has_patients) return fail(has_patients.error());
  // ALTER TABLE would fail on a missing table, so without patients the columns are skipped and the
  // step goes on to appointments.
  if (*has_patients) {
    for (const auto& c : kPatientColumns) {
      if (auto r = add_column_if_missing(db, "patients", c[0], c[1]); !r) return r;
    }
  }

  auto has_appointments = has_table(db, "appointments");
  if (!has_appointments) return fail(has_appointments.error());
  auto has_old = has_table(db, "appointments_old");
  if (!has_old) return fail(has_old.error());
  // The rename happens only when the name appointments is free. If both tables exist, the live one
  // is used and appointments_old stays as it is.
  if (*has_old && !*has_appointments) {
    // An older program stopped right after renaming the table away; put it back.
    if (auto r = exec(db, "ALTER TABLE appointments_old RENAME TO appointments"); !r) return r;
  }

  // Probed after the possible rename above, so that a restored table is judged by its own columns.
  // Probed earlier, it would have looked absent, and the create branch below would have left its
  // old layout in place.
  auto has_title = has_column(db, "appointments", "title");
  if (!has_title) return fail(has_title.error());
  auto has_type = has_column(db, "appointments", "appointment_type");
  if (!has_type) return fail(has_type.error());

  if (*has_title && !*has_type) {
    // Older layout (a free-text title and full timestamps). Copy into a new table and swap it in
    // as one transaction with foreign-key enforcement off: renaming the live table would point
    // the children's foreign keys at the old copy, and dropping it with enforcement on would
    // delete or orphan their rows.
    return with_foreign_keys_off(db, [](Connection& c) -> Status {
      // Timestamps are cut by position. "YYYY-MM-DDT14:30:00" gives characters 1 to 10 as the date
      // and 12 to 16 as "14:30"; the separator at 11 is skipped, so a space works as well as a T.
      // A bare date has length 10 and gets 09:00 as its start or 10:00 as its end. The date comes
      // from start_time alone. The title becomes the appointment type, or 'consultation' when
      // NULL, and description becomes the notes.
      const std::string statements[] = {
          "DROP TABLE IF EXISTS appointments_new",
          fmt::format("CREATE TABLE appointments_new{}", kAppointmentsColumns),
          R"(INSERT INTO appointments_new (id, patient_id, date, start_time, end_time, status, appointment_type, notes, created_at, updated_at)
SELECT id, patient_id,
  substr(start_time, 1, 10),
  CASE WHEN length(start_time) > 10 THEN substr(start_time, 12, 5) ELSE '09:00' END,
  CASE WHEN length(end_time) > 10 THEN substr(end_time, 12, 5) ELSE '10:00' END,
  status,
  COALESCE(title, 'consultation'),
  description,
  created_at, updated_at
FROM appointments)",
          "DROP TABLE appointments",
          "ALTER TABLE appointments_new RENAME TO appointments",
          std::string(kAppointmentsIndexes),
      };
      // The order is fixed: clear any leftover copy, create, fill, drop the old table, take over
      // its name, then index. The first error ends the loop and is returned before the old table
      // is dropped if the copy itself failed.
      for (const auto& sql : statements) {
        if (auto r = c.exec(sql); !r) return r;
      }
      return ok();
    });
  }
  // Neither column found is taken as no appointments table yet. The table text and the index text
  // go out as one script, hence the semicolon placed between them.
  if (!*has_title && !*has_type) {
    return exec(db, fmt::format("CREATE TABLE IF NOT EXISTS appointments{};{}", kAppointmentsColumns,
                                kAppointmentsIndexes));
  }
  return ok();
}

// Stock starts here without limits on sign or movement type; steps 69, 70 and 72 add those checks
// by rebuilding the tables. Changing these definitions would not reach databases where the tables
// already exist, so a new column or check needs a step of its own.
Status step_03(Connection& db, const StepContext&) {
  // The delete rules differ on purpose of use: removing an item takes its service lines, plans and
  // movements with it, but a used-material row stays with item_id set to NULL, keeping its
  // quantity and unit cost. That column is nullable for this reason, and also lets a row describe
  // another expense with no item. A service can list the same item once only, through the UNIQUE
  // pair.
  static constexpr std::string_view kScripts[] = {
      R"(CREATE TABLE IF NOT EXISTS inventory_categories (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  color TEXT DEFAULT '#6B7280',
  is_active INTEGER DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);)",
      R"(CREATE TABLE IF NOT EXISTS inventory_items (
  id TEXT PRIMARY KEY,
  category_id TEXT,
  name TEXT NOT NULL,
  description TEXT,
  sku TEXT,
  unit TEXT NOT NULL DEFAULT 'unit',
  quantity_in_stock REAL NOT NULL DEFAULT 0,
  min_stock_alert REAL DEFAULT 10,
  cost_per_unit REAL NOT NULL DEFAULT 0,
  supplier TEXT,
  is_active INTEGER DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (category_id) REFERENCES inventory_categories(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_inventory_category ON inventory_items(category_id);
CREATE INDEX IF NOT EXISTS idx_inventory_sku ON inventory_items(sku);
CREATE INDEX IF NOT EXISTS idx_inventory_active ON inventory_items(is_active);)",
      R"(CREATE TABLE IF NOT EXISTS service_categories (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  color TEXT DEFAULT '#6366f1',
  is_active INTEGER DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_service_categories_active ON service_categories(is_active);)",
      R"(CREATE TABLE IF NOT EXISTS services (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  category TEXT,
  default_duration INTEGER DEFAULT 30,
  base_price REAL NOT NULL DEFAULT 0,
  is_active INTEGER DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_services_active ON services(is_active);
CREATE INDEX IF NOT EXISTS idx_services_category ON services(category);)",
      R"(CREATE TABLE IF NOT EXISTS service_materials (
  id TEXT PRIMARY KEY,
  service_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  quantity_needed REAL NOT NULL DEFAULT 1,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (service_id) REFERENCES services(id) ON DELETE CASCADE,
  FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE,
  UNIQUE(service_id, item_id)
);
CREATE INDEX IF NOT EXISTS idx_service_materials_service ON service_materials(service_id);
CREATE INDEX IF NOT EXISTS idx_service_materials_item ON service_materials(item_id);)",
      R"(CREATE TABLE IF NOT EXISTS appointment_materials_planned (
  id TEXT PRIMARY KEY,
  appointment_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  quantity_planned REAL NOT NULL DEFAULT 1,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE CASCADE,
  FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_apt_materials_planned_apt ON appointment_materials_planned(appointment_id);
CREATE INDEX IF NOT EXISTS idx_apt_materials_planned_item ON appointment_materials_planned(item_id);)",
      R"(CREATE TABLE IF NOT EXISTS appointment_materials_used (
  id TEXT PRIMARY KEY,
  appointment_id TEXT NOT NULL,
  item_id TEXT,
  quantity_used REAL NOT NULL DEFAULT 1,
  unit_cost REAL NOT NULL DEFAULT 0,
  is_other_expense INTEGER DEFAULT 0,
  other_expense_description TEXT,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE CASCADE,
  FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_apt_materials_used_apt ON appointment_materials_used(appointment_id);
CREATE INDEX IF NOT EXISTS idx_apt_materials_used_item ON appointment_materials_used(item_id);)",
      R"(CREATE TABLE IF NOT EXISTS inventory_transactions (
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL,
  transaction_type TEXT NOT NULL,
  quantity REAL NOT NULL,
  reference_type TEXT,
  reference_id TEXT,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_inv_trans_item ON inventory_transactions(item_id);
CREATE INDEX IF NOT EXISTS idx_inv_trans_type ON inventory_transactions(transaction_type);
CREATE INDEX IF NOT EXISTS idx_inv_trans_date ON inventory_transactions(created_at);)",
      R"(INSERT OR IGNORE INTO inventory_categories (id, name, description, color) VALUES
  ('cat-consumables', 'Consumables', 'Single-use items like gloves, syringes, gauze', '#10B981'),
  ('cat-medications', 'Medications', 'Medicines and pharmaceutical products', '#3B82F6'),
  ('cat-equipment', 'Equipment', 'Reusable medical equipment', '#8B5CF6'),
  ('cat-anesthesia', 'Anesthesia', 'Anesthetic supplies and medications', '#F59E0B'),
  ('cat-tools', 'Tools', 'Medical tools and instruments', '#6366F1');)",
  };
  // Each script can be repeated: tables and indexes are skipped when present, and the seeded
  // categories have fixed ids, so OR IGNORE leaves a renamed or recoloured one as the user has it.
  // The seeds come last because they need the inventory_categories table from the first script.
  for (auto sql : kScripts) {
    if (auto r = exec(db, sql); !r) return r;
  }
  return ok();
}

// Deleting a patient removes the invoices, and through them their items and payments. Deleting an
// appointment only clears the link, so the invoice remains.
Status step_04(Connection& db, const StepContext&) {
  // Line totals, subtotal, tax, total and amount_paid are stored values. No check or trigger here
  // ties them to the items and payments, so code that adds a line or a payment has to update the
  // invoice as well. An invoice_number can be used once only across all patients and statuses,
  // drafts included.
  static constexpr std::string_view kScripts[] = {
      R"(CREATE TABLE IF NOT EXISTS invoices (
  id TEXT PRIMARY KEY,
  invoice_number TEXT NOT NULL UNIQUE,
  patient_id TEXT NOT NULL,
  appointment_id TEXT,
  status TEXT NOT NULL DEFAULT 'draft',
  issue_date TEXT NOT NULL,
  due_date TEXT,
  subtotal REAL NOT NULL DEFAULT 0,
  tax_rate REAL DEFAULT 0,
  tax_amount REAL DEFAULT 0,
  discount_amount REAL DEFAULT 0,
  total REAL NOT NULL DEFAULT 0,
  amount_paid REAL DEFAULT 0,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE,
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_invoices_patient ON invoices(patient_id);
CREATE INDEX IF NOT EXISTS idx_invoices_status ON invoices(status);
CREATE INDEX IF NOT EXISTS idx_invoices_date ON invoices(issue_date);
CREATE INDEX IF NOT EXISTS idx_invoices_number ON invoices(invoice_number);)",
      R"(CREATE TABLE IF NOT EXISTS invoice_items (
  id TEXT PRIMARY KEY,
  invoice_id TEXT NOT NULL,
  description TEXT NOT NULL,
  quantity REAL NOT NULL DEFAULT 1,
  unit_price REAL NOT NULL DEFAULT 0,
  total REAL NOT NULL DEFAULT 0,
  item_type TEXT DEFAULT 'service',
  reference_id TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (invoice_id) REFERENCES invoices(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_invoice_items_invoice ON invoice_items(invoice_id);)",
      R"(CREATE TABLE IF NOT EXISTS payments (
  id TEXT PRIMARY KEY,
  invoice_id TEXT NOT NULL,
  amount REAL NOT NULL,
  payment_method TEXT NOT NULL DEFAULT 'cash',
  payment_date TEXT NOT NULL,
  reference_number TEXT,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (invoice_id) REFERENCES invoices(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_payments_invoice ON payments(invoice_id);
CREATE INDEX IF NOT EXISTS idx_payments_date ON payments(payment_date);)",
  };
  // Invoices come first because items and payments refer to them. An error stops the loop, and a
  // repeated run passes over what was already created.
  for (auto sql : kScripts) {
    if (auto r = exec(db, sql); !r) return r;
  }
  return ok();
}

// Creates the staff table before linking appointments to it. Both parts can be repeated: the table
// and its indexes are skipped when present, and the column is added only if it is missing.
Status step_05(Connection& db, const StepContext&) {
  if (auto r = exec(db, R"(CREATE TABLE IF NOT EXISTS staff (
  id TEXT PRIMARY KEY,
  first_name TEXT NOT NULL,
  last_name TEXT NOT NULL,
  email TEXT,
  phone TEXT,
  role TEXT NOT NULL DEFAULT 'assistant',
  specialty TEXT,
  license_number TEXT,
  hire_date TEXT,
  hourly_rate REAL DEFAULT 0,
  is_active INTEGER DEFAULT 1,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_staff_role ON staff(role);
CREATE INDEX IF NOT EXISTS idx_staff_active ON staff(is_active);)");
      !r) {
    return r;
  }
  // staff_id is plain text without a REFERENCES clause, so the database accepts an id with no
  // staff row, and deleting a staff member leaves the id in the appointments. Appointments already
  // stored get NULL, meaning that nobody is assigned.
  return add_column_if_missing(db, "appointments", "staff_id", "TEXT");
}

Status step_06(Connection& db, const StepContext&) {
  auto present = has_column(db, "appointments", "recurrence_pattern");
  if (!present) return fail(present.error());
  if (*present) return ok();
  // Errors from these four statements are dropped, so a column that already exists does not keep
  // the following ones from being added. All four are nullable without a default, so appointments
  // already stored read as having no recurrence.
  exec_ignoring_error(db, "ALTER TABLE appointments ADD COLUMN recurrence_pattern TEXT");
  exec_ignoring_error(db, "ALTER TABLE appointments ADD COLUMN recurrence_end_date TEXT");
  exec_ignoring_error(db, "ALTER TABLE appointments ADD COLUMN recurrence_parent_id TEXT");
  exec_ignoring_error(db, "ALTER TABLE appointments ADD COLUMN recurrence_count INTEGER");
  return ok();
}

}  // namespace kalvoro::db::migrations
