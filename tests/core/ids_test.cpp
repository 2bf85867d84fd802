// Write stamps must only ever increase on one device, whatever the wall clock does, and must
// continue above stamps adopted from peers.
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "core/app_context.hpp"

namespace kalvoro {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2024-03-05T14:30:00.123Z
constexpr std::int64_t kT0 = 1709649000123;

struct ClockFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(system_clock::time_point{milliseconds{kT0}});
  WriteClock wc{clock};
};

using WriteStamps = ClockFixture;

TEST_F(WriteStamps, SameMillisecondCountsUp) {
  EXPECT_EQ(wc.next_write_stamp(), "2024-03-05T14:30:00.123000000Z");
  EXPECT_EQ(wc.next_write_stamp(), "2024-03-05T14:30:00.123000001Z");
  clock->advance(milliseconds{1});
  EXPECT_EQ(wc.next_write_stamp(), "2024-03-05T14:30:00.124000000Z");
}

TEST_F(WriteStamps, ClockMovedBackKeepsIncreasing) {
  const std::string first = wc.next_write_stamp();
  clock->set_wall(system_clock::time_point{milliseconds{kT0 - 5000}});
  std::string prev = first;
  for (int i = 0; i < 5; ++i) {
    const std::string s = wc.next_write_stamp();
    EXPECT_GT(s, prev);
    EXPECT_EQ(s.substr(0, 23), "2024-03-05T14:30:00.123");
    prev = s;
  }
  EXPECT_EQ(prev, "2024-03-05T14:30:00.123000005Z");
  clock->set_wall(system_clock::time_point{milliseconds{kT0 + 2}});
  EXPECT_EQ(wc.next_write_stamp(), "2024-03-05T14:30:00.125000000Z");
}

TEST_F(WriteStamps, MillionAndFirstStampMovesToNextMillisecond) {
  std::string last;
  for (int i = 0; i < 1'000'000; ++i) last = wc.next_write_stamp();
  EXPECT_EQ(last, "2024-03-05T14:30:00.123999999Z");
  EXPECT_EQ(wc.next_write_stamp(), "2024-03-05T14:30:00.124000000Z");
  // The wall clock catching up to the borrowed millisecond continues the counter there.
  clock->advance(milliseconds{1});
  EXPECT_EQ(wc.next_write_stamp(), "2024-03-05T14:30:00.124000001Z");
}

TEST_F(WriteStamps, PeerStampAheadIsAdoptedAndLocalStampsContinueAbove) {
  (void)wc.next_write_stamp();
  wc.observe_peer_clock("2024-03-05T14:30:10.000000042Z");
  EXPECT_EQ(wc.state().last_millis, kT0 + 9877);
  EXPECT_EQ(wc.state().counter, 43u);
  EXPECT_EQ(wc.next_write_stamp(), "2024-03-05T14:30:10.000000044Z");
}

TEST_F(WriteStamps, PeerObservationRulesTable) {
  struct Case {
    const char* name;
    std::int64_t last_millis;  // relative to kT0, after one local stamp at kT0 + this
    const char* peer;
    std::int64_t want_millis;  // relative to kT0
    std::uint64_t want_counter;
  };
  const Case cases[] = {
      // peer equals last stamp's millisecond: max of both counters + 1
      {"same ms, peer counter higher", 0, "2024-03-05T14:30:00.123000007Z", 0, 8},
      {"same ms, local counter higher", 0, "2024-03-05T14:30:00.123000000Z", 0, 1},
      // peer behind local: local counter + 1
      {"peer behind", 0, "2024-03-05T14:30:00.100000005Z", 0, 1},
      // peer counter at the limit: held at 999,999
      {"peer at limit", 0, "2024-03-05T14:30:00.123999999Z", 0, 999'999},
      // peer with a zone offset is read as the same instant
      {"offset", 0, "2024-03-05T08:30:00.200000003-06:00", 77, 4},
  };
  for (const auto& c : cases) {
    auto clk = std::make_shared<ManualClock>(system_clock::time_point{milliseconds{kT0 + c.last_millis}});
    WriteClock w{clk};
    (void)w.next_write_stamp();
    w.observe_peer_clock(c.peer);
    EXPECT_EQ(w.state().last_millis, kT0 + c.want_millis) << c.name;
    EXPECT_EQ(w.state().counter, c.want_counter) << c.name;
  }
}

TEST_F(WriteStamps, WallClockAheadOfEverythingResetsCounter) {
  (void)wc.next_write_stamp();
  (void)wc.next_write_stamp();
  clock->advance(milliseconds{50});
  wc.observe_peer_clock("2024-03-05T14:30:00.130000009Z");
  EXPECT_EQ(wc.state().last_millis, kT0 + 50);
  EXPECT_EQ(wc.state().counter, 0u);
}

TEST_F(WriteStamps, FarFuturePeerAndGarbageDoNotMoveTheClock) {
  (void)wc.next_write_stamp();
  ::testing::internal::CaptureStderr();
  wc.observe_peer_clock("2024-03-07T14:30:00.123000000Z");  // two days ahead
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[hlc] ignoring a peer timestamp 172800000ms ahead of local time for clock adoption\n");
  // Taken as equal to the last millisecond: the counter still moves.
  EXPECT_EQ(wc.state().last_millis, kT0);
  EXPECT_EQ(wc.state().counter, 1u);
  for (const char* junk : {"", "yesterday", "2024-03-05 14:30", "2024-02-30T00:00:00Z", "\xff"}) {
    wc.observe_peer_clock(junk);
  }
  EXPECT_EQ(wc.state().counter, 1u);
  // Exactly one day ahead is still adopted.
  wc.observe_peer_clock("2024-03-06T14:30:00.123000000Z");
  EXPECT_EQ(wc.state().last_millis, kT0 + 86'400'000);
}

// A stored stamp the clock has not reached (a peer's clock runs ahead) is not written over by an
// earlier one: the write takes the next stamp after it. Later stamps, and stored texts that are no
// time, leave the write's own stamp.
TEST(Ids, AWriteIsStampedAfterTheStampItReplaces) {
  const std::string mine = "2024-03-05T14:30:00.123000000Z";
  struct Case {
    std::optional<std::string_view> stored;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, mine},
      {"2024-03-05T14:30:00.122999999Z", mine},
      {"garbage", mine},
      {"", mine},
      {"2024-03-05T14:30:00.123000000Z", "2024-03-05T14:30:00.123000001Z"},
      {"2024-03-05T16:30:00.500000041Z", "2024-03-05T16:30:00.500000042Z"},
      {"2024-03-05T16:30:00.500999999Z", "2024-03-05T16:30:00.501000000Z"},
      {"2024-03-05T17:30:00.5+01:00", "2024-03-05T16:30:00.500000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(stamp_after(mine, c.stored), c.expected) << c.stored.value_or("none");
}

// The clock starts after the newest stored stamp when that lies at most a day ahead; one further
// ahead would put every later write there (a line on stderr says it was left).
TEST_F(WriteStamps, AStoredStampMoreThanADayAheadDoesNotStartTheClock) {
  ::testing::internal::CaptureStderr();
  wc.seed_from_stored("2024-03-06T14:30:00.124000000Z");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[hlc] not starting the clock from a stored stamp 86400001ms ahead of local time\n");
  EXPECT_EQ(wc.next_write_stamp(), "2024-03-05T14:30:00.123000000Z");
  wc.seed_from_stored("2024-03-06T14:30:00.123000005Z");
  EXPECT_EQ(wc.next_write_stamp(), "2024-03-06T14:30:00.123000006Z");
}

TEST_F(WriteStamps, ConcurrentCallersGetDistinctIncreasingStamps) {
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& out : per_thread) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) out.push_back(wc.next_write_stamp());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : per_thread) {
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1], out[i]);
    all.insert(out.begin(), out.end());
  }
  EXPECT_EQ(all.size(), 8000u);
}

TEST(Ids, UuidAndPrefixedIdShapes) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    EXPECT_TRUE(looks_like_uuid(u));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_FALSE(looks_like_uuid("0123456789abcdef0123456789abcdef0123"));

  const auto root = std::filesystem::path(::testing::TempDir()) / "ids-prefixed";
  auto ctx = AppContext::for_tests(root);
  const std::string stamp = next_write_stamp(*ctx);
  EXPECT_EQ(stamp.size(), 30u);
  EXPECT_EQ(stamp, "2023-11-14T22:13:20.000000000Z");
  const std::string id = new_prefixed_id(*ctx, "vcl");
  EXPECT_EQ(id.size(), 71u);
  EXPECT_EQ(id.substr(0, 4), "vcl-");
  EXPECT_EQ(id.substr(4, 30), "2023-11-14T22:13:20.000000001Z");
  EXPECT_EQ(id[34], '-');
  EXPECT_TRUE(std::regex_match(id.substr(35), uuid));
  EXPECT_EQ(new_prefixed_id(*ctx, "sk").size(), 70u);
  observe_peer_clock(*ctx, "2023-11-14T22:13:21.000000000Z");
  EXPECT_EQ(next_write_stamp(*ctx), "2023-11-14T22:13:21.000000002Z");
}

TEST(Ids, WriteStampFormattingHandlesEdges) {
  EXPECT_EQ(format_write_stamp(0, 0, 0), "1970-01-01T00:00:00.000000000Z");
  EXPECT_EQ(format_write_stamp(-1, 5, 0), "1969-12-31T23:59:59.999000005Z");
  // Out of the representable range: the current time stands in.
  EXPECT_EQ(format_write_stamp(std::numeric_limits<std::int64_t>::max(), 3, kT0), "2024-03-05T14:30:00.123000000Z");
}

TEST(Ids, SeparateDevicesHaveSeparateClocks) {
  const auto root = std::filesystem::path(::testing::TempDir()) / "ids-devices";
  auto a = AppContext::for_tests(root / "a", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  auto b = AppContext::for_tests(root / "b", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  (void)next_write_stamp(*a);
  (void)next_write_stamp(*a);
  EXPECT_EQ(next_write_stamp(*b), "2023-11-14T22:13:20.000000000Z");
}

}  // namespace
}  // namespace kalvoro
