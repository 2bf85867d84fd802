/*
 * Exercises the advisory edit lock kept in the locked_by and locked_at columns of a record.
 * Acquiring writes the member and the time, checking reads them and treats a lock as lapsed after
 * 300 seconds, and releasing clears them for the holder. These writes go through the sync
 * bookkeeping, so each one raises the version and reaches the changelog. The tests move a fake
 * clock and compare the returned JSON as text, member order included.
 */
#include "sync/record_lock.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "sync/bookkeeping.hpp"
#include "support/write_path_support.hpp"

namespace kalvoro::db {
namespace {

using testing::WritePathFixture;
using nlohmann::ordered_json;

// Alice has a row in org_member_mirror and Bob has none, so his locks show a null username. The
// constructor uses EXPECT because the fatal ASSERT macros return a value-less result, which a
// constructor does not allow.
struct RecordLocks : WritePathFixture {
  const std::optional<std::string> alice = std::string("user-a"), bob = std::string("user-b");
  RecordLocks() {
    auto c = conn();
    EXPECT_TRUE(c->exec("INSERT INTO inventory_items (id, name) VALUES ('item1', 'Gloves');"
                        "INSERT INTO services (id, name) VALUES ('svc1', 'Cleaning');"
                        "INSERT INTO org_member_mirror VALUES ('user-a', 'a@x', 'Alice', 'admin', 'active', 0, 0, 'x')"));
  }
  std::string check(const std::string& table = "inventory_items", const std::string& id = "item1") {
    auto r = check_record_lock(*ctx, pool, table, id);
    return r ? r->dump() : "error: " + r.error();
  }
  // Passes the same person as the claimed user and as the signed-in member. The tests that need
  // the two to differ call the functions directly.
  std::string acquire(const std::optional<std::string>& who, const std::string& id = "item1") {
    auto r = acquire_record_lock(*ctx, pool, "inventory_items", id, who.value_or(""), who);
    return r ? r->dump() : "error: " + r.error();
  }
  std::string release(const std::optional<std::string>& who) {
    auto r = release_record_lock(*ctx, pool, "inventory_items", "item1", who.value_or(""), who);
    return r ? r->dump() : "error: " + r.error();
  }
};

constexpr std::string_view kFree =
    R"({"is_locked":false,"locked_by_user_id":null,"locked_by_username":null,"locked_at":null})";

TEST_F(RecordLocks, TakeRenewLapseAndTakeOver) {
  EXPECT_EQ(check(), kFree);
  const std::string t0 = "2023-11-14T22:13:20+00:00";
  // A successful acquire answers is_locked false together with the caller's own id, meaning that
  // nobody else blocks the caller. A check of the same lock answers true.
  EXPECT_EQ(acquire(alice),
            R"({"is_locked":false,"locked_by_user_id":"user-a","locked_by_username":null,"locked_at":")" + t0 + "\"}");
  const std::string held_by_alice =
      R"({"is_locked":true,"locked_by_user_id":"user-a","locked_by_username":"Alice","locked_at":")" + t0 + "\"}";
  EXPECT_EQ(check(), held_by_alice);

  clock().advance(std::chrono::seconds(299));
  // A refused acquire is not an error. It returns the current holder's lock, so a caller has to
  // look at is_locked to learn whether it got the record.
  EXPECT_EQ(acquire(bob), held_by_alice) << "still Alice's";
  EXPECT_EQ(count("SELECT sync_version FROM inventory_items WHERE id = 'item1'"), 1) << "Bob changed nothing";

  // The limit is exclusive: at 299 seconds the lock holds, at exactly 300 it is free. Lapsing is
  // decided on reading, and the old values stay in the row until someone takes it over.
  clock().advance(std::chrono::seconds(1));
  EXPECT_EQ(check(), kFree) << "300 s after it was taken the lock has lapsed";
  const std::string t300 = "2023-11-14T22:18:20+00:00";
  EXPECT_EQ(acquire(bob),
            R"({"is_locked":false,"locked_by_user_id":"user-b","locked_by_username":null,"locked_at":")" + t300 + "\"}");
  EXPECT_EQ(check(), R"({"is_locked":true,"locked_by_user_id":"user-b","locked_by_username":null,"locked_at":")" +
                         t300 + "\"}");

  clock().advance(std::chrono::seconds(10));
  EXPECT_EQ(acquire(bob),
            R"({"is_locked":false,"locked_by_user_id":"user-b","locked_by_username":null,"locked_at":"2023-11-14T22:18:30+00:00"})")
      << "the holder renews";
  // Three writes: Alice's acquire, Bob's takeover and his renewal. The checks and Bob's refused
  // attempt add nothing.
  EXPECT_EQ(count("SELECT sync_version FROM inventory_items WHERE id = 'item1'"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM sync_changelog WHERE entity_id = 'item1' AND entity_type = 'inventory_item'"), 3);
}

TEST_F(RecordLocks, OnlyTheHolderReleases) {
  ASSERT_EQ(acquire(alice).substr(0, 18), R"({"is_locked":false)");
  // A release answers null whether or not it cleared anything, so the stored column has to be read
  // to see the difference.
  EXPECT_EQ(release(bob), "null");
  EXPECT_EQ(text("SELECT locked_by FROM inventory_items WHERE id = 'item1'"), "user-a") << "a foreign release is ignored";
  EXPECT_EQ(release(alice), "null");
  EXPECT_EQ(check(), kFree);
  EXPECT_EQ(text("SELECT locked_at FROM inventory_items WHERE id = 'item1'"), "<null>");
  // Both lock fields are stamped with the hash of null.
  EXPECT_EQ(count("SELECT count(*) FROM field_timestamps WHERE entity_id = 'item1' AND value_hash = '" +
                  sha256_hex("null") + "'"),
            2);
}

// The claimed id must equal the signed-in member for acquire and release alike, and with no member
// signed in the call fails before the lock is written. The final check shows that none of these
// attempts left a lock.
TEST_F(RecordLocks, TheHolderIsAlwaysTheSignedInMember) {
  auto forged = acquire_record_lock(*ctx, pool, "inventory_items", "item1", "user-a", bob);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), kActorMismatch);
  auto nobody = acquire_record_lock(*ctx, pool, "inventory_items", "item1", "user-a", std::nullopt);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "AUTH_REQUIRED");
  EXPECT_EQ(release_record_lock(*ctx, pool, "inventory_items", "item1", "user-a", bob).error(), kActorMismatch);
  EXPECT_EQ(check(), kFree);
}

TEST_F(RecordLocks, BadTablesMissingRecordsAndOddTimes) {
  for (auto* op : {"check", "acquire", "release"}) {
    auto r = std::string(op) == "check"     ? check_record_lock(*ctx, pool, "patients", "p1")
             : std::string(op) == "acquire" ? acquire_record_lock(*ctx, pool, "patients", "p1", "user-a", alice)
                                            : release_record_lock(*ctx, pool, "patients", "p1", "user-a", alice);
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error(), "Invalid table name: patients") << op;
  }
  // A missing record is treated differently by each call: check reports it as free, acquire fails,
  // and release answers null.
  EXPECT_EQ(check("services", "nothing"), kFree);
  EXPECT_EQ(acquire(alice, "nothing"), "error: Record not found: nothing");
  EXPECT_EQ(release_record_lock(*ctx, pool, "services", "nothing", "user-a", alice)->dump(), "null");

  {
    // Written by plain SQL, since acquire stores a well-formed time. The year that follows is far
    // beyond 300 seconds, so a lock with a readable time would have lapsed.
    auto c = conn();
    ASSERT_TRUE(c->exec("UPDATE services SET locked_by = 'user-a', locked_at = 'yesterday' WHERE id = 'svc1'"));
  }
  clock().advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(check("services", "svc1"),
            R"({"is_locked":true,"locked_by_user_id":"user-a","locked_by_username":"Alice","locked_at":"yesterday"})")
      << "a time that does not parse never lapses";
}

}  // namespace
}  // namespace kalvoro::db
