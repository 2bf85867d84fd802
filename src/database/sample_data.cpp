#include "database/sample_data.hpp"

#include <array>
#include <cmath>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "sync/field_capture.hpp"
#include "database/sample_data_content.hpp"

namespace kalvoro::db {

using namespace sample_content;

std::vector<std::string> sample_ids(int n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) out.push_back(new_uuid_v4());
  return out;
}

std::uint64_t sample_hash(std::uint64_t x) { return (x >> 16) ^ (x * 0x9E3779B97F4A7C15ULL + 0xDEADBEEFULL); }

SampleName pick_sample_name(std::uint64_t n) {
  const auto& given = (n % 2 == 1) ? kMaleNames : kFemaleNames;
  return {std::string(given[(n / 2) % 30]), std::string(kSurnames[sample_hash(n + 7) % 30]),
          std::string(kSurnames[sample_hash(n + 13) % 30])};
}

namespace {

// Lower case for the letters the name lists hold: ASCII and the Latin-1 capitals (two UTF-8 bytes).
std::string lower(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + 32);
    } else if (c == 0xC3 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9E && static_cast<unsigned char>(s[i + 1]) != 0x97) {
      out += static_cast<char>(c);
      out += static_cast<char>(static_cast<unsigned char>(s[++i]) + 0x20);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void erase_all(std::string& s, std::string_view what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what)) s.erase(at, what.size());
}

}  // namespace

std::string sample_email(std::string_view given, std::string_view surname, std::string_view domain) {
  std::string local = lower(given) + "." + lower(surname);
  for (std::string_view accented : {"á", "é", "í", "ó", "ú", "ñ"}) erase_all(local, accented);
  return local + "@" + std::string(domain);
}

namespace {

constexpr std::string_view kPatientDomain = "pacientes.ejemplo.test";
constexpr std::string_view kStaffDomain = "clinica.ejemplo.test";
constexpr std::string_view kNow = "datetime('now')";

Result<std::int64_t> count_sample_patients(Connection& db) {
  auto v = db.query_value("SELECT COUNT(*) FROM patients WHERE is_sample = 1");
  if (!v) return fail(v.error());
  if (!*v) return 0;
  auto* n = std::get_if<std::int64_t>(&**v);
  return n ? *n : 0;
}

std::string digits(std::int64_t n, int width) { return fmt::format("{:0{}}", n, width); }

std::string signed_days(std::int64_t d) { return d >= 0 ? fmt::format("+{}", d) : fmt::format("{}", d); }

std::string hm(int minutes) { return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60); }


// Runs one statement; a failure becomes "<label>: <error>".
template <class... Args>
Status run(Connection& db, std::string_view label, std::string_view sql, const Args&... args) {
  auto r = db.execute(sql, args...);
  if (!r) return fail(std::string(label) + ": " + r.error());
  return ok();
}

#define KALVORO_TRY(expr)         \
  do {                            \
    if (auto _s = (expr); !_s) return fail(_s.error()); \
  } while (0)

bool practice_is_dental(Connection& db) {
  auto v = db.query_value("SELECT specialties FROM practice_profile WHERE id = ? AND is_deleted = 0", "singleton");
  if (!v || !*v) return false;
  auto* text = std::get_if<std::string>(&**v);
  return text && text->find("dental") != std::string::npos;
}

Status insert_people(Connection& db, const SampleIds& id) {
  for (int n = 0; n < 60; ++n) {
    auto name = pick_sample_name(n);
    std::string dob = fmt::format("{:04}-{:02}-{:02}", 1945 + (31 * n) % 65, 1 + (7 * n) % 12, 1 + (11 * n) % 28);
    KALVORO_TRY(run(db, "Failed to create sample patient",
                    "INSERT INTO patients (id, first_name, last_name, date_of_birth, gender, phone, email, address, "
                    "is_active, created_at, updated_at, is_sample) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, datetime('now'), "
                    "datetime('now'), 1)",
                    id.patients[n], name.given, name.first_surname + " " + name.second_surname, dob,
                    n % 2 == 1 ? "M" : "F", "555-" + digits(n + 100, 4),
                    sample_email(name.given, name.first_surname, kPatientDomain),
                    std::string(kStreets[sample_hash(n) % 15]) + " " + std::to_string(n % 900 + 100)));
  }
  for (int k = 0; k < 10; ++k) {
    auto name = pick_sample_name(1000 + k);
    KALVORO_TRY(run(db, "Failed to create sample staff",
                    "INSERT INTO staff (id, first_name, last_name, role, email, phone, is_active, created_at, "
                    "updated_at, is_sample) VALUES (?, ?, ?, ?, ?, ?, 1, datetime('now'), datetime('now'), 1)",
                    id.staff[k], std::string(kStaffRows[k].title) + " " + name.given,
                    name.first_surname + " " + name.second_surname, kStaffRows[k].role,
                    sample_email(name.given, name.first_surname, kStaffDomain), "555-" + digits(k + 200, 4)));
  }
  return ok();
}

Status insert_catalogue(Connection& db, const SampleIds& id) {
  for (int i = 0; i < 6; ++i) {
    KALVORO_TRY(run(db, "Failed to create sample service category",
                    "INSERT INTO service_categories (id, name, description, created_at, updated_at, is_sample) VALUES "
                    "(?, ?, ?, datetime('now'), datetime('now'), 1)",
                    id.service_categories[i], kServiceCategories[i].name, kServiceCategories[i].description));
  }
  for (int i = 0; i < 28; ++i) {
    const auto& s = kServices[i];
    KALVORO_TRY(run(db, "Failed to create sample service",
                    "INSERT INTO services (id, name, category, base_price, default_duration, description, is_active, "
                    "created_at, updated_at, is_sample) VALUES (?, ?, ?, ?, ?, ?, 1, datetime('now'), datetime('now'), 1)",
                    id.services[i], s.name, s.category, s.base_price, static_cast<std::int64_t>(s.minutes), s.description));
  }
  for (int i = 0; i < 6; ++i) {
    KALVORO_TRY(run(db, "Failed to create sample inventory category",
                    "INSERT INTO inventory_categories (id, name, description, created_at, updated_at, is_sample) VALUES "
                    "(?, ?, ?, datetime('now'), datetime('now'), 1)",
                    id.inventory_categories[i], kInventoryCategories[i].name, kInventoryCategories[i].description));
  }
  for (int n = 0; n < 100; ++n) {
    const auto& b = kInventory[n % 67];
    std::string name = n < 67 ? std::string(b.name) : fmt::format("{} - Lote {}", b.name, n / 67 + 1);
    double stock = n % 14 == 0 ? 0.0 : n % 7 == 0 ? std::max(0.3 * b.minimum, 1.0) : b.stock;
    double cost = (7 * n) % 95 + 2 + 0.05 * n;
    KALVORO_TRY(run(db, "Failed to create sample inventory item",
                    "INSERT INTO inventory_items (id, name, category_id, quantity_in_stock, min_stock_alert, unit, "
                    "cost_per_unit, description, sku, is_active, reserved_quantity, created_at, updated_at, is_sample) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 0, datetime('now'), datetime('now'), 1)",
                    id.items[n], name, id.inventory_categories[b.category], stock, b.minimum, b.unit, cost,
                    std::string(b.name) + " - presentación clínica", "SKU-" + digits(n + 10000, 5)));
  }
  for (int i = 0; i < 28; ++i) {
    if (kServices[i].category == std::string_view("Consultas")) continue;
    for (int k = 0; k < 2; ++k) {
      KALVORO_TRY(run(db, "Failed to create sample service material",
                      "INSERT INTO service_materials (id, service_id, item_id, quantity_needed, created_at, updated_at, "
                      "sync_version, is_deleted, is_sample) VALUES (?, ?, ?, ?, datetime('now'), datetime('now'), 1, 0, 1)",
                      new_uuid_v4(), id.services[i], id.items[(5 * i + 13 * k) % 100], static_cast<double>((i + k) % 4 + 1)));
    }
  }
  for (int i = 0; i < 12; ++i) {
    const auto& t = kPlanTemplates[i];
    KALVORO_TRY(run(db, "Failed to create sample treatment plan template",
                    "INSERT INTO treatment_plan_templates (id, name, description, diagnosis, expected_sessions, "
                    "is_active, created_at, updated_at, is_sample) VALUES (?, ?, ?, ?, ?, 1, datetime('now'), "
                    "datetime('now'), 1)",
                    id.plan_templates[i], t.name, t.description, t.diagnosis, static_cast<std::int64_t>(t.sessions)));
  }
  for (int i = 0; i < 12; ++i) {
    for (int k = 0; k < 2; ++k) {
      KALVORO_TRY(run(db, "Failed to add template material",
                      "INSERT INTO treatment_template_materials (id, template_id, inventory_item_id, planned_quantity, "
                      "created_at, updated_at, is_sample) VALUES (?, ?, ?, ?, datetime('now'), datetime('now'), 1)",
                      new_uuid_v4(), id.plan_templates[i], id.items[(3 * i + 7 * k) % 100], static_cast<double>(5 + 3 * k)));
    }
  }
  return ok();
}

Status insert_appointments(Connection& db, const SampleIds& id) {
  for (int n = 0; n < 165; ++n) {
    const int s = (3 * n) % 28;
    const auto& svc = kServices[s];
    std::int64_t d = n < 60 ? -(n + 1) : n < 110 ? -(n - 59) : n < 115 ? 0 : (n - 115) % 30 + 1;
    const std::uint64_t h = sample_hash(static_cast<std::uint64_t>(n) + 5000);
    std::string status = d >= 0 ? "scheduled" : std::string(kPastStatuses[h % 9]);
    const int start = (8 + n % 9) * 60 + kStartMinutes[n % 4];
    double fee = svc.base_price + std::fmod(1.7 * n, 50.0);
    std::optional<std::string> notes;
    if (n % 5 == 0) notes = fmt::format("Cita {}: seguimiento de rutina", n);
    KALVORO_TRY(run(db, "Failed to create sample appointment",
                    "INSERT INTO appointments (id, patient_id, service_id, status, date, start_time, end_time, "
                    "appointment_type, service_fee, notes, staff_id, created_at, updated_at, is_sample) VALUES (?, ?, "
                    "?, ?, date('now', ? || ' days'), ?, ?, ?, ?, ?, ?, datetime('now'), datetime('now'), 1)",
                    id.appointments[n], id.patients[n % 60], id.services[s], status, signed_days(d), hm(start),
                    hm(start + svc.minutes), kAppointmentTypes[h % 5], fee, notes, id.staff[n % 10]));
    if (status != "completed") continue;
    for (int c = 0; c <= n % 3; ++c) {
      const std::string& item = id.items[(5 * n + 11 * c) % 100];
      double unit_cost = 0.0;
      if (auto v = db.query_value("SELECT cost_per_unit FROM inventory_items WHERE id = ?", item); v && *v) {
        if (auto* r = std::get_if<double>(&**v)) unit_cost = *r;
        else if (auto* i = std::get_if<std::int64_t>(&**v)) unit_cost = static_cast<double>(*i);
      }
      KALVORO_TRY(run(db, "Failed to record material usage",
                      "INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost, "
                      "created_at, is_sample) VALUES (?, ?, ?, ?, ?, datetime('now'), 1)",
                      new_uuid_v4(), id.appointments[n], item, static_cast<double>(c + 1), unit_cost));
    }
  }
  return ok();
}

Status insert_clinical(Connection& db, const SampleIds& id) {
  for (int r = 0; r < 48; ++r) {
    const auto& note = kClinicalNotes[r % 8];
    std::string content = fmt::format("**Síntomas:**\n{}\n\n**Tratamiento:**\n{}\n\n**Observaciones:**\n{}",
                                      note.symptoms, note.treatment, note.observations);
    KALVORO_TRY(run(db, "Failed to create sample record",
                    "INSERT INTO records (id, patient_id, title, content, record_type, created_at, updated_at, "
                    "is_sample) VALUES (?, ?, ?, ?, 'clinical_note', datetime('now'), datetime('now'), 1)",
                    new_uuid_v4(), id.patients[r % 60], note.title, content));
  }
  for (int t = 0; t < 8; ++t) {
    const auto& rx = kPrescriptions[t];
    KALVORO_TRY(run(db, "Failed to create sample prescription template",
                    "INSERT INTO prescription_templates (id, name, description, diagnosis, is_active, created_at, "
                    "updated_at, is_sample) VALUES (?, ?, ?, ?, 1, datetime('now'), datetime('now'), 1)",
                    id.rx_templates[t], rx.name, fmt::format("{} - {}", rx.medication, rx.frequency), rx.diagnosis));
    std::optional<std::string> item;
    if (t % 2 == 0) item = id.items[(11 * t) % 100];
    KALVORO_TRY(run(db, "Failed to create sample prescription item",
                    "INSERT INTO prescription_template_items (id, template_id, inventory_item_id, medication_name, "
                    "dosage, frequency, duration, quantity_per_dispense, refills_allowed, order_index, created_at, "
                    "updated_at, is_sample) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0, datetime('now'), datetime('now'), 1)",
                    new_uuid_v4(), id.rx_templates[t], item, rx.medication, rx.dosage, rx.frequency, rx.duration,
                    rx.quantity));
  }
  for (int n = 0; n < 165; ++n) {
    if (n % 4 == 0) {
      std::string status = "scheduled";
      if (auto v = db.query_value("SELECT status FROM appointments WHERE id = ?", id.appointments[n]); v && *v) {
        if (auto* s = std::get_if<std::string>(&**v)) status = *s;
      }
      const int session = n % 3 + 1;
      KALVORO_TRY(run(db, "Failed to attach sample treatment plan",
                      "INSERT INTO appointment_treatment_plans (id, appointment_id, template_id, session_number, "
                      "is_final_session, clinician_notes, sync_version, is_deleted, is_sample, created_at, updated_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, 0, 0, 1, datetime('now'), datetime('now'))",
                      new_uuid_v4(), id.appointments[n], id.plan_templates[n % 12], static_cast<std::int64_t>(session),
                      static_cast<std::int64_t>(status == "completed" ? 1 : 0), fmt::format("Sesión {} del plan", session)));
    }
    if (n % 5 == 0) {
      KALVORO_TRY(run(db, "Failed to attach sample prescription",
                      "INSERT INTO appointment_prescriptions (id, appointment_id, template_id, dispensed_quantity, "
                      "clinician_notes, issued_at, sync_version, is_deleted, is_sample, created_at, updated_at) VALUES "
                      "(?, ?, ?, ?, ?, datetime('now'), 0, 0, 1, datetime('now'), datetime('now'))",
                      new_uuid_v4(), id.appointments[n], id.rx_templates[n % 8], static_cast<double>(n % 3 + 1),
                      "Receta emitida en la consulta"));
    }
    if (n % 6 == 0) {
      const int s = (7 * n + 1) % 28;
      KALVORO_TRY(run(db, "Failed to create sample appointment service",
                      "INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index, "
                      "added_at, updated_at, sync_version, is_deleted, is_sample) VALUES (?, ?, ?, ?, 1, datetime('now'), "
                      "datetime('now'), 1, 0, 1)",
                      new_uuid_v4(), id.appointments[n], id.services[s], kServices[s].base_price));
    }
  }
  return ok();
}

Status insert_billing(Connection& db, const SampleIds& id) {
  for (int i = 0; i < 24; ++i) {
    const auto& c = kServices[(5 * i) % 28];
    const double total = 15.0 * i + c.base_price;
    const std::string status(kInvoiceStatuses[i % 8]);
    const std::string invoice_id = new_uuid_v4();
    const std::string number = "INV-" + digits(i + 1, 4);
    const std::int64_t days = i % 30;
    KALVORO_TRY(run(db, "Failed to create sample invoice",
                    "INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, due_date, subtotal, "
                    "total, amount_paid, notes, created_at, updated_at, is_sample) VALUES (?, ?, ?, ?, date('now', '-' "
                    "|| ? || ' days'), date('now', '+30 days'), ?, ?, ?, ?, datetime('now'), datetime('now'), 1)",
                    invoice_id, number, id.patients[(3 * i) % 60], status, days, total, total,
                    status == "paid" ? total : 0.0, fmt::format("Factura por {}", c.name)));
    KALVORO_TRY(run(db, "Failed to create sample invoice item",
                    "INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, item_type, "
                    "created_at, is_sample) VALUES (?, ?, ?, 1, ?, ?, 'service', datetime('now'), 1)",
                    new_uuid_v4(), invoice_id, c.name, total, total));
    if (status != "paid") continue;
    KALVORO_TRY(run(db, "Failed to create sample payment",
                    "INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date, notes, created_at, "
                    "is_sample) VALUES (?, ?, ?, ?, date('now', '-' || ? || ' days'), ?, datetime('now'), 1)",
                    new_uuid_v4(), invoice_id, total, kPaymentMethods[i % 3], days,
                    "Pago de la factura " + number));
  }
  for (int j = 0; j < 6; ++j) {
    const auto& f = kFollowUps[j];
    // The offset is a fixed number of this list, written into the statement.
    std::string due = fmt::format("datetime('now', '{}{} days', '+9 hours', '+30 minutes')", f.due_days >= 0 ? "+" : "-",
                                  std::abs(f.due_days));
    std::optional<std::string> by, outcome;
    if (f.completed) {
      by = id.staff[j % 10];
      outcome = "Paciente contactado; sin pendientes.";
    }
    KALVORO_TRY(run(db, "Failed to create sample follow-up",
                    "INSERT INTO patient_followups (id, patient_id, appointment_id, treatment_template_id, reason, "
                    "notes, channel, contact_snapshot, due_at, assigned_to_staff_id, completed_at, "
                    "completed_by_staff_id, outcome, is_sample, created_at, updated_at) VALUES (?, ?, NULL, NULL, ?, "
                    "NULL, ?, NULL, " + due + ", ?, " + (f.completed ? "datetime('now', '-2 days')" : "NULL") +
                        ", ?, ?, 1, datetime('now'), datetime('now'))",
                    new_uuid_v4(), id.patients[j % 60], f.reason, f.channel, id.staff[j % 10], by, outcome));
  }
  return ok();
}

Status insert_dental(Connection& db, const SampleIds& id) {
  for (int k = 0; k < 24; ++k) {
    for (const auto& [tooth, code] : kConditionSets[k % 6]) {
      if (tooth == 0) break;
      KALVORO_TRY(run(db, "sample dental condition",
                      "INSERT INTO dental_conditions (id, patient_id, tooth_fdi, condition_code, status, is_sample) "
                      "VALUES (?, ?, ?, ?, 'existing', 1)",
                      new_uuid_v4(), id.patients[k], static_cast<std::int64_t>(tooth), code));
    }
  }
  const std::string procedure = new_uuid_v4();
  KALVORO_TRY(run(db, "sample procedure",
                  "INSERT INTO dental_procedures (id, name, category, default_cost, is_sample) VALUES (?, 'Composite "
                  "filling', 'restorative', 120, 1)",
                  procedure));
  KALVORO_TRY(run(db, "sample treatment item",
                  "INSERT INTO dental_treatment_items (id, patient_id, procedure_id, tooth_fdi, status, cost, is_sample) "
                  "VALUES (?, ?, ?, 11, 'planned', 120, 1)",
                  new_uuid_v4(), id.patients[0], procedure));
  const std::string exam = new_uuid_v4();
  KALVORO_TRY(run(db, "sample perio exam",
                  "INSERT INTO perio_exams (id, patient_id, note, is_sample) VALUES (?, ?, 'Baseline', 1)", exam,
                  id.patients[0]));
  for (const auto& [site, depth] : kPerioSites) {
    KALVORO_TRY(run(db, "sample perio measurement",
                    "INSERT INTO perio_measurements (id, perio_exam_id, tooth_fdi, site, pocket_depth_mm, bleeding, "
                    "is_sample) VALUES (?, ?, 11, ?, ?, 0, 1)",
                    new_uuid_v4(), exam, site, static_cast<std::int64_t>(depth)));
  }
  KALVORO_TRY(run(db, "sample lab case",
                  "INSERT INTO lab_cases (id, patient_id, case_type, lab_vendor, status, cost, is_sample) VALUES (?, ?, "
                  "'crown', 'Sample Lab', 'sent', 300, 1)",
                  new_uuid_v4(), id.patients[0]));
  KALVORO_TRY(run(db, "sample recare",
                  "INSERT INTO patient_recare (id, patient_id, recare_type, interval_months, next_due_at, is_active, "
                  "is_sample) VALUES (?, ?, 'hygiene', 6, datetime('now', '+6 months'), 1, 1)",
                  new_uuid_v4(), id.patients[0]));
  return ok();
}

std::mutex& sample_data_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Result<bool> has_sample_data(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail("Failed to check for sample data: " + conn.error());
  auto n = count_sample_patients(conn->get());
  if (!n) return fail("Failed to check for sample data: " + n.error());
  return *n > 0;
}

Result<std::string> insert_sample_data(const AppContext&, const PoolHandle& pool) {
  std::lock_guard guard(sample_data_lock());
  auto conn = pool->acquire();
  if (!conn) return fail("Failed to check for existing sample data: " + conn.error());
  Connection& db = conn->get();
  auto existing = count_sample_patients(db);
  if (!existing) return fail("Failed to check for existing sample data: " + existing.error());
  auto mark = read_capture_mark(db);
  if (!mark) return fail("Failed to read the capture mark: " + mark.error());
  if (*existing > 0) {
    return fail(fmt::format(
        "Sample data already exists ({} sample patients found). Clear it first from the Sample Data section in Settings.",
        *existing));
  }
  const SampleIds id;
  KALVORO_TRY(insert_people(db, id));
  KALVORO_TRY(insert_catalogue(db, id));
  KALVORO_TRY(insert_appointments(db, id));
  KALVORO_TRY(insert_clinical(db, id));
  KALVORO_TRY(insert_billing(db, id));
  if (practice_is_dental(db)) KALVORO_TRY(insert_dental(db, id));

  // The sample rows are not edits of this device: no field stamps for them.
  auto tx = Transaction::begin(db);
  if (!tx) return fail("Failed to clear the seed's captures: " + tx.error());
  if (auto r = discard_captures_after(db, *mark); !r) return fail("Failed to clear the seed's captures: " + r.error());
  if (auto r = tx->commit(); !r) return fail("Failed to clear the seed's captures: " + r.error());
  return std::string(kSampleDataCreated);
}

namespace {

struct Reference {
  std::string table;
  std::string column;
  std::string parent_column;
  bool has_sample_flag;
};

bool has_column(Connection& db, const std::string& table, std::string_view column) {
  auto v = db.query_value("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", table, column);
  return v && *v && std::get_if<std::int64_t>(&**v) && std::get<std::int64_t>(**v) > 0;
}

// Every foreign key of the schema that points at `parent`.
Result<std::vector<Reference>> references_to(Connection& db, std::string_view parent) {
  auto st = db.prepare(
      "SELECT m.name, f.\"from\", COALESCE(f.\"to\", 'id') FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
      "WHERE m.type = 'table' AND f.\"table\" = ? ORDER BY m.name, f.id");
  if (!st) return fail(st.error());
  st->bind(1, parent);
  std::vector<Reference> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back({st->text(0), st->text(1), st->text(2), false});
  }
  for (auto& r : out) r.has_sample_flag = has_column(db, r.table, "is_sample");
  return out;
}

// Real rows pointing at a sample row of `table`: through a foreign key, and for stock items also
// through the columns that name them without one.
Result<std::string> adoption_condition(Connection& db, const std::string& table) {
  auto refs = references_to(db, table);
  if (!refs) return fail(refs.error());
  std::vector<std::string> terms;
  for (const auto& r : *refs) {
    terms.push_back(fmt::format("EXISTS (SELECT 1 FROM {} x WHERE x.{} = {}.{}{})", quote_identifier(r.table),
                                quote_identifier(r.column), quote_identifier(table), quote_identifier(r.parent_column),
                                r.has_sample_flag ? " AND COALESCE(x.is_sample, 0) = 0" : ""));
  }
  if (table == "inventory_items") terms.emplace_back(kItemAdoptionCondition);
  if (terms.empty()) return std::string();
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? "" : " OR ") + t;
  return out;
}

}  // namespace

Result<std::string> clear_sample_data(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail(fmt::format("Failed to clear sample data from {}: {}", kClearOrder.front(), conn.error()));
  Connection& db = conn->get();
  // One transaction: a failure part way leaves every sample row, and no real row cascades away.
  auto tx = Transaction::begin(db);
  if (!tx) return fail(fmt::format("Failed to clear sample data from {}: {}", kClearOrder.front(), tx.error()));
  for (std::string_view name : kClearOrder) {
    const std::string table(name);
    auto cond = adoption_condition(db, table);
    if (!cond) return fail(fmt::format("Failed to clear sample data from {}: {}", table, cond.error()));
    if (!cond->empty()) {
      // Children go first, so only real rows (and rows adopted before) can hold a sample row here.
      auto adopted = db.exec(fmt::format("UPDATE {} SET is_sample = 0 WHERE is_sample = 1 AND ({})",
                                         quote_identifier(table), *cond));
      if (!adopted) {
        if (table == "inventory_items") return fail("Failed to retire adopted sample inventory items: " + adopted.error());
        return fail(fmt::format("Failed to clear sample data from {}: {}", table, adopted.error()));
      }
    }
    if (auto r = db.exec(fmt::format("DELETE FROM {} WHERE is_sample = 1", quote_identifier(table))); !r)
      return fail(fmt::format("Failed to clear sample data from {}: {}", table, r.error()));
  }
  if (auto r = tx->commit(); !r) return fail(fmt::format("Failed to clear sample data from {}: {}", kClearOrder.back(), r.error()));
  return std::string(kSampleDataCleared);
}

}  // namespace kalvoro::db
