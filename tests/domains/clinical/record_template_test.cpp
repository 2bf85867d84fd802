// The built-in record templates: what a fresh database holds after seeding, byte for byte, and that
// seeding again changes nothing, whatever happened to the rows meanwhile.
#include <gtest/gtest.h>

#include <set>

#include "database/active_database.hpp"
#include "domains/clinical/record_template.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::db::record_template {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Each test runs on its own temporary database, opened through the same pool options the
// application uses and seeded once before the body. The tests look at the stored rows with plain
// SQL through t, while pool serves the code under test.
class BuiltInTemplates : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Pool::open(ConnectOptions{t.path(), OpenMode::ReadWrite, kalvoro::testing::TempDatabase::kKeyText},
                             active_pool_options());
    // A failed ASSERT leaves SetUp at once and the test body is then not run, so neither the
    // dereference below nor any test sees a pool that did not open.
    ASSERT_TRUE(opened.has_value()) << opened.error();
    pool = *opened;
    auto seeded = ensure_default_templates(pool);
    ASSERT_TRUE(seeded.has_value()) << seeded.error();
  }
  // Declared before pool and therefore destroyed after it: the handle to the open database goes
  // first, then the database itself.
  kalvoro::testing::TempDatabase t;
  PoolHandle pool;
};

TEST_F(BuiltInTemplates, AFreshDatabaseHoldsTheCatalogueAsWrittenWithoutBookkeeping) {
  // Equal MIN and MAX show that every row is at version 1. The two sums match the count because
  // each built-in has both flags set to 1.
  EXPECT_EQ(t.rows("SELECT COUNT(*), SUM(is_system), SUM(is_active), MIN(sync_version), MAX(sync_version) "
                   "FROM record_templates"),
            (Rows{{"27", "27", "27", "1", "1"}}));
  EXPECT_EQ(t.rows("SELECT fields FROM record_templates WHERE id = 'sys-vitals'"),
            (Rows{{R"([{"key":"temp","label":"recordField.temp","type":"number","unit":"C"},)"
                   R"({"key":"hr","label":"recordField.hr","type":"number","unit":"bpm"},)"
                   R"({"key":"rr","label":"recordField.rr","type":"number","unit":"/min"},)"
                   R"({"key":"bp","label":"recordField.bp","type":"text"},)"
                   R"({"key":"spo2","label":"recordField.spo2","type":"number","unit":"%"},)"
                   R"({"key":"weight","label":"recordField.weight","type":"number","unit":"kg"},)"
                   R"({"key":"height","label":"recordField.height","type":"number","unit":"cm"}])"}}));
  // The text is compared whole, so the members of each object must come in alphabetical order: in
  // the scale field "max" stands before "min", and both before "type".
  EXPECT_EQ(t.rows("SELECT fields FROM record_templates WHERE id = 'sys-physio'"),
            (Rows{{R"([{"key":"region","label":"recordField.region","type":"text"},)"
                   R"({"key":"rom","label":"recordField.rom","type":"text"},)"
                   R"({"key":"pain","label":"recordField.pain","max":10,"min":0,"type":"scale"},)"
                   R"({"key":"exercises","label":"recordField.exercises","type":"textarea"},)"
                   R"({"key":"progress","label":"recordField.progress","type":"textarea"}])"}}));
  EXPECT_TRUE(t.rows("SELECT fields FROM record_templates WHERE id = 'sys-prenatal'")[0][0].starts_with(
      R"([{"key":"lmp","label":"recordField.lmp","type":"date"},{"key":"edd","label":"recordField.edd","type":"date"},)"));
  // The rows come back in id order: mental, refraction, soap. A NULL is shown as the text
  // "<null>", which keeps the missing specialty of sys-soap apart from its empty description.
  EXPECT_EQ(t.rows("SELECT name, specialty, description, sort_order FROM record_templates WHERE id IN "
                   "('sys-soap', 'sys-mental-psychology', 'sys-refraction') ORDER BY id"),
            (Rows{{"recordTemplate.mental", "psychology", "", "10"},
                  {"recordTemplate.refraction", "ophthalmology", "", "11"},
                  {"recordTemplate.soap", "<null>", "", "1"}}));
  // The empty unit is written, not left out.
  EXPECT_NE(t.rows("SELECT fields FROM record_templates WHERE id = 'sys-endo'")[0][0].find(
                R"({"key":"tsh","label":"recordField.tsh","type":"number","unit":""})"),
            std::string::npos);
  // Counts cannot be negative, so a sum of 0 means that each of the three tables is empty.
  EXPECT_EQ(t.rows("SELECT (SELECT COUNT(*) FROM audit_log) + (SELECT COUNT(*) FROM sync_changelog) + "
                   "(SELECT COUNT(*) FROM field_timestamps)"),
            (Rows{{"0"}}));
}

TEST_F(BuiltInTemplates, EverySpecialtyHasOneAndEveryDescriptorFollowsTheFieldModel) {
  const std::set<std::string> specialties = {
      "general",     "dental",         "cardiology",   "dermatology",   "endocrinology", "gastroenterology",
      "generalSurgery", "geriatrics",  "gynecology",   "nephrology",    "neurology",     "nutrition",
      "oncology",    "ophthalmology",  "orthopedics",  "otolaryngology", "pediatrics",   "physiotherapy",
      "psychiatry",  "psychology",     "pulmonology",  "rheumatology",  "urology"};
  // The two sets are compared whole, so a misspelt specialty in the catalogue fails just as a
  // missing one does. The set does not limit a specialty to one template: ophthalmology has two,
  // ophthal and refraction.
  std::set<std::string> covered;
  for (const auto& b : built_in_templates()) {
    SCOPED_TRACE(b.id);
    EXPECT_TRUE(b.id.starts_with("sys-"));
    // A template without a specialty is meant for all of them and adds nothing here; vitals, soap
    // and progress are such templates.
    if (b.specialty) covered.insert(*b.specialty);
    auto fields = parse_template_fields(b.fields);
    EXPECT_TRUE(fields.has_value()) << (fields ? std::string() : std::string(fields.error()));
  }
  EXPECT_EQ(covered, specialties);
}

TEST_F(BuiltInTemplates, SeedingAgainLeavesEveryExistingRowExactlyAsItIs) {
  // Three ways a seeded row can differ later: edited and hidden, marked deleted with a higher
  // version, and removed from the table. Only the last may be repaired by seeding.
  t.sql("UPDATE record_templates SET fields = '[]', is_active = 0 WHERE id = 'sys-vitals'");
  t.sql("UPDATE record_templates SET is_deleted = 1, sync_version = 7 WHERE id = 'sys-soap'");
  t.sql("DELETE FROM record_templates WHERE id = 'sys-uro'");
  // The removed row is kept out of both snapshots, as it is the one row allowed to change between
  // them. SELECT * makes the comparison cover each column, timestamps included.
  const auto before = t.rows("SELECT * FROM record_templates WHERE id <> 'sys-uro' ORDER BY id");
  ASSERT_TRUE(ensure_default_templates(pool).has_value());
  EXPECT_EQ(t.rows("SELECT * FROM record_templates WHERE id <> 'sys-uro' ORDER BY id"), before);
  // The count takes in the row marked deleted: 26 rows were left after the DELETE and one was
  // inserted again. Seeding must therefore go by whether the id exists, not by whether the row is
  // live.
  EXPECT_EQ(t.rows("SELECT COUNT(*), SUM(is_system) FROM record_templates"), (Rows{{"27", "27"}}))
      << "only the missing one came back";
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM field_timestamps"), (Rows{{"0"}}));
}

}  // namespace
}  // namespace kalvoro::db::record_template
