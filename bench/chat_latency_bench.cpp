// Send-to-applied latency of a team-chat message on three real devices: kalvoro-node processes on
// the LAN lab (a network namespace each, one bridge), the owner's device h hosting, the members'
// devices x and y following, every directory row vouched for as in a practice. x sends to a group
// it shares with y; the message goes to h, which relays it without opening it, and y applies it. A
// message is timed from just before x's `chat_send_message` request is written to x's standard
// input until y's event line saying it applied that message is read from y's standard output.
//
// Beside it, in the same rounds: the same message sent by h to a group it shares with y (one hop,
// no relay), and a `local_sync_status` request to y (the round trip of a request through a node's
// standard input and output, the floor of what this way of timing can see). One message at a time,
// the next sent once the previous was applied; medians and 95th percentiles over the messages.
//
//   chat_latency_bench     KALVORO_BENCH_CHAT_MESSAGES (default 100, at least 20) sets the messages
//                          a side. Needs root (network namespaces); without them it skips and says
//                          why. Run from the `testing` build folder beside kalvoro-node.
//
// The lab's setup (the practice, its members, the vouched rows, the first message of each group,
// about a minute) is untimed. The harness is the test framework's, for the lab's setup only: nothing
// here compares a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "replication/lan_lab_case.hpp"
#include "replication/lan_lab_chat.hpp"
#include "support/lan_lab.hpp"
#include "support/side_by_side.hpp"

namespace kalvoro::local_sync::lab {
namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Series {
  std::string name;
  std::vector<double> ms;
};

void print_series(const std::vector<Series>& all) {
  std::cout << "| case (ms) | median | p95 | min | max |\n|---|---:|---:|---:|---:|\n";
  for (const auto& s : all) {
    const auto [lo, hi] = std::minmax_element(s.ms.begin(), s.ms.end());
    std::cout << fmt::format("| {} | {:.2f} | {:.2f} | {:.2f} | {:.2f} |\n", s.name, bench::median(s.ms),
                             bench::percentile(s.ms, 0.95), s.ms.empty() ? 0 : *lo, s.ms.empty() ? 0 : *hi);
  }
}

// One message `from` sends to `room`, timed until `to` has applied it: (answered, applied) since the
// request, or none when it was not applied in time.
std::optional<std::pair<double, double>> send_until_applied(LabNode& from, LabNode& to, const std::string& room,
                                                            const std::string& text) {
  const auto t0 = Clock::now();
  auto sent = from.call("chat_send_message", {{"roomId", room}, {"kind", "text"}, {"body", text}});
  const auto answered = Clock::now();
  EXPECT_TRUE(sent && sent->contains("id")) << (sent ? sent->dump() : sent.error()) << "\n" << from.log();
  if (!sent || !sent->contains("id")) return std::nullopt;
  const std::string id = (*sent)["id"];
  const auto applied = to.wait_for_event(
      "sync://data-updated",
      [&](const Json& p) {
        return p.is_object() && p.value("entityType", "") == "chat_message" && p.value("id", "") == id;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(applied) << to.label() << " did not apply " << id << "\n" << chat_state(to) << chat_state(from);
  if (!applied) return std::nullopt;
  return std::make_pair(ms_between(t0, answered), ms_between(t0, *applied));
}

TEST(ChatLatency, AMessageThroughTheHostAgainstOneFromTheHost) {
  LAB_OR_SKIP(lab);
  const char* asked = std::getenv("KALVORO_BENCH_CHAT_MESSAGES");
  const int messages = std::max(20, asked ? std::atoi(asked) : 100);
  const auto setup_started = Clock::now();
  ChatPractice chat{lab};
  ASSERT_NO_FATAL_FAILURE(chat.open({"lab-h", "lab-x", "lab-y"}));
  LabNode& h = chat.node("lab-h");
  LabNode& x = chat.node("lab-x");
  LabNode& y = chat.node("lab-y");
  const std::string relayed = chat.group_reaches(x, {"lab-y"}, "stock count at five");
  const std::string direct = chat.group_reaches(h, {"lab-y"}, "the front desk opens at eight");
  ASSERT_FALSE(relayed.empty());
  ASSERT_FALSE(direct.empty());
  std::cout << fmt::format("lab setup (three devices, two groups) took {:.1f} s; {} messages a side\n",
                           ms_between(setup_started, Clock::now()) / 1000, messages);

  // A few untimed messages first, so both ways have their statements prepared and connections warm.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send_until_applied(x, y, relayed, "warm-up " + std::to_string(i)));
    ASSERT_TRUE(send_until_applied(h, y, direct, "warm-up " + std::to_string(i)));
  }
  Series through{"x → h → y: sent until applied on y"}, through_answer{"x → h → y: x's send answered"},
      through_after{"x → h → y: answered until applied"}, one_hop{"h → y: sent until applied on y"},
      one_hop_answer{"h → y: h's send answered"}, status_trip{"a status request to y, round trip"};
  for (int i = 0; i < messages; ++i) {
    const auto relayed_one = send_until_applied(x, y, relayed, fmt::format("the {}th of the relayed ones", i));
    ASSERT_TRUE(relayed_one);
    through_answer.ms.push_back(relayed_one->first);
    through.ms.push_back(relayed_one->second);
    through_after.ms.push_back(relayed_one->second - relayed_one->first);
    const auto direct_one = send_until_applied(h, y, direct, fmt::format("the {}th from the host", i));
    ASSERT_TRUE(direct_one);
    one_hop_answer.ms.push_back(direct_one->first);
    one_hop.ms.push_back(direct_one->second);
    const auto t = Clock::now();
    ASSERT_TRUE(y.call("local_sync_status"));
    status_trip.ms.push_back(ms_between(t, Clock::now()));
  }
  print_series({through, through_answer, through_after, one_hop, one_hop_answer, status_trip});
  std::cout << fmt::format("median ratios: through the host / from the host {:.2f}; through the host / the "
                           "status round trip {:.1f}\n",
                           bench::median(through.ms) / bench::median(one_hop.ms),
                           bench::median(through.ms) / bench::median(status_trip.ms));
  // Every message was taken: the senders' outboxes empty on y's acknowledgements.
  EXPECT_EQ(wait_for_empty_outbox(x), kNone) << chat_state(x);
  EXPECT_EQ(wait_for_empty_outbox(h), kNone) << chat_state(h);
}

}  // namespace
}  // namespace kalvoro::local_sync::lab
