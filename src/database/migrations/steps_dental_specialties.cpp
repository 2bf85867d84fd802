// Specialty profiles, dental charting, imaging, perio, procedures, lab cases, recare, operatories
// and clinical record templates.
#include "database/migrations/schema.hpp"
#include "database/migrations/steps.hpp"

namespace kalvoro::db::migrations {

// Builds the dental part of the schema, one group of tables per step, by handing SQL scripts to
// run_all. Creation is guarded by IF NOT EXISTS, so a step can be repeated over tables that are
// already there, though such a table keeps the columns it has. The tables share a tail of
// replication, soft-delete, sample and timestamp columns. Rows owned by a patient go when the
// patient row is deleted, while a link to an appointment is merely cleared. Two steps also widen
// the existing appointments and records tables, and do so only after their own tables have been
// created.
Status step_39(Connection& db, const StepContext&) {
  return run_all(db, {R"(CREATE TABLE IF NOT EXISTS practice_profile (
  id TEXT PRIMARY KEY,
  specialties TEXT,
  tooth_numbering TEXT DEFAULT 'fdi',
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))"});
}

// A finding belongs to one tooth, given as a required integer, while the surface may stay NULL for
// a finding on the whole tooth. Deleting the appointment keeps the finding and clears
// appointment_id, so the chart outlives the visit. A new row counts as 'existing' and detected now
// unless the insert says otherwise; resolved_at stays NULL until it is set.
Status step_40(Connection& db, const StepContext&) {
  return run_all(db, {R"(CREATE TABLE IF NOT EXISTS dental_conditions (
  id TEXT PRIMARY KEY,
  patient_id TEXT NOT NULL,
  tooth_fdi INTEGER NOT NULL,
  surface TEXT,
  condition_code TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'existing',
  appointment_id TEXT,
  detected_at TEXT NOT NULL DEFAULT (datetime('now')),
  resolved_at TEXT,
  note TEXT,
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE,
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE SET NULL
))",
                      "CREATE INDEX IF NOT EXISTS idx_dental_conditions_patient ON dental_conditions(patient_id)"});
}

// Unlike a charted condition, an image can cover several teeth, so tooth_fdi_list is text and may
// be NULL. The thumbnail is kept in the row itself, whereas attachment_id is a plain text column
// without a foreign key: SQLite neither checks it on insert nor clears it on deletion. Size,
// format and hash are nullable, so an image can be recorded before they are known.
Status step_41(Connection& db, const StepContext&) {
  return run_all(db, {R"(CREATE TABLE IF NOT EXISTS dental_images (
  id TEXT PRIMARY KEY,
  patient_id TEXT NOT NULL,
  appointment_id TEXT,
  tooth_fdi_list TEXT,
  image_type TEXT NOT NULL,
  is_diagnostic INTEGER NOT NULL DEFAULT 0,
  captured_at TEXT NOT NULL DEFAULT (datetime('now')),
  width INTEGER,
  height INTEGER,
  mime_type TEXT,
  original_format TEXT,
  byte_size INTEGER,
  sha256 TEXT,
  thumbnail BLOB,
  attachment_id TEXT,
  note TEXT,
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE,
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE SET NULL
))",
                      "CREATE INDEX IF NOT EXISTS idx_dental_images_patient ON dental_images(patient_id)"});
}

// Deletion runs down two levels: removing a patient removes the exams, and removing an exam
// removes its measurements. A measurement holds no patient id of its own and reaches the patient
// only through perio_exam_id. The readings are nullable, which keeps a value that was not taken
// (NULL) apart from a measured 0. Since examiner_staff_id has no foreign key, an exam keeps that
// id after the staff row is gone.
Status step_42(Connection& db, const StepContext&) {
  // The indexes come last because CREATE INDEX fails when its table does not exist yet.
  return run_all(db, {R"(CREATE TABLE IF NOT EXISTS perio_exams (
  id TEXT PRIMARY KEY,
  patient_id TEXT NOT NULL,
  appointment_id TEXT,
  exam_date TEXT NOT NULL DEFAULT (datetime('now')),
  examiner_staff_id TEXT,
  note TEXT,
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE,
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE SET NULL
))",
                      R"(CREATE TABLE IF NOT EXISTS perio_measurements (
  id TEXT PRIMARY KEY,
  perio_exam_id TEXT NOT NULL,
  tooth_fdi INTEGER NOT NULL,
  site TEXT NOT NULL,
  pocket_depth_mm INTEGER,
  recession_mm INTEGER,
  bleeding INTEGER,
  suppuration INTEGER,
  mobility INTEGER,
  furcation INTEGER,
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (perio_exam_id) REFERENCES perio_exams(id) ON DELETE CASCADE
))",
                      "CREATE INDEX IF NOT EXISTS idx_perio_exams_patient ON perio_exams(patient_id)",
                      "CREATE INDEX IF NOT EXISTS idx_perio_meas_exam ON perio_measurements(perio_exam_id)"});
}

// The catalogue and the patient's items are only loosely tied. Deleting a procedure sets
// procedure_id to NULL, but the item stays with its own cost, tooth and status. The cost is not
// filled from default_cost by the schema: with a default_cost of 80 and no cost in the insert, the
// item holds NULL, so the writer has to copy the price. The invoice_item_id column has no foreign
// key and is not cleared by SQLite.
Status step_43(Connection& db, const StepContext&) {
  return run_all(db, {R"(CREATE TABLE IF NOT EXISTS dental_procedures (
  id TEXT PRIMARY KEY,
  code TEXT,
  name TEXT NOT NULL,
  category TEXT,
  default_cost REAL,
  default_duration_min INTEGER,
  is_active INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0,
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
                      R"(CREATE TABLE IF NOT EXISTS dental_treatment_items (
  id TEXT PRIMARY KEY,
  patient_id TEXT NOT NULL,
  procedure_id TEXT,
  tooth_fdi INTEGER,
  surface TEXT,
  status TEXT NOT NULL DEFAULT 'planned',
  sequence INTEGER,
  cost REAL,
  appointment_id TEXT,
  invoice_item_id TEXT,
  note TEXT,
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE,
  FOREIGN KEY (procedure_id) REFERENCES dental_procedures(id) ON DELETE SET NULL,
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE SET NULL
))",
                      "CREATE INDEX IF NOT EXISTS idx_dental_treatment_items_patient ON dental_treatment_items(patient_id)"});
}

// Works in three stages: tables, then the appointment column, then the indexes. A failure stops at
// its stage, and a repeated run passes over what already exists. In patient_recare the interval
// defaults to 6 months, but next_due_at is an ordinary nullable column: storing a last_visit_at
// does not move it, so the writer must set both.
Status step_44(Connection& db, const StepContext&) {
  if (auto r = run_all(db, {R"(CREATE TABLE IF NOT EXISTS lab_cases (
  id TEXT PRIMARY KEY,
  patient_id TEXT NOT NULL,
  appointment_id TEXT,
  case_type TEXT NOT NULL,
  lab_vendor TEXT,
  sent_at TEXT,
  due_at TEXT,
  received_at TEXT,
  status TEXT NOT NULL DEFAULT 'draft',
  cost REAL,
  note TEXT,
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE,
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE SET NULL
))",
                            R"(CREATE TABLE IF NOT EXISTS patient_recare (
  id TEXT PRIMARY KEY,
  patient_id TEXT NOT NULL,
  recare_type TEXT NOT NULL,
  interval_months INTEGER NOT NULL DEFAULT 6,
  last_visit_at TEXT,
  next_due_at TEXT,
  is_active INTEGER NOT NULL DEFAULT 1,
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE
))",
                            R"(CREATE TABLE IF NOT EXISTS operatories (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0,
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))"});
      !r) {
    return r;
  }
  // SQLite has no IF NOT EXISTS for ADD COLUMN, hence the helper. Existing appointments read NULL
  // here, and as the column carries no foreign key, deleting an operatory leaves its id in them.
  if (auto r = add_column_if_missing(db, "appointments", "operatory_id", "TEXT"); !r) return r;
  return run_all(db, {"CREATE INDEX IF NOT EXISTS idx_lab_cases_patient ON lab_cases(patient_id)",
                      "CREATE INDEX IF NOT EXISTS idx_recare_patient ON patient_recare(patient_id)"});
}

// The row is found by id alone; no other column points to an owner and no foreign key guards it. A
// NULL in specialties is allowed, so readers must cope with a row that lists none.
Status step_45(Connection& db, const StepContext&) {
  return run_all(db, {R"(CREATE TABLE IF NOT EXISTS member_specialties (
  id TEXT PRIMARY KEY,
  specialties TEXT,
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))"});
}

// The default '[]' makes a template without fields an empty JSON array, so a reader can parse the
// column without a NULL case. A NULL specialty is also allowed, and a query for one specialty by
// equality will not return such rows.
Status step_46(Connection& db, const StepContext&) {
  if (auto r = run_all(db, {R"(CREATE TABLE IF NOT EXISTS record_templates (
  id TEXT PRIMARY KEY,
  specialty TEXT,
  name TEXT NOT NULL,
  description TEXT,
  fields TEXT NOT NULL DEFAULT '[]',
  is_system INTEGER NOT NULL DEFAULT 0,
  is_active INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0,
  sync_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
                            "CREATE INDEX IF NOT EXISTS idx_record_templates_specialty ON record_templates(specialty)"});
      !r) {
    return r;
  }
  // Both new columns are nullable, so records written earlier stay valid with no template and no
  // values. There is no foreign key to record_templates, which means deleting a template leaves
  // its id in the records that used it.
  if (auto r = add_column_if_missing(db, "records", "template_id", "TEXT"); !r) return r;
  return add_column_if_missing(db, "records", "field_values", "TEXT");
}

}  // namespace kalvoro::db::migrations
