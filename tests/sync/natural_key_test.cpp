/*
 * Pins the rules for rows that stand for the same pair, such as one service and one item, when
 * several devices may have created them separately. Duplicates stay in the table, and the SQL
 * predicates pick which live rows are shown. Removal then goes through the rows of a key in an
 * order that keeps hidden ones hidden. The file also covers the parsing of generated ids and the
 * intent columns, whose levels rise by local calls or incoming records and do not fall.
 */
#include "sync/natural_key.hpp"

#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "core/creation_key.hpp"
#include "sync/intent.hpp"
#include "sync/write_path.hpp"
#include "support/write_path_support.hpp"

namespace kalvoro::db {
namespace {

using testing::WritePathFixture;
using nlohmann::json;

// A live row without the 'sk-' prefix is visible whatever else exists. A live 'sk-' row is visible
// if no live plain row and no live 'sk-' row with a smaller id has the same pair. The inner alias
// is built from the outer one, so the predicate can be nested without a name clash.
TEST(NaturalKeySql, ExactTexts) {
  EXPECT_EQ(natural_key_visible_predicate(kServiceMaterialsKey, "x"),
            "(COALESCE(x.is_deleted, 0) = 0 AND (NOT substr(x.id, 1, 3) = 'sk-' OR NOT EXISTS (SELECT 1 FROM "
            "service_materials nk_o_x WHERE nk_o_x.service_id = x.service_id AND nk_o_x.item_id = x.item_id AND "
            "COALESCE(nk_o_x.is_deleted, 0) = 0 AND (NOT substr(nk_o_x.id, 1, 3) = 'sk-' OR nk_o_x.id < x.id))))");
  // The counterpart of the visible predicate for live rows under the alias h: it selects the 'sk-'
  // rows that another row hides.
  EXPECT_EQ(natural_key_duplicate_sql(kAppointmentServicesKey),
            "(COALESCE(h.is_deleted, 0) = 0 AND substr(h.id, 1, 3) = 'sk-' AND EXISTS (SELECT 1 FROM "
            "appointment_services nk_o_h WHERE nk_o_h.appointment_id = h.appointment_id AND nk_o_h.service_id = "
            "h.service_id AND COALESCE(nk_o_h.is_deleted, 0) = 0 AND (NOT substr(nk_o_h.id, 1, 3) = 'sk-' OR "
            "nk_o_h.id < h.id)))");
  // Drops a service source whose 'sk-' row is hidden or deleted. A source whose row is not in the
  // table at all passes, because the EXISTS finds nothing to reject.
  EXPECT_EQ(natural_key_source_predicate(),
            "(NOT (s.source_kind = 'service' AND substr(s.source_id, 1, 3) = 'sk-' AND EXISTS (SELECT 1 FROM "
            "appointment_services nk_j WHERE nk_j.id = s.source_id AND NOT " +
                natural_key_visible_predicate(kAppointmentServicesKey, "nk_j") + ")))");
}

// The key is what lies between the prefix and the last 36 characters, the length of a UUID. It may
// contain hyphens itself, so 'rc-a-b-' plus 36 characters gives "a-b". A bare UUID fails because
// just 27 characters follow its first hyphen, and an empty key is refused.
TEST(CreationKey, Parsing) {
  testing::TempDir dir;
  auto ctx = AppContext::for_tests(dir.path());
  const std::string id = new_prefixed_id(*ctx, "sk");
  auto key = parse_creation_key(id);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 30u);
  EXPECT_EQ(*key, id.substr(3, 30));
  EXPECT_FALSE(parse_creation_key(new_uuid_v4()));
  EXPECT_FALSE(parse_creation_key("sk--" + new_uuid_v4()));
  EXPECT_FALSE(parse_creation_key("nohyphen"));
  EXPECT_EQ(parse_creation_key("rc-a-b-" + std::string(36, 'x')), "a-b");
}

// Rows are added by plain SQL with chosen ids, so the tests control which id sorts first and the
// inserts leave no entries in the changelog.
struct NaturalKeys : WritePathFixture {
  void add(const std::string& id, const std::string& service = "s1", const std::string& item = "i1") {
    auto c = conn();
    ASSERT_TRUE(c->execute("INSERT INTO service_materials (id, service_id, item_id) VALUES (?, ?, ?)", id, service, item));
  }
  std::vector<std::string> visible() {
    std::vector<std::string> out;
    auto c = conn();
    auto st = c->prepare("SELECT x.id FROM service_materials x WHERE " +
                         natural_key_visible_predicate(kServiceMaterialsKey, "x") + " ORDER BY x.id");
    while (*st->step()) out.push_back(st->text(0));
    return out;
  }
  // Looks up the live rows that go with the id and removes them in the same transaction. An id
  // that is no longer live gives an empty optional, which becomes an empty list without a commit.
  // The returned order is the order of removal.
  std::vector<std::string> remove_key_of(const std::string& id) {
    auto tx = WriteTransaction::begin(*ctx, pool);
    auto rows = live_rows_by_natural_key(tx->db(), kServiceMaterialsKey, id);
    EXPECT_TRUE(rows);
    if (!rows || !*rows) return {};
    auto removed = remove_by_natural_key(tx->db(), *ctx, kServiceMaterialsKey, (*rows)->ids, (*rows)->survivor);
    EXPECT_TRUE(removed);
    EXPECT_TRUE(tx->commit());
    return *removed;
  }
};

// Visibility is worked out at read time. Once both plain rows are deleted, sk-1 shows again
// without any write to it.
TEST_F(NaturalKeys, OneRowOfAPairIsVisible) {
  add("sk-2");
  add("sk-1");
  EXPECT_EQ(visible(), std::vector<std::string>{"sk-1"});
  add("plain");
  EXPECT_EQ(visible(), std::vector<std::string>{"plain"});
  add("plain2");
  EXPECT_EQ(visible(), (std::vector<std::string>{"plain", "plain2"}));
  for (const char* id : {"plain", "plain2"}) {
    auto tx = WriteTransaction::begin(*ctx, pool);
    ASSERT_TRUE(tx.has_value()) << tx.error();
    ASSERT_TRUE(tx->deleted("service_materials", id));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(visible(), std::vector<std::string>{"sk-1"});
}

// Going from the largest 'sk-' id down to the visible row means no step brings a hidden row into
// view. Deleting "plain" first would make sk-1 appear for a moment.
TEST_F(NaturalKeys, RemovingAKeyRemovesHiddenRowsFirstAndTheVisibleOneLast) {
  add("plain");
  add("sk-1");
  add("sk-2");
  EXPECT_EQ(remove_key_of("plain"), (std::vector<std::string>{"sk-2", "sk-1", "plain"}));
  EXPECT_EQ(count("SELECT count(*) FROM sync_changelog WHERE operation = 'delete'"), 3);

  add("sk-a", "s2");
  add("sk-b", "s2");
  add("sk-c", "s2");
  EXPECT_EQ(remove_key_of("sk-a"), (std::vector<std::string>{"sk-c", "sk-b", "sk-a"}));

  // p2 is plain and so visible in its own right. Removing p1 must leave it alone, and sk-z stays
  // hidden behind it and needs no removal.
  add("p1", "s3");
  add("p2", "s3");
  add("sk-z", "s3");
  EXPECT_EQ(remove_key_of("p1"), std::vector<std::string>{"p1"}) << "another plain row still hides the key rows";
  EXPECT_EQ(remove_key_of("sk-z"), std::vector<std::string>{"sk-z"}) << "a hidden duplicate goes alone";
  EXPECT_EQ(remove_key_of("p1"), std::vector<std::string>{}) << "no longer live: nothing";
}

using Intents = WritePathFixture;

TEST_F(Intents, LevelsOnlyRise) {
  {
    auto c = conn();
    ASSERT_TRUE(c->exec("INSERT INTO invoices (id) VALUES ('inv1'); INSERT INTO purchase_orders (id) VALUES ('po1')"));
  }
  auto c = conn();
  // The requested 5 is capped at the column's top level, 2. The result is the number of rows
  // changed, so the later request for 1 returns 0. Both the entity type and the table name are
  // accepted.
  EXPECT_EQ(*raise_intent(c.get(), "invoice", "inv1", "withdrawal", 5), 1);
  EXPECT_EQ(testing::query_int(c.get(), "SELECT withdrawal FROM invoices WHERE id = 'inv1'"), 2);
  EXPECT_EQ(*raise_intent(c.get(), "invoices", "inv1", "withdrawal", 1), 0);
  // Raising needs the exact column name, while is_intent_column ignores case.
  EXPECT_EQ(raise_intent(c.get(), "invoice", "inv1", "WITHDRAWAL", 1).error(), "invoice has no intent column WITHDRAWAL");
  EXPECT_TRUE(is_intent_column("invoice", "WITHDRAWAL"));
  EXPECT_EQ(raise_intent(c.get(), "patient", "p", "withdrawal", 1).error(), "patient has no intent column withdrawal");
  auto cols = intent_columns_for("invoices");
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].column_name, "withdrawal");
  EXPECT_EQ(cols[1].column_name, "derivation");
  EXPECT_EQ(intent_columns_for("purchase_order").size(), 1u);
  EXPECT_TRUE(intent_columns_for("notes").empty());

  struct Case {
    json incoming;
    std::int64_t level;
  };
  // Text is trimmed and parsed, 1.9 is cut to 1, and the result is held between 0 and 2, so -4
  // gives 0 and "+7" gives 2. Values that are no number count as 0. In the last case both
  // spellings match and the uppercase one wins, because json sorts its keys and uppercase letters
  // come first.
  const Case cases[] = {
      {json::parse(R"({"Withdrawal":" 2 "})"), 2}, {json::parse(R"({"withdrawal":1.9})"), 1},
      {json::parse(R"({"withdrawal":true})"), 1},  {json::parse(R"({"withdrawal":"two"})"), 0},
      {json::parse(R"({"withdrawal":-4})"), 0},    {json::parse(R"({"withdrawal":"+7"})"), 2},
      {json::parse(R"({"withdrawal":[1]})"), 0},   {json::parse(R"({"WITHDRAWAL":1,"withdrawal":2})"), 1},
  };
  for (const auto& k : cases)
    EXPECT_EQ(intent_level_from_json(find_json_field_ignoring_case(k.incoming, "withdrawal"), 2), k.level)
        << k.incoming.dump();

  json peer = json::parse(R"({"withdrawal":1})");
  EXPECT_TRUE(*incoming_raises_intent(c.get(), "purchase_order", "po1", peer)) << "a stored NULL counts as 0";
  // An unknown record is no error: nothing is raised and no row changes. After the level has been
  // applied to po1, the same incoming record raises nothing, so receiving it twice does no harm.
  EXPECT_FALSE(*incoming_raises_intent(c.get(), "purchase_order", "nobody", peer));
  EXPECT_EQ(*apply_incoming_intents(c.get(), "purchase_order", "nobody", peer), 0);
  EXPECT_EQ(*apply_incoming_intents(c.get(), "purchase_order", "po1", peer), 1);
  EXPECT_FALSE(*incoming_raises_intent(c.get(), "purchase_order", "po1", peer));
}

}  // namespace
}  // namespace kalvoro::db
