/*
 * Pins the contents of the sync registry and the column rules that go with it, using plain lookups
 * and no database. The list is read whole through synced_entities() and row by row through two
 * finders, one by entity type and one by table name, which return a pointer or null. The later
 * tests ask whether a table and column pair is accepted and whether a name is sync metadata.
 * Adding a row, or shifting one of the pinned positions, means changing the literals here.
 */
#include "sync/registry.hpp"

#include <set>

#include <gtest/gtest.h>

#include "sync/column_rules.hpp"

namespace kalvoro::db {
namespace {

TEST(Registry, HoldsTheFiftyThreeTablesInOrderWithUniqueNames) {
  auto all = synced_entities();
  // Asserted rather than expected, because the fixed indexes below would read past the end of a
  // shorter list.
  ASSERT_EQ(all.size(), 53u);
  EXPECT_EQ(all.front().table_name, "patients");
  EXPECT_EQ(all[6].table_name, "inventory_stock");
  EXPECT_EQ(all[46].table_name, "service_materials");
  EXPECT_EQ(all.back().table_name, "org_device_keys");
  // Sets drop duplicates, so a final size of 53 in each proves that no name was repeated.
  std::set<std::string_view> tables, types;
  for (const auto& e : all) {
    EXPECT_EQ(e.plural_alias, e.table_name);
    tables.insert(e.table_name);
    types.insert(e.entity_type);
  }
  EXPECT_EQ(tables.size(), 53u);
  EXPECT_EQ(types.size(), 53u);
  // No table name of one row is the entity type of another, so both lookup orders agree.
  for (const auto& e : all) {
    if (const auto* other = find_synced_entity_by_type(e.table_name)) {
      // Compares addresses, so synced_entities() has to expose the same stored rows that the
      // finders point into, not a copy.
      EXPECT_EQ(other, &e);
    }
  }
}

TEST(Registry, Lookups) {
  struct Case {
    std::string_view name;
    std::string_view by_type, by_table;  // table names found, "" for none
  };
  const Case cases[] = {
      {"patient", "patients", ""},
      {"patients", "patients", "patients"},
      {"Patients", "", ""},
      {"inventory_stock", "inventory_stock", "inventory_stock"},
      {"settings", "", ""},
      {"notifications", "", ""},
      {"sync_changelog", "", ""},
      {"chat_message", "chat_messages", ""},
  };
  for (const auto& c : cases) {
    // The type finder also takes a table name, so "patients" is found both ways, while the table
    // finder refuses "patient". A miss is null and is turned into "" to compare as text.
    const auto* t = find_synced_entity_by_type(c.name);
    const auto* b = find_synced_entity_by_table(c.name);
    EXPECT_EQ(t ? t->table_name : "", c.by_type) << c.name;
    EXPECT_EQ(b ? b->table_name : "", c.by_table) << c.name;
  }
}

TEST(Registry, ListsAndSharePredicates) {
  const auto* items = find_synced_entity_by_table("inventory_items");
  // Stops the test before the dereference below if the list is absent. The two lists are
  // independent: this table has merge columns and no snapshot columns.
  ASSERT_TRUE(items->merge_columns);
  EXPECT_EQ(items->merge_columns->size(), 20u);
  EXPECT_FALSE(items->snapshot_columns);
  const auto* users = find_synced_entity_by_table("users");
  EXPECT_EQ(users->merge_columns->size(), 13u);
  EXPECT_EQ(users->snapshot_columns->size(), 13u);
  EXPECT_EQ(find_synced_entity_by_table("dental_images")->merge_columns->size(), 21u);
  EXPECT_EQ(find_synced_entity_by_table("org_device_keys")->snapshot_columns->size(), 10u);
  EXPECT_EQ(find_synced_entity_by_table("inventory_lots")->merge_columns->size(), 12u);
  // The predicate is SQL text limiting which rows are shared. Read state is limited through its
  // room, so both predicates have to name the same kind of room.
  EXPECT_EQ(*find_synced_entity_by_table("chat_rooms")->share_predicate, "kind = 'org'");
  EXPECT_EQ(*find_synced_entity_by_table("chat_read_state")->share_predicate,
            "room_id IN (SELECT id FROM chat_rooms WHERE kind = 'org')");
  EXPECT_FALSE(find_synced_entity_by_table("patients")->share_predicate);
}

TEST(ColumnRules, AcceptedColumns) {
  struct Case {
    std::string_view table, column;
    bool accepted;
  };
  const Case cases[] = {
      {"inventory_items", "quantity_in_stock", false},  // not in its merge list
      {"inventory_items", "locked_by", true},
      {"inventory_items", "Locked_by", false},          // the list is matched exactly
      {"patients", "anything_at_all", true},
      {"patients", "_x9", true},
      {"patients", "9x", false},
      {"patients", "a-b", false},
      {"patients", "", false},
      {"patients", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), true},
      {"patients", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), false},
      {"settings", "value", false},
      {"patient", "name", false},  // tables are found by table name only
  };
  for (const auto& c : cases)
    EXPECT_EQ(local_sync::is_column_accepted(c.table, c.column), c.accepted) << c.table << "." << c.column;
}

// Case is ignored here, unlike in a merge list: "ID" and "Updated_At" count. The whole name must
// match, so "ids" does not pass for "id".
TEST(ColumnRules, MetadataColumns) {
  for (std::string_view m : {"id", "ID", "created_at", "Updated_At", "sync_version", "last_modified_device", "is_deleted"})
    EXPECT_TRUE(local_sync::is_sync_metadata_column(m)) << m;
  for (std::string_view m : {"is_sample", "name", "ids", ""}) EXPECT_FALSE(local_sync::is_sync_metadata_column(m)) << m;
}

}  // namespace
}  // namespace kalvoro::db
