#include "domains/inventory/template_stock.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace kalvoro::db::template_stock {

std::int64_t stock_capacity(const std::vector<StockUse>& live_lines, std::int64_t linked_lines) {
  if (live_lines.empty()) return linked_lines == 0 ? -1 : 0;
  // The largest double below 2^63: anything above it no longer fits a signed 64-bit count.
  constexpr double kLargest = 9'223'372'036'854'774'784.0;
  std::optional<std::int64_t> smallest;
  for (const auto& line : live_lines) {
    if (!(line.per_application > 0)) continue;
    const Units free = std::max<Units>(0, line.in_stock - line.reserved);
    const Units per = line.per_application <= inventory::kMaxQuantity ? inventory::stored_units(line.per_application) : 0;
    std::int64_t count;
    if (per > 0 && inventory::to_number(per) == line.per_application) {
      // Whole millionths on both sides: 0.3 of stock covers 0.1 three times, not two.
      count = free / per;
    } else {
      // Not a whole count of millionths (or beyond any stock): the quotient of the numbers.
      const double times = std::floor(inventory::to_number(free) / line.per_application);
      if (std::isnan(times)) count = 0;
      else if (times > kLargest) count = std::numeric_limits<std::int64_t>::max();
      else count = static_cast<std::int64_t>(times);
    }
    if (!smallest || count < *smallest) smallest = count;
  }
  return smallest.value_or(0);
}

}  // namespace kalvoro::db::template_stock
