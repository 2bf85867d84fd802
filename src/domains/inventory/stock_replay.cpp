#include "domains/inventory/stock_replay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/json.hpp"
#include "domains/inventory/inventory.hpp"
#include "sync/column_rules.hpp"

namespace kalvoro::db::inventory {

namespace {

// Histories come from stored rows; saturate rather than wrap should one ever hold absurd amounts.
Units add_sat(Units a, Units b) {
  Units out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<Units>::max() : std::numeric_limits<Units>::min();
  return out;
}
Units sub_sat(Units a, Units b) {
  Units out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<Units>::max() : std::numeric_limits<Units>::min();
  return out;
}

SeenMovement seen_of(const ReplayMovement& m) { return {m.id, m.created_at, m.quantity, m.kind}; }

// Hands the current level to every instant not after `position`.
class Instants {
 public:
  explicit Instants(std::vector<std::int64_t> instants) : instants_(std::move(instants)) {
    std::sort(instants_.begin(), instants_.end());
    points_.reserve(instants_.size());
  }
  void reach(std::int64_t position, Units level) {
    while (next_ < instants_.size() && instants_[next_] <= position) points_.push_back({instants_[next_++], level});
  }
  std::vector<LevelPoint> finish(Units level) {
    while (next_ < instants_.size()) points_.push_back({instants_[next_++], level});
    return std::move(points_);
  }

 private:
  std::vector<std::int64_t> instants_;
  std::vector<LevelPoint> points_;
  std::size_t next_ = 0;
};

std::vector<SeenMovement> seen_from(const std::vector<ReplayMovement>& prior) {
  std::vector<SeenMovement> seen;
  seen.reserve(prior.size());
  for (const auto& m : prior) seen.push_back(seen_of(m));
  return seen;
}

std::string level_text(Units units) {
  auto text = json::format_double_plain(to_number(units));
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

}  // namespace

bool superseded_by_reset(const std::vector<SeenMovement>& seen, std::string_view created_at, std::string_view id) {
  return std::any_of(seen.begin(), seen.end(), [&](const SeenMovement& s) {
    return s.kind == MovementKind::Adjustment && local_sync::incoming_wins(s.created_at, s.id, created_at, id);
  });
}

StockLevels replay_stock_levels(const std::vector<ReplayMovement>& movements, std::vector<std::int64_t> instants,
                                Units start, Units added) {
  Instants at(std::move(instants));
  Units level = add_sat(start, added);
  for (const auto& m : movements) {
    at.reach(m.position, level);
    if (m.kind == MovementKind::Addition)
      level = add_sat(level, m.quantity);
    else if (m.kind == MovementKind::Withdrawal)
      level = std::max<Units>(0, sub_sat(level, m.quantity));
  }
  StockLevels out;
  out.final_level = level;
  out.points = at.finish(level);
  return out;
}

ItemReplay replay_item_history(const std::vector<ReplayMovement>& prior, const std::vector<ReplayMovement>& movements,
                               const std::vector<PendingAddition>& pending, Units start,
                               std::vector<std::int64_t> instants) {
  auto seen = seen_from(prior);
  Units level = start;

  std::vector<const PendingAddition*> by_id;
  for (const auto& p : pending) by_id.push_back(&p);
  std::sort(by_id.begin(), by_id.end(), [](auto* a, auto* b) { return a->id < b->id; });
  for (const auto* p : by_id) {
    if (!superseded_by_reset(seen, p->created_at, p->id)) level = add_sat(level, p->quantity);
    seen.push_back({p->id, p->created_at, p->quantity, MovementKind::Addition});
  }

  ItemReplay out;
  Instants at(std::move(instants));
  for (const auto& m : movements) {
    at.reach(m.position, level);
    const bool superseded = superseded_by_reset(seen, m.created_at, m.id);
    switch (m.kind) {
      case MovementKind::Withdrawal:
        if (superseded) {
          out.withdrawals.push_back({m.id, std::nullopt});
        } else {
          std::optional<Units> taken;
          if (m.quantity > level) taken = std::max<Units>(level, 0);
          out.withdrawals.push_back({m.id, taken});
          level = std::max<Units>(0, sub_sat(level, m.quantity));
        }
        break;
      case MovementKind::Adjustment:
        if (!superseded) {
          // The count holds everything stamped before it; what replication already placed before it
          // although it happened later is applied again on top, withdrawals at their full quantity.
          Units later = 0;
          for (const auto& s : seen) {
            if (!local_sync::incoming_wins(s.created_at, s.id, m.created_at, m.id)) continue;
            if (s.kind == MovementKind::Addition) later = add_sat(later, s.quantity);
            else if (s.kind == MovementKind::Withdrawal) later = sub_sat(later, s.quantity);
          }
          level = std::max<Units>(0, add_sat(m.quantity, later));
          if (!out.reset_applied) out.first_reset_position = m.position;
          out.reset_applied = true;
        }
        break;
      case MovementKind::Addition:
        if (!superseded) level = add_sat(level, m.quantity);
        break;
      case MovementKind::Unknown:
        break;
    }
    seen.push_back(seen_of(m));
  }
  out.final_level = level;
  out.points = at.finish(level);
  return out;
}

std::optional<Units> derive_starting_stock(const std::vector<ReplayMovement>& prior,
                                           const std::vector<ReplayMovement>& movements,
                                           const std::map<std::string, std::optional<Units>, std::less<>>& applied,
                                           const std::vector<PendingAddition>& pending, Units recorded) {
  if (replay_item_history(prior, movements, pending, 0, {}).reset_applied) return std::nullopt;

  auto seen = seen_from(prior);
  Units sum = 0;
  for (const auto& p : pending) {
    if (!superseded_by_reset(seen, p.created_at, p.id)) sum = add_sat(sum, p.quantity);
    seen.push_back({p.id, p.created_at, p.quantity, MovementKind::Addition});
  }
  for (const auto& m : movements) {
    if (!superseded_by_reset(seen, m.created_at, m.id)) {
      if (m.kind == MovementKind::Addition) {
        sum = add_sat(sum, m.quantity);
      } else if (m.kind == MovementKind::Withdrawal) {
        auto it = applied.find(m.id);
        Units took = it != applied.end() && it->second ? *it->second : m.quantity;
        sum = sub_sat(sum, took);
      }
    }
    seen.push_back(seen_of(m));
  }

  Units derived = sub_sat(recorded, sum);
  if (derived < 0) {
    auto line = fmt::format("[sync] a purchase order placement derived a negative starting stock ({}); using 0\n",
                            level_text(derived));
    std::fputs(line.c_str(), stderr);
    derived = 0;
  }
  return derived;
}

}  // namespace kalvoro::db::inventory
