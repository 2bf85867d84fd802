// The demonstration data set on a real, fully migrated database: its content, the refusal to write it
// twice, and a clear that never takes a real row with it.
#include "database/sample_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "app/modules.hpp"
#include "core/app_context.hpp"
#include "support/db_test_support.hpp"
#include "database/open.hpp"
#include "support/open_support.hpp"
#include "support/query_rows.hpp"
#include "database/sample_data_content.hpp"

namespace kalvoro::db {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Runs the sample data functions against a real personal database that SetUp opens in a temporary
// directory with no opening services. A test passes the program's registered steps to
// insert_sample_data, reads the result back with plain SQL through the shared pool, and in several
// cases clears the set and counts what is left. The helpers build on one another: count reads
// through one, which reads through rows, and each call acquires its own connection. Real rows are
// written with sql, which leaves is_sample unset, so they can be told apart from the loaded set.
class SampleData : public ::testing::Test {
 protected:
  // A failed open stops here with a fatal assertion, so no test body runs with a null pool.
  void SetUp() override {
    auto opened = open_and_initialize_database(*ctx, active, pools, std::nullopt);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    pool = *opened;
  }
  // The assertion returns from this helper only: the test is marked failed but its body goes on to
  // the next statement.
  void sql(const std::string& text) {
    auto conn = pool->acquire();
    auto r = conn->get().exec(text);
    ASSERT_TRUE(r.has_value()) << r.error() << "\n" << text;
  }
  // A failed acquire is recorded as a test failure and gives an empty result, so a comparison with
  // an expected empty list does not hide it.
  Rows rows(const std::string& q) {
    auto conn = pool->acquire();
    EXPECT_TRUE(conn.has_value()) << conn.error();
    if (!conn) return {};
    return kalvoro::testing::query_rows(conn->get(), q);
  }
  std::string one(const std::string& q) {
    auto r = rows(q);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }
  std::int64_t count(const std::string& q) { return std::stoll(one(q)); }
  // Sample rows left anywhere the clear looks.
  std::int64_t sample_rows_left() {
    // The sum covers the tables in kClearOrder and no others. A sample table left out of that list
    // would go unnoticed here, so a new one needs its own count in a test.
    std::int64_t n = 0;
    for (auto t : sample_content::kClearOrder) n += count("SELECT COUNT(*) FROM " + std::string(t) + " WHERE is_sample = 1");
    return n;
  }

  // Members are built in this order and destroyed in reverse: ctx needs the path of dir, and the
  // pool handles are released before the directory object goes.
  testing::MemoryTempDir dir;
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(dir.path());
  // Every domain's sample step, as the program passes them.
  std::vector<SampleStep> steps = main::program_modules().sample_inserts();
  ActiveDatabase active;
  DatabasePool pools;
  PoolHandle pool;
};

// The picks are pinned by index because stored rows are expected to match them: indexes 0 and 1
// are the patients at 555-0100 and 555-0101, and index 1000 gives the names of the staff member at
// 555-0200.
TEST(SampleNames, NamesAndAddressesFollowTheHash) {
  EXPECT_EQ(sample_hash(0), 0xDEADBEEFULL);
  EXPECT_EQ(pick_sample_name(0), (SampleName{"Vevav", "Silva", "Castro"}));
  EXPECT_EQ(pick_sample_name(1), (SampleName{"Juan", "Pérez", "Morales"}));
  EXPECT_EQ(pick_sample_name(1000), (SampleName{"Paola", "Ortiz", "Ramírez"}));
  struct Case {
    std::string_view given, surname, local;
  };
  // The local part is the given name and surname in lower case, joined by a dot. Accented letters
  // are dropped, not replaced by their plain form: "Núñez" loses ú and ñ and becomes "nez", and
  // "Óscar" becomes "scar".
  for (const Case& c : std::vector<Case>{{"Juan", "Pérez", "juan.prez"},
                                         {"Óscar", "Núñez", "scar.nez"},
                                         {"Vevav", "Silva", "vevav.silva"},
                                         {"Sofía", "Zivud", "sofa.zivud"}})
    EXPECT_EQ(sample_email(c.given, c.surname, "x.test"), std::string(c.local) + "@x.test");
}

TEST_F(SampleData, CreatedOnceRefusedTheSecondTimeAndLeavesNoStamps) {
  EXPECT_EQ(has_sample_data(pool), Result<bool>(false));
  EXPECT_EQ(insert_sample_data(*ctx, pool, steps), Result<std::string>(std::string(kSampleDataCreated)));
  EXPECT_EQ(has_sample_data(pool), Result<bool>(true));

  struct Count {
    std::string table;
    std::int64_t rows;
  };
  // The figures depend on one another, so a change in one domain's step may move several: 24
  // invoices carry one item each, and half of them have a payment. The zero for dental_conditions
  // holds because this database has no practice profile naming the dental specialty.
  for (const Count& c : std::vector<Count>{{"patients", 5},
                                           {"staff", 10},
                                           {"service_categories", 6},
                                           {"services", 28},
                                           {"inventory_categories", 6},
                                           {"inventory_items", 100},
                                           {"service_materials", 44},
                                           {"treatment_plan_templates", 3},
                                           {"treatment_template_materials", 6},
                                           {"appointments", 165},
                                           {"records", 48},
                                           {"prescription_templates", 8},
                                           {"prescription_template_items", 8},
                                           {"appointment_treatment_plans", 42},
                                           {"appointment_prescriptions", 33},
                                           {"appointment_services", 28},
                                           {"invoices", 24},
                                           {"invoice_items", 24},
                                           {"payments", 12},
                                           {"patient_followups", 6},
                                           {"dental_conditions", 0}}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + c.table + " WHERE is_sample = 1"), c.rows) << c.table;
  }
  // Plain rows: no stamps, no change log, no audit.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_field_capture"), 0);
  // The migrated schema carries sync_capture triggers, so these zeros check that loading the set
  // leaves nothing behind for synchronization to pick up.
  EXPECT_EQ(count("SELECT COUNT(*) FROM field_timestamps"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);

  auto again = insert_sample_data(*ctx, pool, steps);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(),
            "Sample data already exists (5 sample patients found). Clear it first from the Sample Data section in "
            "Settings.");
  // Counted without the is_sample filter, so a row added by the refused call would show even if it
  // were unflagged.
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 5);

  // A soft-deleted sample patient still counts.
  sql("UPDATE patients SET is_deleted = 1");
  EXPECT_EQ(has_sample_data(pool), Result<bool>(true));
}

TEST_F(SampleData, TheRowsHoldTheListedValues) {
  ASSERT_TRUE(insert_sample_data(*ctx, pool, steps).has_value());
  // last_name joins both surnames, while the email uses only the first: "Juan", "Pérez", "Morales"
  // is stored as "Pérez Morales" with the local part juan.prez.
  EXPECT_EQ(rows("SELECT first_name, last_name, date_of_birth, gender, phone, address, email FROM patients WHERE phone IN "
                 "('555-0100', '555-0101') ORDER BY phone"),
            (Rows{{"Vevav", "Silva Castro", "1945-01-01", "F", "555-0100", "Calle Morelos 100", "vevav.silva@pacientes.ejemplo.test"},
                  {"Juan", "Pérez Morales", "1976-08-12", "M", "555-0101", "Av. Reforma 101", "juan.prez@pacientes.ejemplo.test"}}));
  // The title is part of first_name, so the picked name "Paola" is stored as "Dra. Paola".
  EXPECT_EQ(rows("SELECT first_name, last_name, role FROM staff WHERE phone = '555-0200'"),
            (Rows{{"Dra. Paola", "Ortiz Ramírez", "doctor"}}));

  // Appointment 0 is the one with notes "Cita 0: ...".
  EXPECT_EQ(rows("SELECT a.date = date('now', '-1 days'), a.status, a.appointment_type, a.start_time, a.end_time, "
                 "s.name, a.service_fee FROM appointments a JOIN services s ON s.id = a.service_id WHERE a.notes = "
                 "'Cita 0: seguimiento de rutina'"),
            (Rows{{"1", "cancelled", "check_up", "08:00", "08:30", "Consulta General", "350.0"}}));
  // The set is laid out around the day it is created, so dates are compared with SQLite's
  // date('now') and not with fixed days.
  EXPECT_EQ(count("SELECT COUNT(*) FROM appointments WHERE date = date('now') AND status = 'scheduled'"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM appointments WHERE date = date('now', '+1 days')"), 2);  // 115 and 145
  EXPECT_EQ(count("SELECT COUNT(*) FROM appointments WHERE date > date('now', '+30 days')"), 0);
  // An appointment in the past must have some other status; "scheduled" is kept for today and
  // later.
  EXPECT_EQ(count("SELECT COUNT(*) FROM appointments WHERE status = 'scheduled' AND date < date('now')"), 0);

  // Every fourteenth item is out of stock, counting from SKU-10000: offsets 0, 14, 28 and so on up
  // to 98, which makes 8 of the 100 items.
  EXPECT_EQ(rows("SELECT sku FROM inventory_items WHERE quantity_in_stock = 0 ORDER BY sku"),
            (Rows{{"SKU-10000"}, {"SKU-10014"}, {"SKU-10028"}, {"SKU-10042"}, {"SKU-10056"}, {"SKU-10070"}, {"SKU-10084"}, {"SKU-10098"}}));
  // One item on each side of the alert level: 15 in stock is below the minimum of 50, and 150 is
  // above it.
  EXPECT_EQ(rows("SELECT name, quantity_in_stock, min_stock_alert FROM inventory_items WHERE sku IN ('SKU-10007', "
                 "'SKU-10067') ORDER BY sku"),
            (Rows{{"Metformina", "15.0", "50.0"}, {"Paracetamol - Lote 2", "150.0", "50.0"}}));

  // The left join keeps invoices without a payment, shown as '-'. Four of these eight are paid,
  // the same share as 12 payments for 24 invoices. Comparing invoice numbers as text works because
  // they are padded with zeros to four digits.
  EXPECT_EQ(rows("SELECT i.invoice_number, i.status, i.amount_paid = i.total, COALESCE(p.payment_method, '-') FROM invoices "
                 "i LEFT JOIN payments p ON p.invoice_id = i.id WHERE i.invoice_number <= 'INV-0008' ORDER BY 1"),
            (Rows{{"INV-0001", "paid", "1", "cash"},
                  {"INV-0002", "paid", "1", "card"},
                  {"INV-0003", "paid", "1", "transfer"},
                  {"INV-0004", "paid", "1", "cash"},
                  {"INV-0005", "pending", "0", "-"},
                  {"INV-0006", "pending", "0", "-"},
                  {"INV-0007", "overdue", "0", "-"},
                  {"INV-0008", "draft", "0", "-"}}));
  // Of the six follow-ups one names the staff member who completed it, and that row must also have
  // a completion time and an outcome.
  EXPECT_EQ(rows("SELECT reason, completed_at IS NOT NULL, outcome IS NOT NULL FROM patient_followups WHERE "
                 "completed_by_staff_id IS NOT NULL"),
            (Rows{{"Llamada de bienvenida", "1", "1"}}));
  EXPECT_EQ(one("SELECT content FROM records WHERE title = 'Urgencias' LIMIT 1"),
            "**Síntomas:**\nCrisis hipertensiva controlada en consulta.\n\n**Tratamiento:**\nAjuste de losartán 50mg, "
            "monitoreo en domicilio\n\n**Observaciones:**\nReevaluación en 24 horas");
}

TEST_F(SampleData, ADentalPracticeAlsoGetsChartRows) {
  // The profile must be there before the load, since the specialties are consulted while the set
  // is written. Without this row the same steps write no dental conditions.
  sql("INSERT INTO practice_profile (id, specialties, tooth_numbering) VALUES ('singleton', '[\"general\",\"dental\"]', 'fdi')");
  ASSERT_TRUE(insert_sample_data(*ctx, pool, steps).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM dental_conditions WHERE is_sample = 1"), 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM perio_measurements WHERE is_sample = 1"), 3);
  for (auto t : {"dental_procedures", "dental_treatment_items", "perio_exams", "lab_cases", "patient_recare"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE is_sample = 1"), 1) << t;
  EXPECT_EQ(clear_sample_data(pool), Result<std::string>(std::string(kSampleDataCleared)));
  EXPECT_EQ(sample_rows_left(), 0);
}

TEST_F(SampleData, ClearingNeverTakesARealRowWithIt) {
  ASSERT_TRUE(insert_sample_data(*ctx, pool, steps).has_value());
  // A real patient given a sample appointment; a real appointment of a sample patient; a real service
  // using a sample stock item; a real service line and a real record on a sample appointment.
  sql("INSERT INTO patients (id, first_name, last_name) VALUES ('real-p', 'Rosa', 'Real')");
  // The appointment keeps its sample flag, so the clear must delete it and leave its new, real
  // patient alone.
  sql("UPDATE appointments SET patient_id = 'real-p' WHERE notes = 'Cita 5: seguimiento de rutina'");
  const std::string sample_patient = one("SELECT id FROM patients WHERE phone = '555-0103'");
  sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('real-a', '" + sample_patient +
      "', '2030-01-01', '09:00', '09:30')");
  sql("INSERT INTO services (id, name) VALUES ('real-s', 'Real service')");
  const std::string item = one("SELECT id FROM inventory_items WHERE sku = 'SKU-10001'");
  sql("INSERT INTO service_materials (id, service_id, item_id, quantity_needed) VALUES ('real-m', 'real-s', '" + item + "', 1)");
  // This sample appointment gets two real dependents below, a record and a service line. Either
  // would be lost or left dangling if the appointment were deleted.
  const std::string sample_appt = one("SELECT id FROM appointments WHERE notes = 'Cita 10: seguimiento de rutina'");
  sql("INSERT INTO records (id, patient_id, appointment_id, title, content, record_type) VALUES ('real-r', 'real-p', '" +
      sample_appt + "', 'Nota', 'x', 'clinical_note')");
  sql("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee) VALUES ('real-l', '" + sample_appt +
      "', 'real-s', 10)");
  // Read before the clear, because this patient is kept only indirectly: the real record holds the
  // appointment, and the appointment holds its patient.
  const std::string appt_patient = one("SELECT patient_id FROM appointments WHERE id = '" + sample_appt + "'");
  const Rows real_before = rows("SELECT * FROM patients WHERE id = 'real-p'");

  EXPECT_EQ(clear_sample_data(pool), Result<std::string>(std::string(kSampleDataCleared)));
  // Zero even though some sample rows were kept, because keeping a row also sets its is_sample to
  // 0.
  EXPECT_EQ(sample_rows_left(), 0);
  EXPECT_EQ(rows("SELECT * FROM patients WHERE id = 'real-p'"), real_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM appointments WHERE patient_id = 'real-p'"), 0);  // its sample appointment went
  // Kept because real rows point at them, and now real.
  EXPECT_EQ(rows("SELECT id, is_sample FROM appointments ORDER BY id != 'real-a'"), (Rows{{"real-a", "0"}, {sample_appt, "0"}}));
  // The ids of the kept patients are not known in advance, so the expected list is sorted to match
  // the query. Its ORDER BY puts 'real-p' last, since id = 'real-p' is 0 for the others and 1 for
  // that row; hence it is appended after the sort.
  Rows kept_patients{{sample_patient, "0"}, {appt_patient, "0"}};
  std::sort(kept_patients.begin(), kept_patients.end());
  kept_patients.push_back({"real-p", "0"});
  EXPECT_EQ(rows("SELECT id, is_sample FROM patients ORDER BY id = 'real-p', id"), kept_patients);
  // Of the 100 sample items only the one used by the real service stays.
  EXPECT_EQ(rows("SELECT id, is_sample FROM inventory_items"), (Rows{{item, "0"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM records WHERE id = 'real-r'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM service_materials WHERE id = 'real-m'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM appointment_services WHERE id = 'real-l'"), 1);

  // Nothing flagged: nothing changes.
  const Rows everything = rows("SELECT id FROM patients UNION ALL SELECT id FROM appointments ORDER BY 1");
  // The rows kept by the first clear now count as real, so a second clear must not take them, and
  // it still reports success.
  EXPECT_EQ(clear_sample_data(pool), Result<std::string>(std::string(kSampleDataCleared)));
  EXPECT_EQ(rows("SELECT id FROM patients UNION ALL SELECT id FROM appointments ORDER BY 1"), everything);
  EXPECT_EQ(has_sample_data(pool), Result<bool>(false));
}

// Each domain writes its own rows; none reads another's, and the foreign keys between them are checked
// at the end, so the order the modules register in does not change a row.
TEST_F(SampleData, TheStepsMayRunInAnyOrder) {
  // Reversing the list proves something only when there are several steps to reorder.
  ASSERT_GT(steps.size(), 6u);
  // Builds a summary that can be compared between two loads: a row count per table, then values
  // joined across domains. Ids are left out. Ordering by rowid follows insertion order within one
  // table, which stays the same when whole steps change places.
  auto content = [&] {
    Rows out;
    for (auto t : sample_content::kClearOrder)
      out.push_back({std::string(t), one("SELECT COUNT(*) FROM " + std::string(t) + " WHERE is_sample = 1")});
    // Figures one domain's rows take from another's.
    for (const auto& r : rows("SELECT i.sku, u.quantity_used, u.unit_cost, u.unit_cost = i.cost_per_unit FROM "
                              "appointment_materials_used u JOIN inventory_items i ON i.id = u.item_id ORDER BY u.rowid"))
      out.push_back(r);
    for (const auto& r : rows("SELECT a.notes, a.status, p.is_final_session FROM appointment_treatment_plans p JOIN "
                              "appointments a ON a.id = p.appointment_id ORDER BY p.rowid"))
      out.push_back(r);
    return out;
  };
  ASSERT_TRUE(insert_sample_data(*ctx, pool, steps).has_value());
  const Rows registered = content();
  // The join and both conditions drop any used material without an item, with a different cost or
  // with a cost of zero, so the two counts agree only if every row took its item's price.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM appointment_materials_used u JOIN inventory_items i ON i.id = u.item_id WHERE "
                 "u.unit_cost = i.cost_per_unit AND u.unit_cost > 0"),
            (Rows{{std::to_string(count("SELECT COUNT(*) FROM appointment_materials_used"))}}));
  // The second load would be refused while the first set is still there.
  ASSERT_EQ(clear_sample_data(pool), Result<std::string>(std::string(kSampleDataCleared)));

  const std::vector<SampleStep> reversed(steps.rbegin(), steps.rend());
  ASSERT_TRUE(insert_sample_data(*ctx, pool, reversed).has_value());
  EXPECT_EQ(content(), registered);
  // SQLite returns one row for each violated foreign key, so an empty result means that every
  // reference resolves.
  EXPECT_EQ(rows("PRAGMA foreign_key_check"), Rows{});
}

TEST_F(SampleData, AFailingStepLeavesNothingAndTheNextRunWritesTheSet) {
  std::vector<SampleStep> failing = steps;
  // Placed in the middle so that earlier steps have already written rows when it fails. With 7
  // steps it goes in at index 3, after three real ones, and their rows must be undone.
  failing.insert(failing.begin() + static_cast<std::ptrdiff_t>(failing.size() / 2),
                 [](Connection&, const SampleSet&) -> Status { return fail(std::string("Failed to create sample thing: disk full")); });
  auto failed = insert_sample_data(*ctx, pool, failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to create sample thing: disk full");
  EXPECT_EQ(sample_rows_left(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_field_capture"), 0);
  EXPECT_EQ(has_sample_data(pool), Result<bool>(false));

  // A row that breaks a foreign key fails the whole load at its end.
  std::vector<SampleStep> dangling = steps;
  // This step itself succeeds, because foreign keys are checked only at the end of the load. That
  // is why the error expected below starts with the general text and not with the step's own
  // "Failed to create sample invoice item".
  dangling.push_back([](Connection& db, const SampleSet&) -> Status {
    return sample_row(db, "Failed to create sample invoice item",
                      "INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, is_sample) "
                      "VALUES ('orphan', 'no-such-invoice', 'x', 1, 1, 1, 1)");
  });
  auto broken = insert_sample_data(*ctx, pool, dangling);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("Failed to create sample data: ")) << broken.error();
  EXPECT_EQ(sample_rows_left(), 0);

  // Neither failure may leave anything that makes the next load refuse or write a partial set.
  EXPECT_EQ(insert_sample_data(*ctx, pool, steps), Result<std::string>(std::string(kSampleDataCreated)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE is_sample = 1"), 5);
}

TEST_F(SampleData, OverlappingRunsWriteTheSetOnce) {
  // std::launch::async puts each load on its own thread; the default policy could defer them and
  // run one after the other.
  auto a = std::async(std::launch::async, [&] { return insert_sample_data(*ctx, pool, steps); });
  auto b = std::async(std::launch::async, [&] { return insert_sample_data(*ctx, pool, steps); });
  auto ra = a.get(), rb = b.get();
  // Exactly one of the two succeeds; both succeeding or both failing breaks this.
  EXPECT_NE(ra.has_value(), rb.has_value());
  // Picks the result that failed. Its message must name all 5 patients, which shows that the
  // losing run saw the finished set and not one half written.
  const auto& refused = ra ? rb : ra;
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Sample data already exists (5 sample patients found)")) << refused.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 5);
}

}  // namespace
}  // namespace kalvoro::db
