// Events reach the windows and the listeners of their name, as JSON text.
#include "main/event_hub.hpp"

#include <gtest/gtest.h>

namespace kalvoro::main {
namespace {

TEST(EventHub, ListenersByNameAfterTheWindows) {
  auto windows = std::make_shared<RecordingEventSink>();
  EventHub hub(windows);
  std::vector<std::string> heard;
  hub.listen("sync://data-updated", [&](std::string_view p) { heard.push_back("a " + std::string(p)); });
  hub.listen("sync://data-updated", [&](std::string_view p) { heard.push_back("b " + std::string(p)); });
  hub.listen("other", [&](std::string_view p) { heard.push_back("x " + std::string(p)); });
  hub.emit("sync://data-updated", nlohmann::ordered_json{{"entityType", "staff"}, {"n", 1.0}});
  hub.emit("access://changed", nullptr);
  EXPECT_EQ(heard, (std::vector<std::string>{R"(a {"entityType":"staff","n":1.0})", R"(b {"entityType":"staff","n":1.0})"}));
  ASSERT_EQ(windows->events().size(), 2u);
  EXPECT_EQ(windows->events()[1].name, "access://changed");
}

}  // namespace
}  // namespace kalvoro::main
