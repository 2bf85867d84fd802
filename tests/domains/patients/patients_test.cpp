// The patient record as rows become JSON, the LIKE escaping, and list paging on a real migrated file.
#include "domains/patients/patients.hpp"

#include <gtest/gtest.h>

#include "support/temp_database.hpp"

namespace kalvoro::db::patients {
namespace {

TEST(PatientLikeEscaping, WildcardsAndBackslashesBecomeLiterals) {
  // The strings are C++ literals, so "50\\%" is the text 50\%. A typed backslash must be doubled
  // too, or it would escape whatever follows it: the three characters \%_ become the six \\\%\_.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"ana", "ana"}, {"50%", "50\\%"}, {"a_b", "a\\_b"}, {"\\", "\\\\"}, {"\\%_", "\\\\\\%\\_"}, {"ñ%", "ñ\\%"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_like_pattern(in), out) << in;
}

class PatientRows : public ::testing::Test {
 protected:
  kalvoro::testing::TempDatabase t;

  // identifiers_sql is pasted in as raw SQL, so callers pass NULL or a literal with its own
  // quotes. is_active is stored as NULL in each row.
  void add(const std::string& id, const std::string& last, const std::string& identifiers_sql) {
    t.sql("INSERT INTO patients (id, first_name, last_name, identifiers, is_active) VALUES ('" + id + "', 'A', '" + last +
          "', " + identifiers_sql + ", NULL)");
  }
};

TEST_F(PatientRows, IdentifiersTextIsPassedThroughAsStored) {
  add("p1", "Null", "NULL");
  add("p2", "Empty", "''");
  add("p3", "Broken", "'[{\"type\":'");
  auto rows = list_patients(t.db, PatientList::All, std::nullopt);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  std::vector<std::string> seen;
  for (const auto& p : *rows) {
    auto j = json::encode(p);
    seen.push_back(j["last_name"].get<std::string>() + "=" + j["identifiers"].dump() + "," + j["is_active"].dump());
  }
  // Rows come back by last name, not in insertion order. dump() quotes strings, which keeps an
  // empty text ("") apart from a NULL column (null), and the broken JSON stays a plain string.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(Broken="[{\"type\":",null)", R"(Empty="",null)", "Null=null,null"}));
  // Column defaults leave the database's own time form.
  EXPECT_EQ((*rows)[0].created_at.size(), 19u);
  EXPECT_EQ((*rows)[0].country, std::optional<std::string>("AR"));
}

TEST_F(PatientRows, PagesDoNotOverlapWhenNamesRepeat) {
  for (int i = 0; i < 7; ++i) add("p" + std::to_string(i), "Same", "NULL");
  std::vector<std::string> ids;
  // Offsets 0, 3 and 6 give pages of 3, 3 and 1. With seven equal names, the id has to settle the
  // order, or a row could appear on two pages.
  for (std::int64_t offset = 0; offset < 7; offset += 3) {
    auto page = list_patients(t.db, PatientList::Active, std::string("sam"), PageRequest{offset, 3, std::nullopt});
    ASSERT_TRUE(page.has_value()) << page.error();
    for (const auto& p : *page) ids.push_back(p.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "p5", "p6"}));
  // A NULL is_active counts as active, hence 7 here and 0 archived.
  EXPECT_EQ(count_patients(t.db, PatientList::Active, std::string("sam")), Result<std::int64_t>(7));
  EXPECT_EQ(count_patients(t.db, PatientList::Archived, std::nullopt), Result<std::int64_t>(0));
}

}  // namespace
}  // namespace kalvoro::db::patients
