// The field merge: its decisions field by field, the echo test, and a seeded property test over many
// random histories (KALVORO_MERGE_SEED=<n> runs one seed again; the seed is printed).
#include "replication/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sync/column_rules.hpp"

namespace kalvoro::local_sync {
namespace {

using nlohmann::json;

FieldTimestamp ts(std::string at, std::string device) { return FieldTimestamp{std::move(at), std::move(device)}; }

// The two stamps differ in the ninth fraction digit alone, so kB is one nanosecond after kA. A
// comparison that stopped at milliseconds would see a tie.
constexpr const char* kA = "2024-01-01T00:00:00.000000001Z";
constexpr const char* kB = "2024-01-01T00:00:00.000000002Z";

TEST(Merge, DecidesFieldByField) {
  struct Case {
    const char* what;
    // An empty optional leaves the field out of the StampMap altogether, which is how a row
    // without a stamp reaches the merge.
    std::optional<FieldTimestamp> local_stamp;
    std::optional<FieldTimestamp> incoming_stamp;
    json local_value;  // null member absent when discarded
    json incoming_value;
    bool wins;
    bool discarded;
  };
  // Each pair of stamps is decided first by instant, then by device id, and on a full tie for the
  // local side. In the last case 01:00 at +01:00 is 00:00 UTC, so the instants tie and "d2" beats
  // "d1". A losing write is audited only if its value differs, and 1 counts as different from 1.0.
  const Case cases[] = {
      {"a later counter wins", ts(kA, "d1"), ts(kB, "d1"), "old", "new", true, false},
      {"an earlier counter loses and is audited", ts(kB, "d1"), ts(kA, "d2"), "old", "new", false, true},
      {"a tie goes to the greater device", ts(kA, "d1"), ts(kA, "d2"), "old", "new", true, false},
      {"a tie with a smaller device loses", ts(kA, "d2"), ts(kA, "d1"), "old", "new", false, true},
      {"equal devices keep the local value", ts(kA, "d1"), ts(kA, "d1"), "old", "new", false, true},
      {"no stamp either side: incoming wins", std::nullopt, std::nullopt, "old", "new", true, false},
      {"no incoming stamp against a local one: loses", ts(kA, "d1"), std::nullopt, "old", "new", false, true},
      {"a losing equal value is not audited", ts(kB, "d1"), ts(kA, "d2"), "same", "same", false, false},
      {"1 against a stored 1.0 is another value", ts(kB, "d1"), ts(kA, "d2"), 1.0, 1, false, true},
      {"1.0 against 1.0 is the same", ts(kB, "d1"), ts(kA, "d2"), 1.0, 1.0, false, false},
      {"the same instant in two spellings ties",
       ts("2024-01-01T00:00:00Z", "d1"), ts("2024-01-01T01:00:00+01:00", "d2"), "old", "new", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StampMap local, incoming;
    if (c.local_stamp) local["f"] = *c.local_stamp;
    if (c.incoming_stamp) incoming["f"] = *c.incoming_stamp;
    const json local_row{{"f", c.local_value}};
    const auto m = merge_entity_fields(local, json{{"f", c.incoming_value}}, incoming, "sender", &local_row);
    // This has to be an ASSERT, because the at() calls below throw when the field was not taken.
    ASSERT_EQ(m.taken.count("f"), 1u);
    EXPECT_EQ(m.taken.at("f").wins, c.wins);
    EXPECT_EQ(m.has_discarded, c.discarded);
    // The flag and the list must tell the same story: one lost field gives exactly one entry, and
    // otherwise the list is empty.
    EXPECT_EQ(m.discarded.size(), c.discarded ? 1u : 0u);
    // An incoming field without a stamp is given kDefaultStamp and the sender's id, whether it
    // wins or loses, so the result always has a stamp that can be stored.
    if (!c.incoming_stamp) {
      EXPECT_EQ(m.taken.at("f").stamp, ts(std::string(kDefaultStamp), "sender"));
    }
  }
}

TEST(Merge, LeavesOutSyncMetadataAndAuditsAFieldTheLocalRowLacks) {
  StampMap local{{"name", ts(kB, "d1")}};
  const json local_row{{"id", "x"}};
  // The mixed case of "Sync_Version" shows that metadata names are matched without regard to case.
  // Of the five fields, name and phone remain. Phone has no stamp on either side and therefore
  // wins, while name carries kA against the stored kB and loses.
  const json incoming{{"id", "x"}, {"updated_at", "now"}, {"Sync_Version", 9}, {"name", "Ana"}, {"phone", "1"}};
  const auto m = merge_entity_fields(local, incoming, {{"name", ts(kA, "d2")}}, "d2", &local_row);
  EXPECT_EQ(m.taken.size(), 2u) << "id, updated_at and sync_version never take part";
  EXPECT_FALSE(m.taken.contains("id"));
  EXPECT_FALSE(m.taken.at("name").wins);
  EXPECT_TRUE(m.taken.at("phone").wins);
  ASSERT_EQ(m.discarded.size(), 1u) << "the local row has no name to keep, so the loss is audited";
  // The entry reads as field, losing device and its stamp, then winning device and its stamp.
  EXPECT_EQ(m.discarded[0], (DiscardedWrite{"name", "d2", kA, "d1", kB}));
  EXPECT_EQ(m.fields_updated(), 1u);
  // An incoming row that is not a JSON object yields an empty result instead of an error.
  EXPECT_TRUE(merge_entity_fields(local, json::array({1}), {}, "d2", &local_row).taken.empty());
}

TEST(Merge, AnEchoIsThisDevicesOwnWriteComingBack) {
  const std::string me = "me";
  // Field "a" has a stamp here, while "b" has only a value in the local row. The cases use "a" to
  // test the decision by stamp and "b" to test the fallback to comparing values.
  const StampMap local{{"a", ts(kB, me)}};
  const json local_row{{"a", "stored"}, {"b", 1.0}};
  struct Case {
    const char* what;
    StampMap incoming;
    json row;
    bool echo;
  };
  // In the first case the incoming kA is not later than the stored kB and both come from this
  // device, so the different value does not matter. One stamp from a peer, a later own stamp, or
  // no stamp at all is enough to make the row count as news.
  const Case cases[] = {
      {"own stamps not later agree whatever the values", {{"a", ts(kA, me)}}, {{"a", "other"}}, true},
      {"own stamp later than the stored one", {{"a", ts("2024-01-01T00:00:01Z", me)}}, {{"a", "x"}}, false},
      {"another device's stamp", {{"a", ts(kA, "peer")}}, {{"a", "stored"}}, false},
      {"an unstamped field here: values decide (1 agrees with 1.0)", {{"b", ts(kA, me)}}, {{"b", 1}}, true},
      {"an unstamped field with another value", {{"b", ts(kA, me)}}, {{"b", 2}}, false},
      {"no stamps at all", {}, {{"a", "stored"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_agree_on_columns(c.incoming, c.row, local, &local_row, me), c.echo) << c.what;
  // The same incoming row is an echo when the local row is given. With a null row there is no
  // value to compare an unstamped field with, so the answer has to be no.
  EXPECT_FALSE(rows_agree_on_columns({{"b", ts(kA, me)}}, json{{"b", 1}}, local, nullptr, me)) << "no local row";
}

// Two equalities are in play. same_kind_equal keeps integers, floats and booleans apart and
// decides what is audited, while values_agree compares numbers by value and serves the echo test.
TEST(Merge, KindAwareEquality) {
  EXPECT_FALSE(same_kind_equal(json(1), json(1.0)));
  // Signed and unsigned integers are one kind, so a 1 is equal to a 1 however it was constructed.
  EXPECT_TRUE(same_kind_equal(json(1), json(std::uint64_t{1})));
  EXPECT_TRUE(values_agree(json(1), json(1.0)));
  EXPECT_FALSE(same_kind_equal(json(std::nan("")), json(std::nan(""))));
  EXPECT_FALSE(values_agree(json(std::nan("")), json(std::nan(""))));
  EXPECT_TRUE(same_kind_equal(json{{"a", {1, "x"}}}, json{{"a", {1, "x"}}}));
  EXPECT_FALSE(same_kind_equal(json{{"a", {1, "x"}}}, json{{"a", {1.0, "x"}}}));
  EXPECT_FALSE(same_kind_equal(json(true), json(1)));
  // Converted to unsigned 64 bits, -1 becomes 18446744073709551615, so an equality that merely
  // cast one side would wrongly accept this pair.
  EXPECT_FALSE(same_kind_equal(json(-1), json(std::uint64_t{18446744073709551615ull})));
  EXPECT_EQ(hash_field_value(json("abc")), hash_field_value(json::parse("\"abc\"")));
  // The hash has to separate the same kinds as same_kind_equal does, or a change from 1 to 1.0
  // would go unnoticed by hash.
  EXPECT_NE(hash_field_value(json(1)), hash_field_value(json(1.0)));
}

// ---------------------------------------------------------------------------------------------
// Property test: devices that see the same writes in any order end with the same fields.

struct Write {
  std::string field;
  json value;
  FieldTimestamp stamp;
};

// A model of one replica. It starts empty, and deliver changes stamps and row together, so a field
// has a stamp exactly when it has a value.
struct Device {
  StampMap stamps;
  json row = json::object();
  std::size_t discards = 0;
};

// One write delivered to a device as a one-field row, and the merge's outcome kept as the apply keeps it.
void deliver(Device& d, const Write& w) {
  const StampMap incoming{{w.field, w.stamp}};
  const auto m = merge_entity_fields(d.stamps, json{{w.field, w.value}}, incoming, w.stamp.device_id, &d.row);
  const auto& f = m.taken.at(w.field);
  // The checks below read the old stamp through this iterator, so they must run before the winning
  // stamp is assigned over it.
  const auto prev = d.stamps.find(w.field);
  // A discard only when the local value won and differs.
  const bool differs = !d.row.contains(w.field) || !same_kind_equal(d.row[w.field], w.value);
  EXPECT_EQ(m.has_discarded, !f.wins && differs);
  if (prev != d.stamps.end()) {
    EXPECT_EQ(f.wins, incoming_wins(w.stamp.updated_at, w.stamp.device_id, prev->second.updated_at, prev->second.device_id));
  }
  d.discards += m.discarded.size();
  if (f.wins) {
    // Stamps never go back.
    if (prev != d.stamps.end()) {
      // A win on device id at an equal instant also comes through here, so compare_stamps has to
      // return false for equal instants too.
      EXPECT_FALSE(compare_stamps(prev->second.updated_at, f.stamp.updated_at));
    }
    d.stamps[w.field] = f.stamp;
    d.row[w.field] = f.value;
  }
}

std::vector<std::uint64_t> seeds() {
  // Text that does not start with a number is read by strtoull as seed 0.
  if (const char* s = std::getenv("KALVORO_MERGE_SEED")) return {std::strtoull(s, nullptr, 10)};
  return {std::random_device{}()};
}

TEST(MergeProperty, TheLatestWriteOfEveryFieldWinsInAnyOrderOnce) {
  constexpr int kCases = 10'000;
  for (const auto seed : seeds()) {
    std::cout << "[ merge property ] seed " << seed << " (KALVORO_MERGE_SEED=" << seed << " repeats it)\n";
    std::mt19937_64 rng(seed);
    // The generator is shared by all cases, so adding, removing or reordering a pick changes every
    // later case of a given seed. n must be positive, and results run from 0 to n - 1.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    // As text, "d10" sorts between "d1" and "d2", so ties also exercise ids whose text order
    // differs from their numeric order.
    const std::vector<std::string> devices{"d1", "d2", "d3", "d10"};
    // The loop stops at the first failing case, which keeps the output to the one history that
    // matters.
    for (int c = 0; c < kCases && !::testing::Test::HasFailure(); ++c) {
      SCOPED_TRACE(fmt::format("seed {} case {}", seed, c));
      // A few writes to a few fields; each (instant, device) once, instants often equal.
      std::vector<Write> writes;
      std::set<std::pair<std::int64_t, std::string>> used;
      const int n = 2 + pick(5);
      for (int i = 0; i < n; ++i) {
        const std::int64_t ms = pick(3);
        const std::int64_t counter = pick(3);
        const std::string device = devices[pick(static_cast<int>(devices.size()))];
        // Two writes with the same instant and device would tie completely, the local value would
        // stay, and the result would depend on delivery order. Such repeats are skipped, so a case
        // can hold fewer than n writes. The counter stays below 10, so the key is unique: ms 2
        // with counter 1 gives 21.
        if (!used.insert({ms * 10 + counter, device}).second) continue;
        // The fraction has nine digits: ms 2 with counter 1 gives .002000001, that is 2
        // milliseconds and 1 nanosecond.
        std::string at = fmt::format("2024-01-01T00:00:00.00{}00000{}Z", ms, counter);
        // This spelling has only millisecond digits, so it can stand for the same instant only
        // when the counter is 0.
        if (pick(5) == 0 && counter == 0) at = fmt::format("2024-01-01T01:00:00.00{}+01:00", ms);  // the same instant
        json value;
        // The ranges are small on purpose of collision: 0, 0.0 and false, or two equal strings,
        // often meet in one field and test whether a loss is audited.
        switch (pick(5)) {
          case 0: value = pick(2); break;
          case 1: value = static_cast<double>(pick(2)); break;
          case 2: value = fmt::format("v{}", pick(3)); break;
          case 3: value = nullptr; break;
          default: value = pick(2) == 0; break;
        }
        writes.push_back(Write{fmt::format("f{}", pick(2)), std::move(value), FieldTimestamp{at, device}});
      }
      // The expected winner of each field: the incoming_wins maximum.
      std::map<std::string, const Write*> best;
      for (const auto& w : writes) {
        auto& b = best[w.field];
        // These pointers refer to elements of writes, which must not be reordered or grown from
        // here on. That is why the shuffle below works on a copy.
        if (!b || incoming_wins(w.stamp.updated_at, w.stamp.device_id, b->stamp.updated_at, b->stamp.device_id)) b = &w;
      }
      Device first, second;
      for (const auto& w : writes) deliver(first, w);
      auto shuffled = writes;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      for (const auto& w : shuffled) deliver(second, w);
      for (const auto& [field, w] : best) {
        EXPECT_TRUE(same_kind_equal(first.row[field], w->value)) << field << " " << first.row.dump();
        EXPECT_TRUE(same_kind_equal(second.row[field], w->value)) << field << " " << second.row.dump();
        EXPECT_EQ(first.stamps[field], w->stamp);
        EXPECT_EQ(second.stamps[field], w->stamp);
      }
      // Idempotent: the same writes again change nothing and win nothing.
      const auto row = first.row;
      const auto stamps = first.stamps;
      // Even the write that won before now meets its own stamp, and a full tie keeps the local
      // side, so no field may count as updated.
      for (const auto& w : writes) {
        const auto m = merge_entity_fields(first.stamps, json{{w.field, w.value}}, StampMap{{w.field, w.stamp}},
                                           w.stamp.device_id, &first.row);
        EXPECT_EQ(m.fields_updated(), 0u);
      }
      EXPECT_EQ(first.row, row);
      EXPECT_EQ(first.stamps, stamps);
    }
  }
}

}  // namespace
}  // namespace kalvoro::local_sync
