// The stored access: ordering of refresh results and the change announcement.
#include "access_gate/access_cache.hpp"

#include <gtest/gtest.h>

#include "core/events.hpp"

namespace kalvoro::access_gate {
namespace {

using List = std::vector<std::string>;

// Counts the events named kAccessChangedEvent and checks that each carries a null payload: the
// event says that access changed, not what it became.
size_t changes(const RecordingEventSink& sink) {
  size_t n = 0;
  for (const auto& e : sink.events()) {
    if (e.name == kAccessChangedEvent) {
      EXPECT_TRUE(e.payload.is_null());
      ++n;
    }
  }
  return n;
}

// A new cache holds an empty permission set, not nullopt. Since nullopt means unrestricted,
// starting with it would open every command before the first result is stored.
TEST(AccessCache, StartsRestrictedToPermissionFreeCommands) {
  AccessCache cache;
  EXPECT_TRUE(cache.is_restricted());
  EXPECT_EQ(cache.permission_list(), List{});
  EXPECT_FALSE(cache.permits("patients:view"));
}

// Tickets count up from 1 in the order drawn. Ticket 2 is stored first, so the result for ticket 1
// is turned down: store_result returns false, the list stays as it was and no second event goes
// out.
TEST(AccessCache, LaterTicketWinsWhateverTheStoringOrder) {
  AccessCache cache;
  RecordingEventSink events;
  auto first = cache.draw_ticket();
  auto second = cache.draw_ticket();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_TRUE(cache.store_result(second, PermissionSet{"billing:view"}, &events));
  EXPECT_FALSE(cache.store_result(first, std::nullopt, &events));
  EXPECT_EQ(cache.permission_list(), List{"billing:view"});
  EXPECT_EQ(cache.stored_ticket(), 2u);
  EXPECT_EQ(changes(events), 1u);
}

TEST(AccessCache, AnnouncesOnlyRealChanges) {
  // All steps run on one cache, so `changed` compares a step with the one before it.
  struct Step {
    EffectiveAccess access;
    bool changed;
  };
  const std::vector<Step> steps = {
      {PermissionSet{}, false},                                  // same as the start
      {std::nullopt, true},                                      // restricted → unrestricted
      {std::nullopt, false},                                     // two unrestricted values are equal
      {PermissionSet{"records:view"}, true},                     // unrestricted → restricted
      {PermissionSet{"records:view"}, false},                    // same set
      {PermissionSet{"records:view", "billing:view"}, true},     // size differs
      {PermissionSet{"records:view", "patients:view"}, true},    // same size, element differs
      {PermissionSet{}, true},
  };
  AccessCache cache;
  RecordingEventSink events;
  size_t expected = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // Drawing a new ticket for each step keeps a result from being refused as outdated, so false
    // can only mean an equal value.
    EXPECT_EQ(cache.store_result(cache.draw_ticket(), steps[i].access, &events), steps[i].changed);
    // The bool adds 0 or 1, giving a running total that ends at 5 for these eight steps.
    expected += steps[i].changed;
    EXPECT_EQ(changes(events), expected);
    EXPECT_EQ(cache.snapshot(), steps[i].access);
  }
}

TEST(AccessCache, FailedAnnouncementKeepsTheStoredAccess) {
  struct Throwing : EventSink {
    void emit(std::string_view, const nlohmann::ordered_json&) override { throw std::runtime_error("no window"); }
  } sink;
  AccessCache cache;
  ::testing::internal::CaptureStderr();
  // The exception from emit stays inside store_result and ends up as one line on stderr. The call
  // still returns true, because the value did change and is kept.
  EXPECT_TRUE(cache.store_result(cache.draw_ticket(), std::nullopt, &sink));
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[access] could not tell the screens the access role changed: no window\n");
  EXPECT_FALSE(cache.is_restricted());
  EXPECT_EQ(cache.permission_list(), std::nullopt);
}

TEST(AccessCache, RefusalNamesTheMissingPermission) {
  AccessCache cache;
  cache.store_result(cache.draw_ticket(), PermissionSet{"billing:view"}, nullptr);
  int asked = 0;
  // Builds the lookup that refusal calls to learn what a command needs, and counts the calls in
  // `asked`. A nullopt from the lookup means that the command needs no permission.
  auto need = [&](std::optional<std::string_view> p) {
    return [&asked, p]() {
      ++asked;
      return p;
    };
  };
  // A value from refusal is the permission that is lacking; nullopt means the command may run.
  EXPECT_EQ(cache.refusal(need("billing:edit")), std::optional<std::string_view>("billing:edit"));
  EXPECT_EQ(cache.refusal(need("billing:view")), std::nullopt);
  EXPECT_EQ(cache.refusal(need(std::nullopt)), std::nullopt);
  EXPECT_EQ(asked, 3);
  cache.store_result(cache.draw_ticket(), std::nullopt, nullptr);
  EXPECT_EQ(cache.refusal(need("billing:edit")), std::nullopt);
  EXPECT_EQ(asked, 3) << "unrestricted access never looks the command up";
}

}  // namespace
}  // namespace kalvoro::access_gate
