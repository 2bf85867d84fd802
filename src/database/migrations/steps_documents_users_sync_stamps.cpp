// Documents, users, prescriptions, treatment plans, audit log, roles and the first replication
// tables.
#include <fmt/format.h>

#include "database/migrations/schema.hpp"
#include "database/migrations/steps.hpp"

namespace kalvoro::db::migrations {

namespace {

// Creates a table (and what follows it in `scripts`) only while `table` is absent. The scripts
// run in one transaction, so a failure part-way never leaves a table that later runs would take
// as finished.
Status create_if_absent(Connection& db, std::string_view table, std::initializer_list<std::string_view> scripts) {
  // A failed probe is returned as an error and not taken as absence, which would start the scripts
  // against a table that may exist.
  auto present = has_table(db, table);
  if (!present) return fail(present.error());
  // An existing table skips the scripts entirely, including any indexes, further tables or inserts
  // they hold. Something added to a script later will therefore not reach a database that already
  // has the table.
  if (*present) return ok();
  // The initializer list points to an array that lives only until the caller's full expression
  // ends. The lambda holds it by reference, so it must run before this function returns and must
  // not be stored.
  return in_transaction(db, [&](Connection& c) { return run_all(c, scripts); });
}

}  // namespace

// The script can use a bare CREATE TABLE because create_if_absent has already ruled out an
// existing one. A document goes with its patient but survives the record or appointment it was
// attached to, with that link set to NULL. All three links are nullable, so a document tied to
// none of them is valid too.
Status step_07(Connection& db, const StepContext&) {
  return create_if_absent(db, "documents", {R"(CREATE TABLE documents (
  id TEXT PRIMARY KEY,
  patient_id TEXT,
  record_id TEXT,
  appointment_id TEXT,
  filename TEXT NOT NULL,
  original_filename TEXT NOT NULL,
  file_type TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  mime_type TEXT,
  category TEXT DEFAULT 'general',
  description TEXT,
  uploaded_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE,
  FOREIGN KEY (record_id) REFERENCES records(id) ON DELETE SET NULL,
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_documents_patient ON documents(patient_id);
CREATE INDEX IF NOT EXISTS idx_documents_record ON documents(record_id);
CREATE INDEX IF NOT EXISTS idx_documents_category ON documents(category);)"});
}

// Runs without the create_if_absent guard, so each statement carries its own IF NOT EXISTS and a
// repeated run also restores an index that is absent. The email is unique but nullable, and SQLite
// treats NULLs as distinct, so many users may have no email while two cannot share one. Deleting a
// user ends the sessions by cascade; deleting a staff row only clears staff_id.
Status step_08(Connection& db, const StepContext&) {
  return run_all(db, {R"(CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  email TEXT UNIQUE,
  password_hash TEXT NOT NULL,
  staff_id TEXT,
  role TEXT NOT NULL DEFAULT 'user',
  permissions TEXT,
  is_active INTEGER DEFAULT 1,
  last_login TEXT,
  failed_login_attempts INTEGER DEFAULT 0,
  locked_until TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (staff_id) REFERENCES staff(id) ON DELETE SET NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_users_username ON users(username);
CREATE INDEX IF NOT EXISTS idx_users_email ON users(email);
CREATE INDEX IF NOT EXISTS idx_users_staff ON users(staff_id);)",
                      R"(CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  token TEXT NOT NULL UNIQUE,
  expires_at TEXT NOT NULL,
  ip_address TEXT,
  user_agent TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_sessions_user ON sessions(user_id);
CREATE INDEX IF NOT EXISTS idx_sessions_token ON sessions(token);
CREATE INDEX IF NOT EXISTS idx_sessions_expires ON sessions(expires_at);)"});
}

// The probe looks at prescriptions alone and stands for all three tables, which holds because they
// are created in one transaction. If prescriptions exists, the other two are not created here.
// Items store the medication name as text with no reference to medications, so changing or
// deleting a catalogue entry leaves written prescriptions as they were.
Status step_09(Connection& db, const StepContext&) {
  return create_if_absent(db, "prescriptions", {R"(CREATE TABLE IF NOT EXISTS prescriptions (
  id TEXT PRIMARY KEY,
  patient_id TEXT NOT NULL,
  appointment_id TEXT,
  prescriber_id TEXT,
  prescription_date TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  diagnosis TEXT,
  notes TEXT,
  valid_until TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE,
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE SET NULL,
  FOREIGN KEY (prescriber_id) REFERENCES staff(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_prescriptions_patient ON prescriptions(patient_id);
CREATE INDEX IF NOT EXISTS idx_prescriptions_date ON prescriptions(prescription_date);
CREATE INDEX IF NOT EXISTS idx_prescriptions_status ON prescriptions(status);)",
                                                R"(CREATE TABLE IF NOT EXISTS prescription_items (
  id TEXT PRIMARY KEY,
  prescription_id TEXT NOT NULL,
  medication_name TEXT NOT NULL,
  dosage TEXT NOT NULL,
  frequency TEXT NOT NULL,
  duration TEXT,
  quantity INTEGER,
  instructions TEXT,
  refills_allowed INTEGER DEFAULT 0,
  refills_used INTEGER DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (prescription_id) REFERENCES prescriptions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_prescription_items_prescription ON prescription_items(prescription_id);)",
                                                R"(CREATE TABLE IF NOT EXISTS medications (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  generic_name TEXT,
  category TEXT,
  form TEXT,
  strength TEXT,
  manufacturer TEXT,
  requires_prescription INTEGER DEFAULT 1,
  contraindications TEXT,
  side_effects TEXT,
  interactions TEXT,
  is_active INTEGER DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_medications_name ON medications(name);
CREATE INDEX IF NOT EXISTS idx_medications_category ON medications(category);)"});
}

// Milestones and sessions hang on the plan, so deleting a patient removes the plan and through it
// both. A session outlives its appointment with appointment_id cleared. The completed_sessions
// counter is a stored number and not derived from treatment_sessions: inserting a session does not
// change it, so whoever writes sessions must keep it in step. The total may be NULL, so a progress
// ratio has to allow for that.
Status step_10(Connection& db, const StepContext&) {
  return run_all(db, {R"(CREATE TABLE IF NOT EXISTS treatment_plans (
  id TEXT PRIMARY KEY,
  patient_id TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  diagnosis TEXT,
  start_date TEXT NOT NULL,
  target_end_date TEXT,
  actual_end_date TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  created_by TEXT,
  total_sessions INTEGER,
  completed_sessions INTEGER DEFAULT 0,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE,
  FOREIGN KEY (created_by) REFERENCES staff(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_treatment_plans_patient ON treatment_plans(patient_id);
CREATE INDEX IF NOT EXISTS idx_treatment_plans_status ON treatment_plans(status);)",
                      R"(CREATE TABLE IF NOT EXISTS treatment_milestones (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT,
  target_date TEXT,
  completed_date TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  order_index INTEGER DEFAULT 0,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (plan_id) REFERENCES treatment_plans(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_treatment_milestones_plan ON treatment_milestones(plan_id);)",
                      R"(CREATE TABLE IF NOT EXISTS treatment_sessions (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL,
  appointment_id TEXT,
  session_number INTEGER NOT NULL,
  session_date TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'scheduled',
  notes TEXT,
  progress_notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (plan_id) REFERENCES treatment_plans(id) ON DELETE CASCADE,
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_treatment_sessions_plan ON treatment_sessions(plan_id);
CREATE INDEX IF NOT EXISTS idx_treatment_sessions_appointment ON treatment_sessions(appointment_id);)"});
}

// Audit rows are meant to outlast what they describe. Deleting a user sets user_id to NULL and
// keeps the entry, and entity_type with entity_id is a plain pair without a foreign key, so
// entries for a deleted entity stay as well. The room column on appointments is handled
// separately, after the log table has been committed.
Status step_11(Connection& db, const StepContext&) {
  if (auto r = create_if_absent(db, "audit_log", {R"(CREATE TABLE audit_log (
  id TEXT PRIMARY KEY,
  user_id TEXT,
  action TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT,
  old_values TEXT,
  new_values TEXT,
  ip_address TEXT,
  user_agent TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_log_user ON audit_log(user_id);
CREATE INDEX IF NOT EXISTS idx_audit_log_action ON audit_log(action);
CREATE INDEX IF NOT EXISTS idx_audit_log_entity ON audit_log(entity_type, entity_id);
CREATE INDEX IF NOT EXISTS idx_audit_log_date ON audit_log(created_at);)"});
      !r) {
    return r;
  }
  auto has_room = has_column(db, "appointments", "room");
  if (!has_room) return fail(has_room.error());
  // Runs only when the probe found no such column. An error from the ALTER itself does not fail
  // the step, unlike an error from the probe.
  if (!*has_room) exec_ignoring_error(db, "ALTER TABLE appointments ADD COLUMN room TEXT");
  return ok();
}

// The table must exist before the built-in roles go in. INSERT OR IGNORE skips a role whose id or
// name is already taken, so a repeated run does not undo edits: if 'role-user' was given another
// colour, that colour stays. It also means that an existing role named 'manager' under a different
// id keeps 'role-manager' from being inserted. Permissions are stored as a JSON array in text.
Status step_12(Connection& db, const StepContext&) {
  return run_all(db, {R"(CREATE TABLE IF NOT EXISTS roles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT,
  permissions TEXT NOT NULL DEFAULT '[]',
  color TEXT DEFAULT '#6B7280',
  is_system INTEGER DEFAULT 0,
  is_active INTEGER DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_roles_name ON roles(name);
CREATE INDEX IF NOT EXISTS idx_roles_active ON roles(is_active);)",
                      R"(INSERT OR IGNORE INTO roles (id, name, description, permissions, color, is_system) VALUES
  ('role-admin', 'admin', 'Full system administrator with all permissions', '["all"]', '#DC2626', 1),
  ('role-manager', 'manager', 'Manager with most permissions except system settings', '["patients:all","appointments:all","records:all","inventory:all","services:all","billing:all","reports:read","staff:all","documents:all"]', '#7C3AED', 1),
  ('role-user', 'user', 'Regular user with standard permissions', '["patients:read","patients:write","appointments:all","records:read","records:write","inventory:read","services:read","billing:read","documents:read"]', '#2563EB', 1),
  ('role-readonly', 'readonly', 'Read-only access to view data', '["patients:read","appointments:read","records:read","inventory:read","services:read","billing:read","documents:read"]', '#6B7280', 1);)"});
}

// Adds three replication columns to each of the 11 listed tables and then creates the change log.
// Existing rows take the column defaults: sync_version 1, is_deleted 0 and last_modified_device
// NULL, so old data reads as live, first-version rows with no known device. Because the columns
// are nullable, an explicit NULL can still be written to is_deleted, and filters need COALESCE to
// count it as live.
Status step_13(Connection& db, const StepContext&) {
  static constexpr std::string_view kTables[] = {
      "patients", "appointments", "records",  "inventory_categories", "inventory_items", "service_categories",
      "services", "invoices",     "staff",    "prescriptions",        "treatment_plans",
  };
  // One probe per column, so a batch cut short by an earlier program is completed.
  static constexpr std::string_view kColumns[][2] = {
      {"sync_version", "INTEGER DEFAULT 1"},
      {"is_deleted", "INTEGER DEFAULT 0"},
      {"last_modified_device", "TEXT"},
  };
  for (auto table : kTables) {
    auto exists = has_table(db, table);
    if (!exists) return fail(exists.error());
    // ALTER TABLE on an absent table would fail the step, so such a table is passed over and gets
    // no columns here.
    if (!*exists) continue;
    for (const auto& c : kColumns) {
      // The pair is the column name followed by its declaration. The first failure stops the step,
      // and columns added before it are found by their probe on the next run.
      if (auto r = add_column_if_missing(db, table, c[0], c[1]); !r) return r;
    }
  }
  // The pending index leads with is_synced and then created_at, so unsent entries can be read
  // oldest first without a separate sort. The entity link is not a foreign key, which lets an
  // entry for a deletion outlive the row it reports.
  return create_if_absent(db, "sync_changelog", {R"(CREATE TABLE sync_changelog (
  id TEXT PRIMARY KEY,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  operation TEXT NOT NULL,
  data TEXT NOT NULL,
  sync_version INTEGER NOT NULL,
  device_id TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  synced_at TEXT,
  is_synced INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_sync_changelog_pending ON sync_changelog(is_synced, created_at);
CREATE INDEX IF NOT EXISTS idx_sync_changelog_entity ON sync_changelog(entity_type, entity_id);)"});
}

// Each of the three tables has its own probe and transaction. If the second fails, the first stays
// committed and the next run passes over it. The three-part primary key of field_timestamps allows
// one stamp per field of an entity: a second write for the same field has to replace the row,
// since a plain insert would be refused.
Status step_14(Connection& db, const StepContext&) {
  if (auto r = create_if_absent(db, "field_timestamps", {R"(CREATE TABLE field_timestamps (
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  field_name TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  device_id TEXT NOT NULL,
  PRIMARY KEY (entity_type, entity_id, field_name)
);
CREATE INDEX IF NOT EXISTS idx_field_ts_entity ON field_timestamps(entity_type, entity_id);
CREATE INDEX IF NOT EXISTS idx_field_ts_device ON field_timestamps(device_id);)"});
      !r) {
    return r;
  }
  // The code is unique across used and expired invitations alike, so a code cannot be issued again
  // while its old row remains. Nothing in the schema ties is_used to used_at or used_by_device;
  // the writer must set them together.
  if (auto r = create_if_absent(db, "sync_invitations", {R"(CREATE TABLE sync_invitations (
  id TEXT PRIMARY KEY,
  code TEXT NOT NULL UNIQUE,
  created_by_device TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  used_at TEXT,
  used_by_device TEXT,
  is_used INTEGER DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_sync_inv_code ON sync_invitations(code);
CREATE INDEX IF NOT EXISTS idx_sync_inv_expires ON sync_invitations(expires_at);)"});
      !r) {
    return r;
  }
  // With device_id as the key, a device has one row, and a changed address or port is an update of
  // that row rather than a second entry.
  return create_if_absent(db, "local_sync_peers", {R"(CREATE TABLE local_sync_peers (
  device_id TEXT PRIMARY KEY,
  ip_address TEXT NOT NULL,
  ws_port INTEGER NOT NULL,
  org_hash TEXT NOT NULL,
  last_seen TEXT NOT NULL,
  is_leader INTEGER DEFAULT 0,
  device_name TEXT
);
CREATE INDEX IF NOT EXISTS idx_local_peers_org ON local_sync_peers(org_hash);)"});
}

// Order matters within the step: the assignment columns come first, as an index further down is
// built on one of them. The backfill then gives each appointment with a non-empty service_id one
// line with order_index 0 and a random id of 32 hex digits, from 16 bytes. An appointment with a
// NULL fee gets a line with fee 0, since service_fee is NOT NULL there. Because the backfill
// belongs to the creating transaction, it does not run again once the table exists, so lines are
// not doubled.
Status step_15(Connection& db, const StepContext&) {
  // Each column and index on its own probe, so a batch cut short by an earlier program is completed.
  for (std::string_view column : {"assignment_status", "assigned_by", "assigned_at"}) {
    if (auto r = add_column_if_missing(db, "appointments", column, "TEXT"); !r) return r;
  }
  // The index can only be built if staff_id exists, so the column is probed first. Without it the
  // step goes on and leaves this index out.
  auto has_staff = has_column(db, "appointments", "staff_id");
  if (!has_staff) return fail(has_staff.error());
  if (*has_staff) {
    if (auto r = db.exec("CREATE INDEX IF NOT EXISTS idx_appointments_staff ON appointments(staff_id)"); !r) return r;
  }
  // Depends on the loop above having added assignment_status; run earlier, it would fail on a
  // database without that column.
  if (auto r = db.exec("CREATE INDEX IF NOT EXISTS idx_appointments_assignment ON appointments(assignment_status)"); !r)
    return r;

  // The table and its backfill commit together, so a failed backfill is retried next time
  // instead of leaving appointments without their service line.
  if (auto r = create_if_absent(db, "appointment_services", {R"(CREATE TABLE appointment_services (
  id TEXT PRIMARY KEY,
  appointment_id TEXT NOT NULL,
  service_id TEXT NOT NULL,
  service_fee REAL NOT NULL DEFAULT 0,
  order_index INTEGER NOT NULL DEFAULT 0,
  added_at TEXT NOT NULL DEFAULT (datetime('now')),
  added_by TEXT,
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE CASCADE,
  FOREIGN KEY (service_id) REFERENCES services(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_appointment_services_appointment ON appointment_services(appointment_id);
CREATE INDEX IF NOT EXISTS idx_appointment_services_service ON appointment_services(service_id);
CREATE INDEX IF NOT EXISTS idx_appointment_services_order ON appointment_services(appointment_id, order_index);)",
                                                             R"(INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index, added_at)
SELECT lower(hex(randomblob(16))), id, service_id, COALESCE(service_fee, 0), 0, created_at
FROM appointments WHERE service_id IS NOT NULL AND service_id != '')"});
      !r) {
    return r;
  }

  // Notifications go with their user, but the entity they mention is held as a plain type and id,
  // so a notification can point to something already deleted. The index on user_id and is_read
  // serves the unread list of one user. Setting expires_at does not remove a row; readers have to
  // compare it themselves.
  if (auto r = create_if_absent(db, "notifications", {R"(CREATE TABLE notifications (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  type TEXT NOT NULL,
  title TEXT NOT NULL,
  message TEXT NOT NULL,
  entity_type TEXT,
  entity_id TEXT,
  action_url TEXT,
  is_read INTEGER DEFAULT 0,
  is_dismissed INTEGER DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  read_at TEXT,
  expires_at TEXT,
  priority TEXT DEFAULT 'normal',
  metadata TEXT,
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_notifications_user ON notifications(user_id);
CREATE INDEX IF NOT EXISTS idx_notifications_unread ON notifications(user_id, is_read);
CREATE INDEX IF NOT EXISTS idx_notifications_type ON notifications(type);
CREATE INDEX IF NOT EXISTS idx_notifications_entity ON notifications(entity_type, entity_id);
CREATE INDEX IF NOT EXISTS idx_notifications_created ON notifications(created_at);)"});
      !r) {
    return r;
  }

  // A line disappears with either its plan or its inventory item, as both links cascade. It
  // carries its own unit_cost, so a later price change on the item does not alter the estimate.
  // For example, an estimated_quantity of 2 at a unit_cost of 5 still comes to 10.
  if (auto r = create_if_absent(db, "treatment_plan_materials", {R"(CREATE TABLE IF NOT EXISTS treatment_plan_materials (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL,
  inventory_item_id TEXT NOT NULL,
  estimated_quantity REAL NOT NULL DEFAULT 1,
  unit_cost REAL NOT NULL DEFAULT 0,
  notes TEXT,
  added_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (plan_id) REFERENCES treatment_plans(id) ON DELETE CASCADE,
  FOREIGN KEY (inventory_item_id) REFERENCES inventory_items(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_treatment_plan_materials_plan ON treatment_plan_materials(plan_id);
CREATE INDEX IF NOT EXISTS idx_treatment_plan_materials_item ON treatment_plan_materials(inventory_item_id);)"});
      !r) {
    return r;
  }

  // SQLite accepts a new NOT NULL column only with a non-NULL default, so DEFAULT 0 is required
  // here. Existing items start with nothing reserved.
  return add_column_if_missing(db, "inventory_items", "reserved_quantity", "REAL NOT NULL DEFAULT 0");
}

}  // namespace kalvoro::db::migrations
