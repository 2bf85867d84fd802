// The derived substring index: the rows a search answers equal the lower-case substring rule over the
// whole table, whichever plan it takes (few matches read through the index, many found walking the
// list's order) and without the index; the triggers keep it current, also when a row another
// table's text depends on changes; a missing, stale or older index is rebuilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/text_fold.hpp"
#include "store/record.hpp"
#include "store/substring_search.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::db::search {
namespace {

using Ids = std::vector<std::string>;

class SubstringSearch : public ::testing::Test {
 protected:
  kalvoro::testing::TempDatabase t;
  IndexDef index{"thing_search",
                 "things",
                 "concat_ws(char(10), (SELECT o.name FROM owners o WHERE o.id = {0}.owner_id), {0}.label)",
                 {"owner_id", "label"},
                 {Dependency{"owners", {"name"}, "t.owner_id = new.id"}},
                 "test 1"};

  void SetUp() override {
    t.sql("CREATE TABLE owners (id TEXT PRIMARY KEY, name TEXT);"
          "CREATE TABLE things (id TEXT PRIMARY KEY, owner_id TEXT, label TEXT, kind TEXT, gone INTEGER DEFAULT 0, "
          "at TEXT);"
          "CREATE INDEX things_at ON things(at, id);");
    ASSERT_TRUE(install_index(t.db, index).has_value());
  }

  ListShape list() const {
    ListShape l;
    l.table = "things";
    l.alias = "x";
    l.select = "x.id";
    l.joins = "LEFT JOIN owners o ON o.id = x.owner_id";
    l.where = "x.gone = 0";
    l.order = "x.at DESC, x.id DESC";
    l.walk_index = "things_at";
    return l;
  }
  TextSearch text(const std::string& q, std::vector<std::string> kinds = {}) const {
    return TextSearch{q, {"o.name", "x.label"}, {{"x.kind", std::move(kinds)}}};
  }

  Ids found(const std::string& q, std::optional<std::int64_t> limit, std::vector<std::string> kinds = {}) {
    auto st = search_statement(t.db, index, list(), text(q, std::move(kinds)), limit);
    EXPECT_TRUE(st.has_value()) << st.error();
    Ids out;
    if (!st) return out;
    while (st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  }

  // The rule itself, over every row in the list's order.
  Ids expected(const std::string& q, std::optional<std::int64_t> limit, const std::vector<std::string>& kinds = {}) {
    const std::string lowered = lower_text(q);
    Ids out;
    for (const auto& r : t.rows("SELECT x.id, COALESCE(o.name, ''), COALESCE(x.label, ''), COALESCE(x.kind, ''), "
                                "o.name IS NULL, x.label IS NULL FROM things x LEFT JOIN owners o ON o.id = "
                                "x.owner_id WHERE x.gone = 0 ORDER BY x.at DESC, x.id DESC")) {
      const bool name = r[4] == "0" && lower_text(r[1]).find(lowered) != std::string::npos;
      const bool label = r[5] == "0" && lower_text(r[2]).find(lowered) != std::string::npos;
      const bool kind = std::find(kinds.begin(), kinds.end(), r[3]) != kinds.end();
      if (name || label || kind) out.push_back(r[0]);
      if (limit && static_cast<std::int64_t>(out.size()) == *limit) break;
    }
    return out;
  }

  void add_owner(const std::string& id, const std::string& name) {
    auto st = t.db.prepare("INSERT INTO owners (id, name) VALUES (?, ?)");
    ASSERT_TRUE(st.has_value());
    st->bind_all(id, name);
    ASSERT_TRUE(st->run().has_value());
  }
  void add_thing(const std::string& id, const std::string& owner, const std::string& label, const std::string& kind,
                 const std::string& at, int gone = 0) {
    auto st = t.db.prepare("INSERT INTO things (id, owner_id, label, kind, at, gone) VALUES (?, ?, ?, ?, ?, ?)");
    ASSERT_TRUE(st.has_value());
    st->bind_all(id, owner, label, kind, at, gone);
    ASSERT_TRUE(st->run().has_value());
  }

  void small_fixture() {
    add_owner("o1", "Ana Álvarez");
    add_owner("o2", "ÓSCAR Núñez");
    add_owner("o3", "Zoë O'Brien");
    add_thing("t1", "o1", "Limpieza 2024", "k1", "2024-01-05");
    add_thing("t2", "o2", "Revisión anual", "k2", "2024-03-01");
    add_thing("t3", "o3", "blood test", "k1", "2023-11-30");
    add_thing("t4", "o1", "100% \"done\"_x", "k3", "2025-02-02");
    add_thing("t5", "nobody", "Peña", "k2", "2022-06-06");
    add_thing("t6", "o2", "alvarez sin acento", "k1", "2021-01-01", 1);
  }

  std::int64_t scalar(const std::string& sql) {
    auto rows = t.rows(sql);
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
  }
};

TEST_F(SubstringSearch, AnswersTheLowerCaseSubstringRuleForEveryKindOfText) {
  small_fixture();
  // Accents count (lower case only), case does not; one and two characters, punctuation, quotes,
  // a text across a blank, codes, nothing found.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a", {}},       {"A", {}},         {"ál", {}},        {"ÁLV", {}},   {"alv", {}},    {"álvarez", {}},
      {"Ó", {}},       {"o", {}},         {"ñ", {}},         {"n", {}},     {"ë", {}},      {"'", {}},
      {"%", {}},       {"_", {}},         {"\"done\"", {}},  {"20", {}},    {"2024", {}},   {"ana á", {}},
      {" ", {}},       {"zzz", {}},       {"zzz", {"k2"}},   {"es", {"k1"}}, {"revisión", {}}, {"revision", {}},
      {"peña", {}},    {"PEÑA", {}},      {"0% \"", {}},     {"x", {"k9"}}, {"🙂", {}},
  };
  for (const auto& [q, kinds] : cases)
    for (std::optional<std::int64_t> limit : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{2}})
      EXPECT_EQ(found(q, limit, kinds), expected(q, limit, kinds))
          << "query \"" << q << "\" limit " << (limit ? std::to_string(*limit) : "none");
}

TEST_F(SubstringSearch, ManyMatchesWalkTheListsOrderAndStopWhileFewAreReadThroughTheIndex) {
  add_owner("o1", "Ana Álvarez");
  add_owner("o2", "Bruno Díaz");
  // Enough rows that a common letter matches more than the index is asked to count.
  std::mt19937 random(20261219);
  std::printf("seed 20261219\n");
  ASSERT_TRUE(t.db.exec("BEGIN").has_value());
  for (int i = 0; i < 1500; ++i) {
    const std::string owner = random() % 3 ? "o1" : "o2";
    const std::string label = random() % 50 ? "visita " + std::to_string(i) : "rara " + std::to_string(i);
    char at[16];
    std::snprintf(at, sizeof at, "2024-%02d-%02d", static_cast<int>(random() % 12 + 1), static_cast<int>(random() % 28 + 1));
    add_thing("t" + std::to_string(i), owner, label, i % 7 == 0 ? "k1" : "k2", at, i % 11 == 0);
  }
  ASSERT_TRUE(t.db.exec("COMMIT").has_value());
  struct Case {
    std::string q;
    std::vector<std::string> kinds;
    bool walks;
  };
  const std::vector<Case> cases = {
      {"a", {}, true},     {"vi", {}, true},    {"visita", {}, true}, {"rara", {}, false},
      {"zzz", {}, false},  {"díaz", {}, false}, {"x", {"k2"}, true},  {"ra", {}, false},
      {"1499", {}, false}, {"q", {"k1"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search_plan(t.db, index, list(), text(c.q, c.kinds), 5).walks, c.walks) << c.q;
    for (std::optional<std::int64_t> limit : {std::optional<std::int64_t>{5}, std::optional<std::int64_t>{}})
      EXPECT_EQ(found(c.q, limit, c.kinds), expected(c.q, limit, c.kinds)) << c.q;
  }
  // A walk keeps to the list's index in its order.
  const auto plan = search_plan(t.db, index, list(), text("a"), 5);
  std::string detail;
  auto st = t.db.prepare("EXPLAIN QUERY PLAN " + plan.sql);
  ASSERT_TRUE(st.has_value()) << st.error();
  for (std::size_t i = 0; i < plan.binds.size(); ++i) st->bind(static_cast<int>(i) + 1, plan.binds[i]);
  while (st->step().value_or(false)) detail += st->text(3) + "\n";
  EXPECT_NE(detail.find("things_at"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
}

// A date-like text over a list ordered by its date seeks the date column's distinct values; the
// rows matching through another field (an owner's name, a label) come from their own rowids. Odd
// stored dates, ties on a date, removed rows and limits answer the rule as the other plans do.
TEST_F(SubstringSearch, ADateFragmentSeeksTheDatesAndAnswersTheSameRows) {
  const IndexDef dated_index{"dated_search",
                             "things",
                             "concat_ws(char(10), (SELECT o.name FROM owners o WHERE o.id = {0}.owner_id), {0}.label, "
                             "{0}.at)",
                             {"owner_id", "label", "at"},
                             {Dependency{"owners", {"name"}, "t.owner_id = new.id"}},
                             "test dated 1"};
  ASSERT_TRUE(install_index(t.db, dated_index).has_value());
  add_owner("o1", "Ana Álvarez");
  add_owner("o2", "Ana 2019-07");
  std::mt19937 random(20261220);
  std::printf("seed 20261220\n");
  ASSERT_TRUE(t.db.exec("BEGIN").has_value());
  // Half the rows in 2019, the rest over nine years: a year's rows lie behind newer ones.
  for (int i = 0; i < 3000; ++i) {
    char at[16];
    const int year = random() % 2 ? 2019 : 2016 + static_cast<int>(random() % 9);
    std::snprintf(at, sizeof at, "%04d-%02d-%02d", year, static_cast<int>(random() % 12 + 1),
                  static_cast<int>(random() % 28 + 1));
    const std::string label = i % 97 == 0 ? "lote 2019-" + std::to_string(i) : "visita";
    add_thing("t" + std::to_string(i), i % 150 == 0 ? "o2" : "o1", label, "k1", at, i % 13 == 0);
  }
  // Dates no form check wrote, and a crowded last day of the year whose rows tie on it.
  for (const char* odd : {"2019-7-4", "x2019", "19", "", "2019-07-04 extra", "2024-13-40"})
    add_thing(std::string("odd ") + odd, "o1", "visita", "k1", odd);
  for (int i = 0; i < 12; ++i) add_thing("same " + std::to_string(i), "o1", "visita", "k1", "2019-12-30", i == 3);
  ASSERT_TRUE(t.db.exec("COMMIT").has_value());

  ListShape dated = list();
  dated.date_column = "at";
  auto dated_text = [](const std::string& q) {
    TextSearch s{q, {"o.name", "x.label", "x.at"}, {}};
    s.other_rows = "SELECT rowid FROM things WHERE owner_id IN (SELECT id FROM owners WHERE kalvoro_lower_contains(name, "
                   "?)) UNION SELECT rowid FROM things WHERE kalvoro_lower_contains(label, ?)";
    s.other_binds = {lower_text(q), lower_text(q)};
    return s;
  };
  auto dated_found = [&](const std::string& q, std::optional<std::int64_t> limit) {
    auto st = search_statement(t.db, dated_index, dated, dated_text(q), limit);
    EXPECT_TRUE(st.has_value()) << st.error();
    Ids out;
    if (!st) return out;
    while (st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  };
  auto dated_expected = [&](const std::string& q, std::optional<std::int64_t> limit) {
    const std::string lowered = lower_text(q);
    Ids out;
    for (const auto& r : t.rows("SELECT x.id, COALESCE(o.name, ''), COALESCE(x.label, ''), COALESCE(x.at, '') FROM "
                                "things x LEFT JOIN owners o ON o.id = x.owner_id WHERE x.gone = 0 ORDER BY x.at DESC, "
                                "x.id DESC")) {
      if (lower_text(r[1]).find(lowered) != std::string::npos || lower_text(r[2]).find(lowered) != std::string::npos ||
          lower_text(r[3]).find(lowered) != std::string::npos)
        out.push_back(r[0]);
      if (limit && static_cast<std::int64_t>(out.size()) == *limit) break;
    }
    return out;
  };
  struct Case {
    std::string q;
    bool by_date;  // many candidates: the dates are sought
  };
  const std::vector<Case> cases = {
      {"2019", true},       {"201", true},    {"019", true},  {"019-", true},    {"2019-12-30", false},
      {"2016", false},      {"9999", false},  {"---", false}, {"2019-7", false}, {"-0", false},
      {"20", false},        {"x2019", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("query \"" + c.q + "\"");
    EXPECT_EQ(search_plan(t.db, dated_index, dated, dated_text(c.q), 5).by_date, c.by_date);
    for (std::optional<std::int64_t> limit :
         {std::optional<std::int64_t>{5}, std::optional<std::int64_t>{1}, std::optional<std::int64_t>{40},
          std::optional<std::int64_t>{}})
      EXPECT_EQ(dated_found(c.q, limit), dated_expected(c.q, limit)) << "limit " << (limit ? *limit : -1);
  }
  // Codes, or no path for the other fields, leave the usual plans.
  TextSearch coded = dated_text("2019");
  coded.codes = {{"x.kind", {"k9"}}};
  EXPECT_FALSE(search_plan(t.db, dated_index, dated, coded, 5).by_date);
  TextSearch unknown = dated_text("2019");
  unknown.other_rows.clear();
  EXPECT_FALSE(search_plan(t.db, dated_index, dated, unknown, 5).by_date);
}

TEST_F(SubstringSearch, TriggersKeepTheIndexCurrentInsideEachWrite) {
  small_fixture();
  // A label changed, a row removed, an owner renamed (the other table's text), an owner arriving
  // after its rows.
  t.sql("UPDATE things SET label = 'Extracción' WHERE id = 't1'");
  t.sql("DELETE FROM things WHERE id = 't3'");
  t.sql("UPDATE owners SET name = 'Óscar Quintana' WHERE id = 'o2'");
  add_owner("nobody", "Nadia Ruiz");
  for (const std::string q : {"extrac", "limpieza", "blood", "quint", "núñez", "nadia", "ru", "z"})
    EXPECT_EQ(found(q, std::nullopt), expected(q, std::nullopt)) << q;
  EXPECT_EQ(found("quint", std::nullopt), (Ids{"t2"}));
  EXPECT_EQ(found("nadia", std::nullopt), (Ids{"t5"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thing_search"), scalar("SELECT COUNT(*) FROM things"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thing_search_chars"), scalar("SELECT COUNT(*) FROM things"));
}

TEST_F(SubstringSearch, AMissingStaleOrOlderIndexIsRebuiltAndAnswersWithoutItStayTheSame) {
  small_fixture();
  const Ids before = found("a", std::nullopt);
  // Without the index (dropped, say, by another program) the same rows come from the table alone.
  t.sql("DROP TABLE thing_search");
  EXPECT_EQ(found("a", std::nullopt), before);
  EXPECT_EQ(found("ana", 1), (Ids{"t4"}));
  struct Damage {
    std::string what;
    std::string sql;
  };
  const std::vector<Damage> damages = {
      {"table dropped", "DROP TABLE IF EXISTS thing_search"},
      {"mask table dropped", "DROP TABLE thing_search_chars"},
      {"trigger dropped", "DROP TRIGGER thing_search_update"},
      {"dependency trigger dropped", "DROP TRIGGER thing_search_dep0_update"},
      {"a row missing", "DELETE FROM thing_search WHERE rowid = (SELECT MAX(rowid) FROM thing_search)"},
      {"written around the triggers", "DROP TRIGGER thing_search_insert; INSERT INTO things (id, label, at) VALUES "
                                      "('t9', 'Nuevo', '2026-01-01')"},
  };
  for (const auto& d : damages) {
    ASSERT_TRUE(install_index(t.db, index).has_value()) << d.what;
    t.sql(d.sql);
    ASSERT_TRUE(install_index(t.db, index).has_value()) << d.what;
    for (const std::string q : {"a", "nuevo", "ó", "an"})
      EXPECT_EQ(found(q, std::nullopt), expected(q, std::nullopt)) << d.what << ": " << q;
  }
  // Another form of the searched text replaces the index built with the older one.
  IndexDef labels_only = index;
  labels_only.terms = "{0}.label";
  labels_only.dependencies.clear();
  labels_only.form = "test 2";
  ASSERT_TRUE(install_index(t.db, labels_only).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thing_search WHERE thing_search MATCH '\"álvarez\"'"), 1)
      << "only the row whose label holds the word";
}

TEST(LowerText, LowersTheWayTheInterfaceDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ÁLVAREZ", "álvarez"}, {"Peña", "peña"}, {"ÑANDÚ", "ñandú"}, {"ΣΟΦΙΑ", "σοφια"}, {"ABC-12", "abc-12"},
      {"", ""},               {"ǅ", "ǆ"},       {"İ", "i\xCC\x87"},
  };
  for (const auto& [text, lowered] : cases) EXPECT_EQ(lower_text(text), lowered) << text;
  EXPECT_TRUE(lower_contains("María García", "ía g"));
  EXPECT_FALSE(lower_contains("Maria", "í"));
  EXPECT_TRUE(lower_contains("anything", ""));
}

}  // namespace
}  // namespace kalvoro::db::search
