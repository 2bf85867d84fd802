// What a peer's row may write, column by column, and how two devices' write stamps are ordered.
#include "sync/column_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalvoro::local_sync {
namespace {

// compare_stamps(a, b) answers whether a is strictly later than b. When both parse, the
// milliseconds are compared and then the counter below them; when one does not, both are compared
// as text. The short "2024-01-01T00:00" shows the fallback: read as midnight it would tie with the
// full stamp, but as text it is a prefix and so earlier.
TEST(StampOrder, LaterInstantThenSubMillisecondThenTextForWhatDoesNotParse) {
  struct Case {
    const char* a;
    const char* b;
    // Both flags false means a tie, which the caller has to settle by other means, as
    // incoming_wins does with the keys.
    bool a_later;
    bool b_later;
  };
  const Case cases[] = {
      // The counter below the millisecond decides.
      {"2024-01-01T00:00:00.000000002Z", "2024-01-01T00:00:00.000000001Z", true, false},
      // Milliseconds first, whatever the counter.
      {"2024-01-01T00:00:00.002000000Z", "2024-01-01T00:00:00.001999999Z", true, false},
      // The same instant written with another offset: neither is later.
      {"2024-01-01T01:00:00+01:00", "2024-01-01T00:00:00Z", false, false},
      {"2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00.500000000Z", false, false},
      // Before 1970 still orders by the instant.
      {"1969-12-31T23:59:59.999Z", "1970-01-01T00:00:00Z", false, true},
      // A word is ordered as text: it sorts after anything beginning with a digit.
      {"garbage", "2024-01-01T00:00:00Z", true, false},
      {"garbage", "garbage", false, false},
      // A text that is a prefix of the other is earlier; equal texts are not later.
      {"2024-01-01T00:00", "2024-01-01T00:00:00Z", false, true},
      {"", "0", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Asked in both directions, so a comparison that answers true for equal stamps is caught as
    // well as one that is the wrong way round.
    EXPECT_EQ(compare_stamps(c.a, c.b), c.a_later);
    EXPECT_EQ(compare_stamps(c.b, c.a), c.b_later);
  }
}

// The first stamp and key belong to the incoming write, the second pair to the one already held.
// Swapping two different keys swaps the answer, so two devices that receive the same writes in
// opposite orders settle on the same one.
TEST(StampOrder, EqualStampsGoToTheGreaterKeyThenTheLonger) {
  const std::string s = "2024-01-01T00:00:00.000000000Z";
  struct Case {
    const char* key_a;
    const char* key_b;
    bool a_wins;
  };
  // The 0xff row guards the byte comparison: as a signed char it is -1 and would sort below "z"
  // (122), while unsigned it is 255 and sorts above.
  const Case cases[] = {
      {"b000", "a999", true},   // the first byte decides
      {"a999", "b000", false},
      {"abc", "ab", true},      // a prefix is smaller
      {"ab", "abc", false},
      {"same", "same", false},  // equal keys: the incumbent stays
      {"\xff", "z", true},      // bytes compare unsigned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key_a) + " vs " + c.key_b);
    EXPECT_EQ(incoming_wins(s, c.key_a, s, c.key_b), c.a_wins);
  }
  // A later stamp wins whatever the keys; an earlier one loses.
  EXPECT_TRUE(incoming_wins("2024-01-01T00:00:00.000000001Z", "a", s, "z"));
  // The mirror of the check above: the greater key "z" does not help a stamp that is one count
  // earlier.
  EXPECT_FALSE(incoming_wins(s, "z", "2024-01-01T00:00:00.000000001Z", "a"));
  // The same instant in two spellings ties, so the keys decide.
  EXPECT_TRUE(incoming_wins("2024-01-01T01:00:00+01:00", "b", "2024-01-01T00:00:00Z", "a"));
}

TEST(StampOrder, ParsesMillisecondsAndTheCounter) {
  auto p = parse_stamp_millis("2024-03-05T14:07:09.123000042Z");
  ASSERT_TRUE(p);
  // The nine fraction digits 123000042 split into 123 milliseconds, which join the instant, and a
  // remainder of 42.
  EXPECT_EQ(p->millis, 1709647629123);
  EXPECT_EQ(p->sub_millis, 42u);
  auto before = parse_stamp_millis("1969-12-31T23:59:59.999500000Z");
  ASSERT_TRUE(before);
  // Rounds down, not towards zero: the instant lies half a millisecond before 1970, held as -1 ms
  // plus 500000 below it. The remainder stays non-negative, so comparing it after the milliseconds
  // gives the right order before 1970 too.
  EXPECT_EQ(before->millis, -1);
  EXPECT_EQ(before->sub_millis, 500000u);
  // An empty result is what marks a stamp as unreadable, as distinct from a valid stamp at 0
  // milliseconds.
  EXPECT_FALSE(parse_stamp_millis("garbage"));
  EXPECT_FALSE(parse_stamp_millis(""));
}

// Pins where upper and lower case matter, which differs from rule to rule. Count pairs ignore case
// in both table and column; movement facts and parent links ignore it only in the column; the lot
// quantity and the accepted-column lists match exactly. Making these uniform would change which
// columns a peer's row may write.
TEST(ColumnRules, TheEdgeRows) {
  struct Case {
    const char* what;
    // Worked out while the table is being built, so the loop only compares, and the text in `what`
    // is what identifies a failing row.
    bool got;
    bool want;
  };
  // The two sides of the length limit: 64 characters pass and 65 do not.
  const std::string long64(64, 'a'), long65(65, 'a');
  const Case cases[] = {
      {"ID is sync metadata", is_sync_metadata_column("ID"), true},
      {"Updated_At is sync metadata", is_sync_metadata_column("Updated_At"), true},
      {"IS_DELETED is sync metadata", is_sync_metadata_column("IS_DELETED"), true},
      {"id followed by a blank is not", is_sync_metadata_column("id "), false},
      {"movement facts compare the table exactly", is_movement_fact_column("Inventory_Transactions", "quantity"), false},
      {"movement facts ignore the column's case", is_movement_fact_column("inventory_transactions", "Receipt_ID"), true},
      {"notes are no movement fact", is_movement_fact_column("inventory_transactions", "notes"), false},
      {"a count pair ignores case on both sides", is_count_column("INVENTORY_ITEMS", "Quantity_In_Stock"), true},
      {"planned quantities are counts", is_count_column("appointment_materials_planned", "quantity_planned"), true},
      {"a cost is no count", is_count_column("appointment_materials_used", "unit_cost"), false},
      {"the lot quantity column is exact", is_lot_quantity_column("inventory_lots", "Quantity"), false},
      {"the lot quantity column", is_lot_quantity_column("inventory_lots", "quantity"), true},
      {"applied_quantity in any case", is_applied_quantity_column("inventory_transactions", "APPLIED_QUANTITY"), true},
      {"a table outside the registry accepts nothing", is_column_accepted("sync_changelog", "operation"), false},
      {"items refuse their stock total", is_column_accepted("inventory_items", "quantity_in_stock"), false},
      {"items refuse their reservation", is_column_accepted("inventory_items", "reserved_quantity"), false},
      {"items accept tracks_lots", is_column_accepted("inventory_items", "tracks_lots"), true},
      {"users refuse last_login", is_column_accepted("users", "last_login"), false},
      {"device keys refuse their verdict", is_column_accepted("org_device_keys", "identity_verified"), false},
      {"a list compares exactly", is_column_accepted("users", "Email"), false},
      {"64 letters are a safe name", is_safe_identifier(long64), true},
      {"65 are not", is_safe_identifier(long65), false},
      {"a leading digit is not", is_safe_identifier("1abc"), false},
      {"a hyphen is not", is_safe_identifier("a-b"), false},
      {"a non-ASCII letter is not", is_safe_identifier("añ"), false},
      {"the empty name is not", is_safe_identifier(""), false},
      {"a leading underscore is", is_safe_identifier("_x1"), true},
      {"fixed columns lower-case the column", is_parent_link_column("chat_rooms", "KIND"), true},
      {"fixed columns compare the table exactly", is_parent_link_column("Chat_Rooms", "kind"), false},
      {"a payment keeps its invoice", is_parent_link_column("payments", "invoice_id"), true},
      {"a payment's amount may change", is_parent_link_column("payments", "amount"), false},
      {"a completion line keeps its quantity", is_parent_link_column("visit_completion_lines", "quantity_used"), true},
      {"the key column in any case", is_public_key_column("Public_Key_B64"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // One matching column anywhere in the list is enough; here the key column comes second and in
  // capitals. The password column differs in that capitals do not match.
  const std::vector<std::string> with_key{"user_id", "PUBLIC_KEY_B64"}, with_hash{"password_hash"},
      shouting{"PASSWORD_HASH"};
  EXPECT_TRUE(has_public_key_column(with_key));
  EXPECT_TRUE(has_password_hash_column(with_hash));
  EXPECT_FALSE(has_password_hash_column(shouting)) << "the password column is matched exactly";
}

// The rule applies only when the type is exactly one of the two device key names. A change is then
// forbidden unless the row id equals this device's id, and a restore is forbidden whatever the id.
// A delete is let through here, even for another device's row.
TEST(ColumnRules, ADeviceWritesOnlyItsOwnKeyRowAndNeverRestoresOne) {
  // The ids are compared whole: one row below changes only the first character and another appends
  // one, so neither a matching tail nor a matching start is enough.
  const std::string device = "0123456789abcdef0123456789abcdef";
  struct Case {
    RowWrite write;
    const char* type;
    std::string row;
    bool forbidden;
  };
  const Case cases[] = {
      {RowWrite::Change, "org_device_key", device, false},
      {RowWrite::Change, "org_device_keys", device, false},
      {RowWrite::Change, "org_device_key", "1123456789abcdef0123456789abcdef", true},  // one byte differs
      {RowWrite::Change, "org_device_key", device + "0", true},                      // longer
      {RowWrite::Restore, "org_device_key", device, true},                           // even its own row
      {RowWrite::Delete, "org_device_keys", "another", false},                       // judged elsewhere
      {RowWrite::Change, "patients", "another", false},
      {RowWrite::Change, "Org_Device_Keys", "another", false},                       // exact names only
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_forbidden_device_key_write(c.write, c.type, c.row, device), c.forbidden)
        << c.type << " " << c.row << " " << static_cast<int>(c.write);
}

}  // namespace
}  // namespace kalvoro::local_sync
