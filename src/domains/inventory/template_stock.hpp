#pragma once
// Template lines that draw on stock (the materials of a treatment-plan template, the medications of
// a prescription template): each line read with its inventory item, and how many times the free
// stock covers every line of a template.
//
// Stock is read as exact millionths (inventory `Units`), so free stock is in stock minus reserved
// without a rounding error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/result.hpp"
#include "domains/inventory/inventory.hpp"
#include "store/record.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::template_stock {

using inventory::Units;

// A line as read, with what the capacity needs of its item (LEFT JOIN: a line whose item row is
// gone still counts as a requirement). The line's item name, unit and free stock are filled from
// the item when it exists.
template <class Line>
struct StockLine {
  Line line;
  bool item_exists = false;
  bool item_live = false;
  Units in_stock = 0;
  Units reserved = 0;
};

// Which lines to read: a condition on the line table (alias `l`, with at most one `?` bound to
// `bound`), in the order given.
struct LineQuery {
  std::string_view where;
  std::string_view order_by;
  std::optional<std::string_view> bound;
  bool live_only = true;
};

// The item's columns selected after the line's own.
inline constexpr std::string_view kItemColumns =
    "i.id IS NOT NULL, COALESCE(i.is_deleted, 0) = 0, i.name, i.unit, "
    "CAST(COALESCE(i.quantity_in_stock, 0) AS REAL), CAST(COALESCE(i.reserved_quantity, 0) AS REAL)";

template <TableRecord Line>
Result<std::vector<StockLine<Line>>> read_lines(Connection& db, const LineQuery& q) {
  ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format(
                                "SELECT {}, {} FROM {} l LEFT JOIN inventory_items i ON i.id = l.inventory_item_id "
                                "WHERE {} AND {} ORDER BY {}",
                                record_columns<Line>("l"), kItemColumns, Line::table_name,
                                q.live_only ? "(l.is_deleted = 0 OR l.is_deleted IS NULL)" : "1 = 1", q.where,
                                q.order_by)));
  if (q.bound) st.bind(1, *q.bound);
  const int item = record_column_count<Line>();
  std::vector<StockLine<Line>> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    ASSIGN_OR_RETURN(auto line, read_record<Line>(st));
    StockLine<Line> r{std::move(line)};
    r.item_exists = st.int64(item) != 0;
    r.item_live = st.int64(item + 1) != 0;
    if (r.item_exists) {
      r.line.item_name = st.text(item + 2);
      r.line.item_unit = st.opt_text(item + 3);
      r.in_stock = inventory::stored_units(st.real(item + 4));
      r.reserved = inventory::stored_units(st.real(item + 5));
      r.line.available_stock = inventory::to_number(r.in_stock - r.reserved);
    }
    out.push_back(std::move(r));
  }
}

// One stock-linked line of a template whose item is a live row.
struct StockUse {
  double per_application = 0;
  Units in_stock = 0;
  Units reserved = 0;
};

// How many times the free stock (in stock minus reserved, not below 0) covers every line: the
// smallest floor(free / per application) over the lines that use more than 0, saturating at the
// largest 64-bit integer; 0 when no line uses anything. With no live line at all: -1 when the
// template links no stock (`linked_lines` 0), else 0 (its items are gone).
std::int64_t stock_capacity(const std::vector<StockUse>& live_lines, std::int64_t linked_lines);

}  // namespace kalvoro::db::template_stock
