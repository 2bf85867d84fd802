// The release rule for the stock an appointment's planned materials hold.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/appointments.hpp"

namespace kalvoro::db::appointments {
namespace {

using Pairs = std::vector<std::pair<std::string, double>>;

// Uses are summed per item and set against the plan, and only a positive remainder is given back:
// uses of 1.0 and 0.5 against a planned 4.0 release 2.5. Equal or higher use gives an empty
// result, not a zero or negative entry.
TEST(ReservationRelease, GivesBackWhatUseHasNotCovered) {
  struct Case {
    const char* what;
    Pairs used;
    std::map<std::string, double> planned;
    Pairs released;
  };
  const std::vector<Case> cases = {
      {"used less than planned", {{"a", 1.0}, {"a", 0.5}}, {{"a", 4.0}}, {{"a", 2.5}}},
      {"used exactly as planned", {{"a", 2.0}}, {{"a", 2.0}}, {}},
      {"used more than planned", {{"a", 3.0}}, {{"a", 2.0}}, {}},
      {"used without a plan", {{"a", 1.0}}, {}, {}},
      {"planned only: left to the caller", {}, {{"a", 1.0}}, {}},
      // No tolerance: three plans of 0.1 hold a little more than one use of 0.3.
      {"no tolerance", {{"a", 0.3}}, {{"a", 0.1 + 0.1 + 0.1}}, {{"a", (0.1 + 0.1 + 0.1) - 0.3}}},
  };
  for (const auto& c : cases) {
    auto got = compute_reservation_release(c.used, c.planned);
    // Sorting makes the comparison independent of the order in which items are returned.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.released) << c.what;
  }
}

// A row with no item id is dropped along with its quantity, so the 5.0 shows up nowhere in the
// result.
TEST(ReservationRelease, CollectsOnlyRowsThatNameAnItem) {
  EXPECT_EQ(collect_item_quantities({{"a", 1.0}, {std::nullopt, 5.0}, {"b", 2.0}}), (Pairs{{"a", 1.0}, {"b", 2.0}}));
  EXPECT_TRUE(is_closed_status("no-show"));
  EXPECT_FALSE(is_closed_status("No-show")) << "compared byte for byte";
  EXPECT_FALSE(is_closed_status("in-progress"));
}

}  // namespace
}  // namespace kalvoro::db::appointments
