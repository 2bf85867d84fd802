#pragma once
// The one order of money totals listed by currency, wherever they are listed: the codes in byte
// order (a code before a longer one it begins), the total without a currency after all of them;
// equal currencies keep their order.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kalvoro {

// `T` has `std::optional<std::string> currency`.
template <class T>
void sort_by_currency(std::vector<T>& list) {
  std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) {
    if (!a.currency || !b.currency) return a.currency.has_value() && !b.currency.has_value();
    return *a.currency < *b.currency;
  });
}

}  // namespace kalvoro
