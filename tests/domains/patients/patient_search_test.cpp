// The derived patient search index: folded matching (case and accents, several words, phone digits),
// the same rows with and without the index, kept current by every write, rebuilt when missing, and
// list plans that keep to their indexes after ANALYZE.
#include <gtest/gtest.h>

#include <algorithm>

#include "domains/patients/patients.hpp"
#include "store/record.hpp"
#include "core/text_fold.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::db::patients {
namespace {

using Names = std::vector<std::string>;

class PatientSearch : public ::testing::Test {
 protected:
  kalvoro::testing::TempDatabase t;
  int next_id = 0;

  void SetUp() override {
    auto installed = install_patient_indexes(t.db);
    ASSERT_TRUE(installed.has_value()) << installed.error();
  }

  std::string add(const std::string& first, const std::string& last, const std::string& more_columns = "",
                  const std::string& more_values = "") {
    const std::string id = "p" + std::to_string(++next_id);
    t.sql("INSERT INTO patients (id, first_name, last_name" + more_columns + ") VALUES ('" + id + "', '" + first +
          "', '" + last + "'" + more_values + ")");
    return id;
  }

  static Names names(const std::vector<Patient>& rows) {
    Names out;
    for (const auto& p : rows) out.push_back(p.last_name + ", " + p.first_name);
    return out;
  }

  Names search(PatientList list, const std::string& query, bool derived = true, bool walk = false) {
    auto q = list_query(list, query, std::nullopt, derived, walk);
    auto st = t.db.prepare(q.sql);
    EXPECT_TRUE(st.has_value()) << st.error();
    if (!st) return {};
    q.bind(*st);
    auto rows = db::read_records<Patient>(*st);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows ? names(*rows) : Names{};
  }

  Names found(const std::string& query, PatientList list = PatientList::All) {
    auto rows = list_patients(t.db, list, query);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows ? names(*rows) : Names{};
  }

  // The detail column of EXPLAIN QUERY PLAN, one line a step.
  std::string query_plan(const PatientQuery& q) {
    std::string out;
    auto st = t.db.prepare("EXPLAIN QUERY PLAN " + q.sql);
    EXPECT_TRUE(st.has_value()) << st.error();
    if (!st) return out;
    q.bind(*st);
    while (st->step().value_or(false)) out += st->text(3) + "\n";
    return out;
  }

  std::int64_t scalar(const std::string& sql) {
    auto v = t.db.query_value(sql);
    EXPECT_TRUE(v.has_value() && v->has_value()) << sql;
    return std::get<std::int64_t>(**v);
  }
};

TEST(TextFold, FoldsCaseAndAccentsAcrossUnicode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ÁLVAREZ", "alvarez"}, {"Álvarez", "alvarez"}, {"álvarez", "alvarez"}, {"PEÑA", "pena"},
      {"Ünal Çelik", "unal celik"}, {"ΣΟΦΙΑ", "σοφια"}, {"a\xCC\x81", "a"}, {"Mixed 55-12", "mixed 55-12"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fold_text(in), out) << in;
}

TEST_F(PatientSearch, FindsFoldedWordsInAnySearchedFieldWithAndWithoutTheIndex) {
  add("Elena", "ÁLVAREZ");
  add("Óscar", "Álvarez", ", email", ", 'oscar@correo.mx'");
  add("María José", "Gómez", ", phone", ", '55 1234 5678'");
  add("José", "Martínez", ", phone, id_type, id_number", ", '(55) 8765-4321', 'RFC', 'MAJO800101AB1'");
  add("Luz", "Peña", ", identifiers",
      ", '[{\"type\":\"CURP\",\"value\":\"PELU900202MDF\"},{\"type\":\"NSS\",\"value\":\"12\\\\34\"}]'");
  add("Eva", "axb", ", identifiers, notes", ", 'not json', '50% discount'");
  add("Ana", "Sosa", ", email", ", 'a_x_b@x.mx'");
  add("Iván", "Ruiz", ", identifiers, address", ", '[\"loose\",5,{\"type\":\"INE\"}]', 'Calle 1'");

  const std::vector<std::pair<std::string, Names>> cases = {
      {"álvarez", {"ÁLVAREZ, Elena", "Álvarez, Óscar"}},
      {"alvarez", {"ÁLVAREZ, Elena", "Álvarez, Óscar"}},
      {"ALVAREZ elena", {"ÁLVAREZ, Elena"}},
      {"María José Gómez", {"Gómez, María José"}},
      {"maria gomez", {"Gómez, María José"}},
      {"gomez maría  josé", {"Gómez, María José"}},
      {"maria martinez", {}},  // every word must match, in one patient
      {"5512345678", {"Gómez, María José"}},
      {"55 1234 5678", {"Gómez, María José"}},
      {"55-1234-5678", {"Gómez, María José"}},
      {"8765-4321", {"Martínez, José"}},
      {"87654321", {"Martínez, José"}},
      {"majo800101", {"Martínez, José"}},
      {"rfc", {"Martínez, José"}},
      {"pelu9", {"Peña, Luz"}},
      {"pe", {"Peña, Luz"}},  // short words are matched too
      // Two characters anywhere, also closing the searched text ("xb"), in any case.
      {"ez", {"Gómez, María José", "Martínez, José", "ÁLVAREZ, Elena", "Álvarez, Óscar"}},
      {"xb", {"axb, Eva"}},
      {"MX", {"Sosa, Ana", "Álvarez, Óscar"}},
      {"12", {"Gómez, María José", "Peña, Luz"}},
      {"ez 12", {"Gómez, María José"}},
      {"qz", {}},
      {"a\"", {}},
      {"PEÑ", {"Peña, Luz"}},
      {"pena", {"Peña, Luz"}},
      {"\\", {"Peña, Luz"}},
      {"CURP", {}},  // a typed identifier's type is not searched
      {"loose", {}},
      {"not json", {}},
      {"discount", {}},  // notes are not searched
      {"Calle", {}},
      {"a_b", {}},  // wildcards are characters
      {"a_x", {"Sosa, Ana"}},
      {"%", {}},
      {"\"", {}},
      {"oscar@correo", {"Álvarez, Óscar"}},
      {"   ", {"Gómez, María José", "Martínez, José", "Peña, Luz", "Ruiz, Iván", "Sosa, Ana", "axb, Eva",
              "ÁLVAREZ, Elena", "Álvarez, Óscar"}},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(found(query), expected) << "query: " << query;
    EXPECT_EQ(search(PatientList::All, query, false), expected) << "without the index, query: " << query;
    // Both plans of a search give the same rows: by rowid, and walking the list's index.
    EXPECT_EQ(search(PatientList::All, query, true, false), expected) << "by rowid, query: " << query;
    EXPECT_EQ(search(PatientList::All, query, true, true), expected) << "walking the index, query: " << query;
    auto total = count_patients(t.db, PatientList::All, query);
    ASSERT_TRUE(total.has_value()) << total.error();
    EXPECT_EQ(*total, static_cast<std::int64_t>(expected.size())) << "count, query: " << query;
  }
}

TEST_F(PatientSearch, EveryWriteKeepsTheIndexCurrent) {
  const auto id = add("Ramón", "Castillo", ", phone", ", '33 1111 2222'");
  EXPECT_EQ(found("castillo"), Names{"Castillo, Ramón"});

  t.sql("UPDATE patients SET last_name = 'Fuentes', phone = '33-9999-0000' WHERE id = '" + id + "'");
  EXPECT_EQ(found("castillo"), Names{});
  EXPECT_EQ(found("fuentes"), Names{"Fuentes, Ramón"});
  EXPECT_EQ(found("3399990000"), Names{"Fuentes, Ramón"});

  // Archiving moves the row between the lists without touching the index.
  t.sql("UPDATE patients SET is_deleted = 1 WHERE id = '" + id + "'");
  EXPECT_EQ(found("fuentes"), Names{});
  EXPECT_EQ(found("fuentes", PatientList::Archived), Names{"Fuentes, Ramón"});

  // A rolled-back write leaves the index as it was.
  t.sql("BEGIN; UPDATE patients SET first_name = 'Temporal' WHERE id = '" + id + "'; ROLLBACK");
  EXPECT_EQ(found("temporal", PatientList::Archived), Names{});

  // A replaced row and a removed one leave no stale entries behind.
  t.sql("INSERT OR REPLACE INTO patients (id, first_name, last_name) VALUES ('" + id + "', 'Ramón', 'Nuevo')");
  EXPECT_EQ(found("nuevo"), Names{"Nuevo, Ramón"});
  EXPECT_EQ(found("fuentes", PatientList::Archived), Names{});
  t.sql("DELETE FROM patients WHERE id = '" + id + "'");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM patient_search WHERE patient_search MATCH 'nuevo'"), 0);
}

TEST_F(PatientSearch, IsRebuiltWhenMissingOrOutOfStepWithoutTouchingTheVersionedSchema) {
  add("Elena", "Álvarez");
  add("Pablo", "Núñez");
  const auto version = scalar("PRAGMA user_version");
  const std::vector<std::pair<std::string, bool>> damage = {
      {"DROP TABLE patient_search", true},
      {"DROP TRIGGER patient_search_insert", false},
      {"DROP TRIGGER patient_search_update", false},
      {"DROP TRIGGER patient_search_delete", false},
      {"DELETE FROM patient_search", false},
      {"DROP INDEX idx_patients_live_name", true},
      {"DROP TABLE patient_search_chars", true},
      {"DROP TRIGGER patient_search_flags", false},
      {"DELETE FROM patient_search_chars WHERE rowid = (SELECT MAX(rowid) FROM patient_search_chars)", false},
  };
  for (const auto& [sql, missing] : damage) {
    t.sql(sql);
    // With the table or an index gone, the lists still answer until the next opening, from the
    // register alone.
    if (missing) {
      EXPECT_EQ(found("nunez"), Names{"Núñez, Pablo"}) << sql;
      EXPECT_EQ(found(""), (Names{"Núñez, Pablo", "Álvarez, Elena"})) << sql;
    }
    auto installed = install_patient_indexes(t.db);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(found("alvarez"), Names{"Álvarez, Elena"}) << sql;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM patient_search"), 2) << sql;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM patient_search_chars"), 2) << sql;
    EXPECT_EQ(found("z"), (Names{"Núñez, Pablo", "Álvarez, Elena"})) << sql;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('patient_search', 'patient_search_insert', "
                     "'patient_search_update', 'patient_search_delete', 'idx_patients_live_name', "
                     "'idx_patients_archived_changed', 'patient_search_chars', 'patient_search_flags')"),
              8)
        << sql;
  }
  EXPECT_EQ(scalar("PRAGMA user_version"), version);
  // A current index is left alone.
  t.sql("INSERT INTO patient_search(rowid, terms) VALUES (-1, 'marker')");
  t.sql("DELETE FROM patient_search WHERE rowid = -1");
  auto again = install_patient_indexes(t.db);
  ASSERT_TRUE(again.has_value()) << again.error();
}

TEST_F(PatientSearch, AnIndexOfTheOlderFormIsRebuilt) {
  add("Elena", "Álvarez");
  add("Pablo", "Núñez");
  // Filled by triggers of the form before the closing line break: a word closing the text begins no
  // trigram, so a two-character search misses it until the index is rebuilt at the next opening.
  t.sql("DROP TRIGGER patient_search_insert; DROP TRIGGER patient_search_update");
  t.sql("CREATE TRIGGER patient_search_insert AFTER INSERT ON patients BEGIN INSERT INTO patient_search(rowid, "
        "terms) VALUES (new.rowid, concat_ws(char(10), new.first_name, new.last_name)); END");
  t.sql("CREATE TRIGGER patient_search_update AFTER UPDATE OF first_name, last_name ON patients BEGIN DELETE FROM "
        "patient_search WHERE rowid = old.rowid; INSERT INTO patient_search(rowid, terms) VALUES (new.rowid, "
        "concat_ws(char(10), new.first_name, new.last_name)); END");
  t.sql("DELETE FROM patient_search");
  t.sql("INSERT INTO patient_search(rowid, terms) SELECT rowid, concat_ws(char(10), first_name, last_name) FROM "
        "patients");
  EXPECT_EQ(found("ez"), Names{});
  auto installed = install_patient_indexes(t.db);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(found("ez"), (Names{"Núñez, Pablo", "Álvarez, Elena"}));
  add("Inés", "Ortiz");
  EXPECT_EQ(found("iz"), Names{"Ortiz, Inés"});
}

TEST_F(PatientSearch, ListPlansKeepToTheirIndexesAfterAnalyze) {
  for (int i = 0; i < 200; ++i) add("N" + std::to_string(i), i % 2 ? "Pérez" : "Soto");
  t.sql("UPDATE patients SET is_deleted = 1 WHERE rowid % 10 = 0");
  t.sql("ANALYZE");
  const PageRequest first{0, 25};
  for (auto list : {PatientList::Active, PatientList::All}) {
    EXPECT_NE(query_plan(list_query(list, std::nullopt, first)).find("idx_patients_live_name"), std::string::npos);
    // The index gives the order: only the page's own 25 rows are sorted once read.
    const auto page_plan = query_plan(list_query(list, std::nullopt, first));
    EXPECT_EQ(page_plan.find("TEMP B-TREE"), page_plan.rfind("TEMP B-TREE")) << page_plan;
    EXPECT_NE(query_plan(count_query(list, std::nullopt)).find("idx_patients_live_name"), std::string::npos);
  }
  EXPECT_NE(query_plan(list_query(PatientList::Archived, std::nullopt, first)).find("idx_patients_archived_changed"),
            std::string::npos);
  EXPECT_NE(query_plan(list_query(PatientList::All, std::string("pérez"), first)).find("VIRTUAL TABLE INDEX"),
            std::string::npos);
  // Paging through the pinned order gives every row once.
  std::vector<std::string> ids;
  for (std::int64_t offset = 0; offset < 200; offset += 25) {
    auto page = list_patients(t.db, PatientList::All, std::nullopt, PageRequest{offset, 25, std::nullopt});
    ASSERT_TRUE(page.has_value()) << page.error();
    for (const auto& p : *page) ids.push_back(p.id);
  }
  EXPECT_EQ(ids.size(), 180u);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_F(PatientSearch, CountsEqualTheListedRowsWhateverTheFlags) {
  // Every combination of the removal and activity flags the lists tell apart, NULL included, with
  // names that long words, short words and several words match.
  const std::vector<std::string> flags = {"0", "1", "NULL", "2"};
  int n = 0;
  for (const auto& deleted : flags)
    for (const auto& active : flags)
      for (const char* last : {"Pérez", "Soto", "Pérez Soto"})
        add("N" + std::to_string(++n), last, ", is_deleted, is_active", ", " + deleted + ", " + active);
  t.sql("ANALYZE");
  for (auto list : {PatientList::Active, PatientList::All, PatientList::Archived})
    for (const std::string query : {"pérez", "PEREZ", "pé", "so pérez", "s", "zzz", "n1"}) {
      auto counted = count_patients(t.db, list, query);
      ASSERT_TRUE(counted.has_value()) << counted.error();
      auto listed = list_patients(t.db, list, query, std::nullopt);
      ASSERT_TRUE(listed.has_value()) << listed.error();
      EXPECT_EQ(*counted, static_cast<std::int64_t>(listed->size())) << static_cast<int>(list) << " " << query;
      // The same count without the derived index, from the register alone.
      auto plain = count_query(list, query, false);
      auto st = t.db.prepare(plain.sql);
      ASSERT_TRUE(st.has_value()) << st.error();
      plain.bind(*st);
      ASSERT_TRUE(st->step().value_or(false));
      EXPECT_EQ(*counted, st->int64(0)) << static_cast<int>(list) << " " << query;
      // Pages of seven, end to end, are the unpaged list in its order.
      std::vector<std::string> paged, whole;
      for (std::int64_t offset = 0; offset < *counted + 7; offset += 7) {
        auto page = list_patients(t.db, list, query, PageRequest{offset, 7, std::nullopt});
        ASSERT_TRUE(page.has_value()) << page.error();
        for (const auto& p : *page) paged.push_back(p.id);
      }
      for (const auto& p : *listed) whole.push_back(p.id);
      EXPECT_EQ(paged, whole) << static_cast<int>(list) << " " << query;
    }
  // A live list's search is never counted by walking the whole list index.
  const auto plan = query_plan(count_query(PatientList::Active, std::string("pérez"), true, true));
  EXPECT_EQ(plan.find("idx_patients_live_name"), std::string::npos) << plan;
  EXPECT_NE(plan.find("idx_patients_not_live"), std::string::npos) << plan;
  EXPECT_NE(plan.find("idx_patients_live_inactive"), std::string::npos) << plan;
}

// A page continued after the previous page's last sort key is the page at that offset, for every list,
// plan and kind of search, and the list's own order is sought in its index rather than counted off.
TEST_F(PatientSearch, KeysetPagesAreTheOffsetPages) {
  int n = 0;
  for (const auto& deleted : {"0", "1", "NULL"})
    for (const auto& active : {"0", "1", "NULL"})
      for (const char* last : {"Pérez", "Soto", "Pérez Soto", "Soto"}) {  // equal names: the id breaks ties
        const int i = n++;
        add("N" + std::to_string(i % 4), last, ", is_deleted, is_active, updated_at",
            std::string(", ") + deleted + ", " + active + ", '2024-01-0" + std::to_string(i % 3 + 1) + "'");
      }
  t.sql("ANALYZE");
  auto key = [](const Patient& p) { return PatientCursor{p.last_name, p.first_name, p.id, p.updated_at}; };
  for (auto list : {PatientList::Active, PatientList::All, PatientList::Archived})
    for (const std::optional<std::string>& query :
         {std::optional<std::string>{}, std::optional<std::string>{"pérez"}, std::optional<std::string>{"s"},
          std::optional<std::string>{"so n1"}, std::optional<std::string>{"é"}})
      for (bool walk : {false, true}) {
        const std::string what = std::to_string(static_cast<int>(list)) + " " + query.value_or("-") + " " +
                                 std::to_string(walk);
        const auto short_words = short_word_trigrams(t.db, query);
        auto page_of = [&](PageRequest page) {
          auto q = list_query(list, query, page, true, walk, &short_words);
          auto st = t.db.prepare(q.sql);
          EXPECT_TRUE(st.has_value()) << st.error();
          q.bind(*st);
          auto rows = db::read_records<Patient>(*st);
          EXPECT_TRUE(rows.has_value()) << rows.error();
          return *rows;
        };
        std::vector<std::string> by_offset, by_key;
        std::optional<PatientCursor> after;
        for (std::int64_t offset = 0; offset < 40; offset += 3) {
          for (const auto& p : page_of(PageRequest{offset, 3, std::nullopt})) by_offset.push_back(p.id);
          auto rows = page_of(PageRequest{after ? offset + 1000 : 0, 3, after});  // the offset is left aside
          for (const auto& p : rows) by_key.push_back(p.id);
          if (!rows.empty()) after = key(rows.back());
        }
        EXPECT_FALSE(by_offset.empty()) << what;
        EXPECT_EQ(by_key, by_offset) << what;
      }
  const PageRequest next{0, 25, PatientCursor{"Pérez", "N1", "p7", "2024-01-02"}};
  for (auto list : {PatientList::Active, PatientList::All}) {
    const auto p = query_plan(list_query(list, std::nullopt, next));
    EXPECT_NE(p.find("INDEX idx_patients_live_name ((last_name,first_name,id)>(?,?,?))"),
              std::string::npos)
        << p;
  }
}

// One-character words (and words folding to one character) are matched by the character masks where
// the masks tell the character apart: every list, page and count gives the register scan's rows.
TEST_F(PatientSearch, OneCharacterWordsGiveTheScansRowsThroughTheMasks) {
  const std::vector<std::string> flags = {"0", "1", "NULL"};
  struct Person {
    std::string first, last, more_columns, more_values;
  };
  const std::vector<Person> people = {
      {"Ángel", "Núñez", ", phone", ", '55 7000 1234'"},
      {"Zoë", "Quiñones", ", email", ", 'zoe@correo.mx'"},
      {"Σοφία", "Παπαδοπούλου", "", ""},
      {"Kelvin", "\xE2\x84\xAA" "ramer", "", ""},  // KELVIN SIGN, which folds to k
      {"Hans", "Straße", ", id_type, id_number", ", 'PAS', 'X#9'"},
      {"Eva", "Ruiz", ", identifiers", ", '[{\"type\":\"NSS\",\"value\":\"$42\"}]'"},
      {"Bo", "Li", "", ""},
      {"Ana", "López", ", phone", ", '(33) 1-2'"},
  };
  int n = 0;
  for (const auto& p : people)
    for (const auto& deleted : flags)
      for (const auto& active : flags)
        add(p.first + std::to_string(n++ % 3 == 0 ? 0 : 1), p.last, p.more_columns + ", is_deleted, is_active",
            p.more_values + ", " + deleted + ", " + active);
  t.sql("ANALYZE");

  // Queries with `true` are answered without scanning any search row.
  const std::vector<std::pair<std::string, bool>> queries = {
      {"a", true},        {"Á", true},       {"ñ", true},        {"N", true},      {"7", true},
      {"0", true},        {"@", true},       {"#", true},        {"q", true},      {"w", true},
      {"k", true},        {"a\xCC\x81", true},  // a and a combining acute accent
      {"(", true},        {"a 7", true},     {"núñez a", true},  {"z q ë", true},  {"lópez 3 (", true},
      {"ruiz 4", true},   {"zzz a", true},   {"é ó", true},      {"σ", false},     {"Σ", false},
      {"ß", false},       {"$", false},      {"ß a", false},     {"σοφ a", true},  {"correo 1", true},
  };
  auto ids = [](const std::vector<Patient>& rows) {
    std::vector<std::string> out;
    for (const auto& p : rows) out.push_back(p.id);
    return out;
  };
  auto run = [&](const PatientQuery& q) {
    auto st = t.db.prepare(q.sql);
    EXPECT_TRUE(st.has_value()) << st.error() << "\n" << q.sql;
    if (!st) return std::vector<std::string>{};
    q.bind(*st);
    auto rows = db::read_records<Patient>(*st);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows ? ids(*rows) : std::vector<std::string>{};
  };
  auto check_all = [&](const std::string& when) {
    for (auto list : {PatientList::Active, PatientList::All, PatientList::Archived})
      for (const auto& [query, masked] : queries) {
        const std::string what = when + " list " + std::to_string(static_cast<int>(list)) + " query: " + query;
        const auto scanned = run(list_query(list, query, std::nullopt, false));
        const auto short_words = short_word_trigrams(t.db, query);
        for (bool walk : {false, true}) {
          const auto q = list_query(list, query, std::nullopt, true, walk, &short_words);
          EXPECT_EQ(run(q), scanned) << what << " walk " << walk;
          EXPECT_EQ(q.sql.find("instr(") == std::string::npos, masked) << what << "\n" << q.sql;
          EXPECT_EQ(count_query(list, query, true, walk, &short_words).sql.find("instr(") == std::string::npos, masked)
              << what;
        }
        auto listed = list_patients(t.db, list, query);
        ASSERT_TRUE(listed.has_value()) << listed.error();
        EXPECT_EQ(ids(*listed), scanned) << what;
        auto counted = count_patients(t.db, list, query);
        ASSERT_TRUE(counted.has_value()) << counted.error();
        EXPECT_EQ(*counted, static_cast<std::int64_t>(scanned.size())) << what;
        std::vector<std::string> paged;
        for (std::int64_t offset = 0; offset < *counted + 4; offset += 4) {
          auto page = list_patients(t.db, list, query, PageRequest{offset, 4, std::nullopt});
          ASSERT_TRUE(page.has_value()) << page.error();
          for (const auto& p : *page) paged.push_back(p.id);
        }
        EXPECT_EQ(paged, scanned) << what;
      }
  };
  check_all("as written");
  // No query above matches nothing or everything, or the comparison would prove little.
  EXPECT_EQ(found("q").size(), 6u);
  EXPECT_EQ(found("7").size(), 6u);
  EXPECT_EQ(found("k").size(), 6u);

  // Every kind of write keeps the masks and their flags in step with the register.
  t.sql("UPDATE patients SET last_name = 'Quiroga', phone = '99' WHERE last_name = 'Núñez'");
  t.sql("UPDATE patients SET is_deleted = 1 - COALESCE(is_deleted, 0) WHERE first_name LIKE 'Zo%'");
  t.sql("UPDATE patients SET is_active = NULL, email = 'w@x' WHERE first_name LIKE 'Bo%'");
  t.sql("DELETE FROM patients WHERE last_name = 'Li' AND is_deleted = 1");
  t.sql("BEGIN; UPDATE patients SET first_name = 'Temporal' WHERE last_name = 'Ruiz'; ROLLBACK");
  check_all("after writes");
  // A replacing insert removes the old row without its delete trigger: the old row's search rows
  // stay until the next opening finds them out of step and rebuilds both tables.
  t.sql("INSERT OR REPLACE INTO patients (id, first_name, last_name) SELECT id, 'Wendy', 'Vega' FROM patients WHERE "
        "first_name LIKE 'Hans%' AND is_deleted IS NULL");
  EXPECT_EQ(found("vega").size(), 3u);
  auto installed = install_patient_indexes(t.db);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  check_all("after a replacing insert and the next opening");
}

}  // namespace
}  // namespace kalvoro::db::patients
