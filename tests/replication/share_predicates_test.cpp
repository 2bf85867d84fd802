// Private chat rows never ride the org-wide channel: a stored private row is withheld, a sent row is
// judged by what this device holds before what the sender claims, and a pull takes, refuses or holds
// back each row accordingly.
#include "replication/share_predicates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/replica_fixture.hpp"

namespace kalvoro::local_sync {
namespace {

using nlohmann::json;

// Gives each test one room of each kind, org, direct and group, plus one message in the org room
// and one in the direct room.
class SharePredicates : public kalvoro::testing::ReplicaFixture {
 protected:
  // This override replaces the base version, so the base setup has to be called by hand, and
  // before the inserts that use the fixture's database.
  void SetUp() override {
    ReplicaFixture::SetUp();
    t.sql("INSERT INTO chat_rooms (id, kind) VALUES ('org', 'org'), ('dm', 'direct'), ('grp', 'group')");
    t.sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at) VALUES ('m-org', 'org', 'u', "
          "'text', 'hi', 't'), ('m-dm', 'dm', 'u', 'text', 'psst', 't')");
  }
};

TEST_F(SharePredicates, StoredPrivateRowsAreWithheld) {
  struct Case {
    const char* type;
    const char* id;
    bool withheld;
  };
  // A message is judged by its room, so m-dm is withheld and m-org is not. An id with no stored
  // row counts as private, while a type with no rule, even an unknown one, is let through. Both
  // the singular and plural room type names are accepted.
  for (const auto& c : std::vector<Case>{{"chat_room", "org", false},
                                         {"chat_room", "dm", true},
                                         {"chat_rooms", "grp", true},
                                         {"chat_message", "m-org", false},
                                         {"chat_message", "m-dm", true},
                                         {"chat_message", "not-here", true},
                                         {"patient", "anything", false},
                                         {"no_such_type", "x", false}})
    EXPECT_EQ(is_row_withheld(pool, c.type, c.id), c.withheld) << c.type << " " << c.id;
}

TEST_F(SharePredicates, ASentRowIsJudgedByTheStoredRowFirst) {
  using J = SentRowJudgement;
  struct Case {
    const char* name;
    const char* type;
    const char* id;
    // Empty means no row data came along, and is passed on as a null pointer.
    std::optional<json> sent;
    J expected;
  };
  // The stored row outranks the claim: m-dm lies in the direct room, so claiming the org room does
  // not make it shareable. The id m-new is not stored, so its claimed room_id decides. A missing
  // room_id, or the number 7, settles nothing and gives Unknown.
  const std::vector<Case> cases = {
      {"stored private row, sent as org", "chat_message", "m-dm", json{{"room_id", "org"}}, J::NotShareable},
      {"stored org row", "chat_message", "m-org", std::nullopt, J::Shareable},
      {"new row in the org room", "chat_message", "m-new", json{{"room_id", "org"}}, J::Shareable},
      {"new row in a private room", "chat_message", "m-new", json{{"room_id", "dm"}}, J::NotShareable},
      {"new row naming no room", "chat_message", "m-new", json{{"body", "x"}}, J::Unknown},
      {"new row with a non-text room", "chat_message", "m-new", json{{"room_id", 7}}, J::Unknown},
      {"new room sent as org", "chat_room", "r-new", json{{"kind", "org"}}, J::Shareable},
      {"new room sent as direct", "chat_room", "r-new", json{{"kind", "direct"}}, J::NotShareable},
      {"a table without a predicate", "patient", "p", std::nullopt, J::Shareable},
  };
  for (const auto& c : cases) {
    auto r = is_sent_row_shareable(pool, c.type, c.id, c.sent ? &*c.sent : nullptr);
    // A check that fails to run is reported as an error, apart from the Unknown judgement.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST_F(SharePredicates, APullTakesRefusesOrHoldsBack) {
  const json org{{"room_id", "org"}};
  const json dm{{"room_id", "dm"}};
  EXPECT_EQ(admit_pulled_row(pool, RowWrite::Change, "chat_message", "m-new", "dev-b", &org), PulledRowAdmission::Take);
  EXPECT_EQ(admit_pulled_row(pool, RowWrite::Change, "chat_message", "m-new", "dev-b", &dm), PulledRowAdmission::Refuse);
  // A delete brings no row data and m-gone is not stored, so neither source can show that it
  // belongs to the org room.
  EXPECT_EQ(admit_pulled_row(pool, RowWrite::Delete, "chat_message", "m-gone", "dev-b", nullptr),
            PulledRowAdmission::Refuse)
      << "nothing to judge it by and nothing here to change";
  // The row belongs to dev-c but the pull comes from dev-b, and that mismatch decides it.
  EXPECT_EQ(admit_pulled_row(pool, RowWrite::Change, "org_device_key", "dev-c", "dev-b", nullptr),
            PulledRowAdmission::Refuse)
      << "only a device's own key row";
  // A check that cannot run holds the row back for the next pull.
  t.sql("ALTER TABLE chat_messages RENAME TO chat_messages_elsewhere");
  // The same row was taken above while the table was in place, so only the failed lookup changes
  // the answer. Refusing here would treat a local failure as a verdict on the row.
  EXPECT_EQ(admit_pulled_row(pool, RowWrite::Change, "chat_message", "m-new", "dev-b", &org),
            PulledRowAdmission::HoldBack);
  // Puts the table name back for whatever runs next on this database. The check above is an
  // EXPECT, so this line runs even when it fails.
  t.sql("ALTER TABLE chat_messages_elsewhere RENAME TO chat_messages");
}

}  // namespace
}  // namespace kalvoro::local_sync
