/*
 * Runs one block per kind of notice, all on the same path: load the open notices, query the
 * candidates, compose each in both languages, offer it, then write and resolve. Offers only
 * collect in memory, and `resolve` dismisses whatever was not offered, so a block must offer every
 * current candidate before it finishes. An error while reading leaves the scan before that kind
 * can dismiss anything from a half-read list. Kinds finished earlier stay written, and the next
 * run finds their notices open and does not repeat them.
 */
#include "domains/notifications/notification_scan.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/time.hpp"
#include "domains/inventory/inventory.hpp"
#include "domains/notifications/notifications.hpp"

namespace kalvoro::db::notification_scan {
namespace {

namespace notices = db::notifications;
using namespace std::chrono_literals;

// One run at a time per member: two overlapping runs would both find no open notice for an entity
// and both insert one.
std::shared_ptr<std::mutex> member_lock(const std::string& user_id) {
  // `guard` covers only the map and is released on return, so a run waiting for one member's mutex
  // does not hold up the others.
  static std::mutex guard;
  // Weak pointers, so a mutex lives only as long as some run holds it. A second run that arrives
  // meanwhile gets the same mutex; one that arrives afterwards gets a new one.
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& slot = locks[user_id];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  // Drop the slots nobody holds any more so the map stays as small as the members scanning.
  for (auto it = locks.begin(); it != locks.end();) {
    // The caller's own slot survives the sweep because `held` still owns its mutex.
    it = it->second.expired() ? locks.erase(it) : std::next(it);
  }
  return held;
}

struct Notice {
  std::string entity_id;
  std::string title;
  std::string message;
  std::string action_url;
  std::string priority;
};

// The same notice in both languages: the member's, and the other one, which tells a notice written
// before the member switched language from one whose cause has changed.
struct Texts {
  Notice shown;
  Notice other;
};

// The steps every kind shares: each candidate is current; one without an open notice gets one;
// then the open notices of the kind whose entity is no longer current are dismissed. An open notice
// still in the other language is rewritten in the member's. For a kind whose message names a
// moment (`slot_bound`), an open notice naming another moment than the entity's own is dismissed
// and a new one made: a moved visit must not keep reminding of its old time.
class Kind {
 public:
  // Keeps references and string views, not copies, so the context, connection, member id and type
  // names must outlive the object.
  Kind(const AppContext& ctx, Connection& db, std::string_view user, std::string_view type,
       std::string_view entity_type, bool slot_bound = false)
      : ctx_(ctx), db_(db), user_(user), type_(type), entity_type_(entity_type), slot_bound_(slot_bound) {}

  // The open notices of this kind, read once: a run offers every candidate, and one count per
  // candidate would walk the member's notices again each time.
  Status load_open() {
    // Dismissed notices are left out, so a cause that persists after the member dismissed its
    // notice raises a fresh one at the next run. Notices without an entity cannot be matched to a
    // candidate.
    ASSIGN_OR_RETURN(auto st, db_.prepare("SELECT id, entity_id, title, message FROM notifications WHERE user_id = ? "
                                          "AND type = ? AND is_dismissed = 0 AND entity_id IS NOT NULL"));
    st.bind_all(user_, type_);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) return ok();
      open_[st.text(1)].push_back({st.text(0), st.text(2), st.text(3)});
    }
  }

  // Decides in memory what becomes of one candidate: nothing, a rewrite, a replacement or a new
  // notice. Needs `load_open` first, or every candidate would look new.
  void offer(Texts t) {
    Notice& n = t.shown;
    // Recorded before the early return below, or `resolve` would dismiss the notice that was just
    // kept.
    current_.insert(n.entity_id);
    auto found = open_.find(n.entity_id);
    if (found != open_.end()) {
      auto& notices = found->second;
      // Either language counts as naming the same moment, so a reminder written before the member
      // switched language is not taken for that of a moved visit.
      const bool names_slot = std::any_of(notices.begin(), notices.end(), [&](const Open& o) {
        return o.message == n.message || o.message == t.other.message;
      });
      // For a kind that is not slot-bound, an open notice is enough even if its figures have moved
      // on: one that says 4 available stays when 2 are left.
      if (!slot_bound_ || names_slot) {
        for (const auto& o : notices) {
          // Both texts must equal the other-language version composed from current data; a notice
          // whose figures have changed since then fails the match and keeps its wording.
          if (o.title == t.other.title && o.message == t.other.message && o.title != n.title)
            rewrites_.push_back({o.id, n.title, n.message});
        }
        return;
      }
      // For a visit moved from 09:00 to 10:00, the 09:00 notice goes here and the 10:00 one falls
      // through to `pending_`.
      for (const auto& o : notices) stale_.push_back(o.id);
      notices.clear();
      notices.push_back({"", n.title, n.message});
    } else {
      // A placeholder without a row id: offering the same notice again in this run finds it and
      // adds no second one.
      open_[n.entity_id].push_back({"", n.title, n.message});
    }
    // The moves empty `t.shown`, so this has to come after its texts were copied into `open_`.
    pending_.push_back({std::string(user_), std::string(type_), std::move(n.title), std::move(n.message),
                        std::string(entity_type_), std::move(n.entity_id), std::move(n.action_url),
                        std::move(n.priority)});
  }
  // The kind's new notices in one transaction: a first run after a long absence may raise thousands
  // (every recall that fell due), and one commit each would keep the file busy for many seconds.
  Status write_new() {
    if (pending_.empty() && stale_.empty() && rewrites_.empty()) return ok();
    ASSIGN_OR_RETURN(auto tx, Transaction::begin(db_));
    const auto now = utc_timestamp_now(*ctx_.clock);
    for (const auto& id : stale_) {
      // Keeps the time the member really read the notice; `now` fills in only where there is none.
      RETURN_IF_ERROR(db_.execute("UPDATE notifications SET is_dismissed = 1, read_at = COALESCE(read_at, ?) WHERE id = ?",
                                  now, id));
    }
    for (const auto& r : rewrites_) {
      RETURN_IF_ERROR(db_.execute("UPDATE notifications SET title = ?, message = ? WHERE id = ?", r.title, r.message, r.id));
    }
    for (const auto& n : pending_) RETURN_IF_ERROR(notices::insert_notification(db_, *ctx_.clock, n));
    RETURN_IF_ERROR(tx.commit());
    // Taken after the commit and before the lists are cleared. Rewritten notices count neither as
    // created nor as dismissed.
    created_ = static_cast<std::int64_t>(pending_.size());
    replaced_ = static_cast<std::int64_t>(stale_.size());
    pending_.clear();
    stale_.clear();
    rewrites_.clear();
    return ok();
  }
  // Runs after `write_new`, whose new notices survive because their entities are in `current_`.
  // The replaced ones are already dismissed and no longer found here, so they are added: 2
  // resolved and 1 replaced give 3.
  Result<std::int64_t> resolve() {
    ASSIGN_OR_RETURN(auto dismissed, notices::dismiss_resolved_notifications(db_, *ctx_.clock, user_, type_, current_));
    return dismissed + replaced_;
  }
  std::int64_t created() const { return created_; }

 private:
  struct Open {
    std::string id, title, message;
  };
  struct Rewrite {
    std::string id, title, message;
  };
  const AppContext& ctx_;
  Connection& db_;
  std::string_view user_;
  std::string_view type_;
  std::string_view entity_type_;
  bool slot_bound_;
  std::set<std::string> current_;
  std::map<std::string, std::vector<Open>> open_;
  std::vector<notices::NewNotification> pending_;
  std::vector<std::string> stale_;
  std::vector<Rewrite> rewrites_;
  std::int64_t created_ = 0;
  std::int64_t replaced_ = 0;
};

// Passes each result row to `f` and stops at the first error; `args` fill the ? marks in order.
// `f` gets the live statement, so it must take its values during the call, before the next step
// moves on.
template <class... Args, class F>
Status each_row(Connection& db, std::string_view sql, F&& f, const Args&... args) {
  ASSIGN_OR_RETURN(auto st, db.prepare(sql));
  st.bind_all(args...);
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return ok();
    if constexpr (std::is_void_v<decltype(f(st))>) {
      f(st);
    } else {
      RETURN_IF_ERROR(f(st));
    }
  }
}

std::string local_date(std::chrono::system_clock::time_point t) { return format_date(to_local(t).date); }

bool same_wall_time(const CivilDateTime& a, const CivilDateTime& b) {
  return a.date == b.date && a.hour == b.hour && a.minute == b.minute && a.second == b.second;
}

// A local wall time as an instant: one skipped by a spring-forward change moves an hour later (and
// is dropped when that does not exist either); one that occurs twice takes the earlier instant.
std::optional<std::chrono::system_clock::time_point> place_local(CivilDateTime wall) {
  // If clocks jump from 02:00 to 03:00, 02:30 does not read back as itself, so the second pass
  // tries 03:30, which does.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto at = from_local(wall);
    if (same_wall_time(to_local(at), wall)) return at;
    // 23:30 becomes 00:30 of the next day; going through the day number carries month and year
    // ends.
    if (++wall.hour == 24) {
      wall.hour = 0;
      wall.date = civil_from_days(days_from_civil(wall.date) + 1);
    }
  }
  return std::nullopt;
}

// "%H:%M", else "%H:%M:%S"; midnight when it is neither.
void read_start_time(std::string_view text, CivilDateTime& at) {
  if (auto hm = parse_hh_mm(text)) {
    at.hour = hm->first;
    at.minute = hm->second;
    return;
  }
  // Exactly eight characters with a colon at index 5: "09:30:15" passes, while a time with a
  // fraction or zone suffix does not.
  if (text.size() == 8 && text[5] == ':') {
    auto hm = parse_hh_mm(text.substr(0, 5));
    const char a = text[6], b = text[7];
    // Nothing is written until every part passes, so "09:30:75" leaves `at` as the caller set it,
    // not half filled.
    if (hm && a >= '0' && a <= '5' && b >= '0' && b <= '9') {
      at.hour = hm->first;
      at.minute = hm->second;
      at.second = static_cast<unsigned>((a - '0') * 10 + (b - '0'));
    }
  }
}

std::string recare_label(const std::string& type, bool es) {
  if (type == "exam") return es ? "Examen" : "Exam";
  if (type == "hygiene") return es ? "Higiene" : "Hygiene";
  if (type == "perio_maintenance") return es ? "Mantenimiento perio" : "Perio maintenance";
  // A type without a label is shown as stored in both languages. The recall titles still differ,
  // which `offer` needs to spot a language switch.
  return type;
}

constexpr std::string_view kLive = "(is_deleted = 0 OR is_deleted IS NULL)";

}  // namespace

std::optional<std::int64_t> reminder_lead_seconds(std::optional<std::int64_t> minutes_before) {
  if (!minutes_before || *minutes_before < 0) return 86400;
  // No value, as opposed to a lead of 0 seconds: the scan skips the visit instead of calling it
  // due at its start.
  if (*minutes_before == 0) return std::nullopt;
  std::int64_t seconds = 0;
  // A lead beyond any representable time is as good as "due now".
  if (__builtin_mul_overflow(*minutes_before, std::int64_t{60}, &seconds)) return INT64_MAX;
  return seconds;
}

std::string whole_quantity(double v) {
  const double r = std::nearbyint(v) + 0.0;  // the default rounding mode sends halves to even
  // 2.5 prints "2" and 3.5 prints "4". A value such as -0.4 rounds to negative zero, which would
  // print as "-0" if it were not turned into a plain 0.
  return fmt::format("{:.0f}", r == 0 ? 0.0 : r);
}

Result<NotificationScanResult> run_notification_scan(const AppContext& ctx, Connection& db, std::string_view user_id,
                                                     std::string_view language, const Permits& permits) {
  // `held` is declared before `serial` because locals are destroyed in reverse: the mutex must be
  // unlocked before its owner lets go of it.
  auto held = member_lock(std::string(user_id));
  std::lock_guard serial(*held);
  const bool es = language == "es";
  // Calling an empty std::function throws, so emptiness is tested first.
  const auto may = [&](std::string_view permission) { return !permits || permits(permission); };
  const Clock& clock = *ctx.clock;
  NotificationScanResult out;
  auto finish = [&](Kind& kind, std::int64_t& created) -> Status {
    RETURN_IF_ERROR(kind.write_new());
    ASSIGN_OR_RETURN(auto dismissed, kind.resolve());
    out.resolved_dismissed += dismissed;
    created = kind.created();
    return ok();
  };

  {  // Stock at or below its alert level.
    Kind kind(ctx, db, user_id, "low_stock", "inventory_item");
    RETURN_IF_ERROR(kind.load_open());
    // Reserved units do not count as available: 10 in stock with 7 reserved leaves 3, which is low
    // for a threshold of 5. Reaching the threshold exactly counts too; an item with no threshold,
    // or 0, is not reported.
    RETURN_IF_ERROR(each_row(
        db,
        "SELECT id, name, unit, quantity_in_stock - COALESCE(reserved_quantity, 0), min_stock_alert FROM "
        "inventory_items WHERE is_active = 1 AND (is_deleted = 0 OR is_deleted IS NULL) AND min_stock_alert IS NOT "
        "NULL AND min_stock_alert > 0 AND quantity_in_stock - COALESCE(reserved_quantity, 0) <= min_stock_alert "
        "ORDER BY name, id",
        [&](const Statement& st) {
          const double available = st.real(3);
          // 2 in stock with 4 reserved is -2, shown as 0. The priority goes by the unrounded
          // amount, so 0.4 left shows as "0" yet stays normal.
          const std::string shown = whole_quantity(std::max(available, 0.0));
          const std::string unit = st.text(2);
          const std::string threshold = whole_quantity(st.real(4));
          const auto compose = [&](bool es) -> Notice {
            return {st.text(0), (es ? "Inventario bajo: " : "Low stock: ") + st.text(1),
                    es ? fmt::format("{} {} disponibles (umbral {}).", shown, unit, threshold)
                       : fmt::format("{} {} available (threshold {}).", shown, unit, threshold),
                    "/inventory", available > 0 ? "normal" : "high"};
          };
          kind.offer({compose(es), compose(!es)});
        }));
    RETURN_IF_ERROR(finish(kind, out.low_stock_created));
  }

  {  // Lots expiring within 30 days of the reference date, or already expired.
    Kind kind(ctx, db, user_id, "expiring_lot", "inventory_lot");
    RETURN_IF_ERROR(kind.load_open());
    ASSIGN_OR_RETURN(auto lots, db::inventory::expiring_lots(ctx, db, 30));
    const std::string reference = db::inventory::advance_expiry_high_water(ctx, db);
    for (const auto& lot : lots) {
      const std::string expiry = lot.expiry_date.value_or("");
      // Text comparison follows date order for ISO dates. A lot that expires on the reference date
      // itself is still "expiring", at normal priority.
      const bool expired = reference > expiry;
      const std::string qty = whole_quantity(lot.quantity);
      const auto compose = [&](bool es) -> Notice {
        const std::string title = (expired ? (es ? "Lote vencido: " : "Lot expired: ")
                                           : (es ? "Lote por vencer: " : "Lot expiring: ")) +
                                  lot.item_name + " " + lot.lot_number;
        const std::string date = notices::format_display_date(expiry, es);
        return {lot.id, title,
                es ? fmt::format("{} unidades, vence {}.", qty, date) : fmt::format("{} units, expires {}.", qty, date),
                "/inventory", expired ? "high" : "normal"};
      };
      kind.offer({compose(es), compose(!es)});
    }
    RETURN_IF_ERROR(finish(kind, out.expiring_lots_created));
  }

  // Taken once for the invoice, appointment and shortfall queries, so a run that crosses midnight
  // does not judge them by different days.
  const std::string today = local_date(clock.wall());

  if (may("billing:view")) {  // Invoices past their due date with a balance.
    Kind kind(ctx, db, user_id, "overdue_invoice", "invoice");
    RETURN_IF_ERROR(kind.load_open());
    // An invoice due today is not overdue yet. A missing paid amount counts as 0; a total of 100
    // with 40 paid shows a balance of 60.00.
    RETURN_IF_ERROR(each_row(
        db,
        "SELECT id, invoice_number, total, amount_paid, due_date FROM invoices WHERE (is_deleted = 0 OR is_deleted "
        "IS NULL) AND status NOT IN ('paid', 'cancelled', 'draft') AND due_date IS NOT NULL AND due_date != '' AND "
        "due_date < ? AND total - COALESCE(amount_paid, 0) > 0 ORDER BY due_date, id",
        [&](const Statement& st) {
          const double balance = st.real(2) - st.opt_real(3).value_or(0);
          const std::string shown = fmt::format("{:.2f}", balance);
          const auto compose = [&](bool es) -> Notice {
            const std::string date = notices::format_display_date(st.opt_text(4).value_or(""), es);
            return {st.text(0), (es ? "Factura vencida " : "Overdue invoice ") + st.text(1),
                    es ? fmt::format("Saldo {} vencido (vencía {}).", shown, date)
                       : fmt::format("Balance {} past due (due {}).", shown, date),
                    "/billing", "normal"};
          };
          kind.offer({compose(es), compose(!es)});
        },
        today));
    RETURN_IF_ERROR(finish(kind, out.overdue_invoices_created));
  }

  if (may("patients:view")) {  // Appointments whose reminder time has come.
    Kind kind(ctx, db, user_id, "appointment_reminder", "appointment", /*slot_bound=*/true);
    RETURN_IF_ERROR(kind.load_open());
    struct Candidate {
      std::string id, date, start_time, first_name, last_name;
      std::optional<std::int64_t> minutes_before;
    };
    std::vector<Candidate> candidates;
    // 691200 seconds are eight days. Visits further off are not read, so a lead of 14 days takes
    // effect only once the visit comes into this window.
    const std::string last = local_date(clock.wall() + 691200s);
    RETURN_IF_ERROR(each_row(
        db,
        "SELECT a.id, a.date, a.start_time, p.first_name, p.last_name, a.reminder_minutes_before FROM appointments a "
        "JOIN patients p ON p.id = a.patient_id WHERE (a.is_deleted = 0 OR a.is_deleted IS NULL) AND (p.is_deleted "
        "= 0 OR p.is_deleted IS NULL) AND a.status NOT IN ('cancelled', 'no-show', 'completed') AND a.date >= ? AND "
        "a.date <= ? ORDER BY a.date, a.start_time, a.id",
        [&](const Statement& st) {
          candidates.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.opt_int64(5)});
        },
        today, last));
    const auto now = clock.wall();
    // A visit skipped in this loop is not offered, so `resolve` dismisses a reminder it still has
    // open. With a lead of one day, a visit moved from tomorrow to next week loses its reminder
    // until the new one falls due.
    for (const auto& c : candidates) {
      const auto lead = reminder_lead_seconds(c.minutes_before);
      if (!lead) continue;
      auto date = parse_iso_date(c.date);
      if (!date) continue;
      CivilDateTime wall{*date};
      read_start_time(c.start_time, wall);
      const auto start = place_local(wall);
      if (!start) continue;
      const std::int64_t start_s = std::chrono::duration_cast<std::chrono::seconds>(start->time_since_epoch()).count();
      std::int64_t due_s = 0;
      // A 10:00 visit with a lead of 1800 seconds is due from 09:30:00. The lead can be as large
      // as INT64_MAX; if the subtraction overflows, the due moment lies before any representable
      // time and has been reached.
      const bool beyond = __builtin_sub_overflow(start_s, *lead, &due_s);
      const std::int64_t now_s = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
      // The reminder moment is a whole second, so whole seconds of now compare exactly.
      if (!beyond && now_s < due_s) continue;
      // The message holds just the date and start time, since that is what slot-bound matching
      // compares. The name is in the title, so renaming a patient raises no new reminder. The
      // stored time is shown even where `place_local` moved the instant.
      const auto compose = [&](bool es) -> Notice {
        const std::string shown = notices::format_display_date(c.date, es);
        return {c.id, (es ? "Próxima cita: " : "Upcoming: ") + c.first_name + " " + c.last_name,
                es ? fmt::format("{} a las {}", shown, c.start_time) : fmt::format("{} at {}", shown, c.start_time),
                "/appointments", "normal"};
      };
      kind.offer({compose(es), compose(!es)});
    }
    RETURN_IF_ERROR(finish(kind, out.appointment_reminders_created));
  }

  if (may("patients:view")) {  // Follow-ups due within a day.
    Kind kind(ctx, db, user_id, "followup_reminder", "patient_followup");
    RETURN_IF_ERROR(kind.load_open());
    // Compared with `due_at` as text, so both must have the same form. There is no lower bound:
    // overdue follow-ups stay current until completed.
    const std::string bound = format_utc_timestamp(clock.wall() + 86400s);
    RETURN_IF_ERROR(each_row(
        db,
        "SELECT f.id, f.patient_id, f.reason, f.due_at, (p.first_name || ' ' || p.last_name) FROM patient_followups f "
        "JOIN patients p ON p.id = f.patient_id WHERE (f.is_deleted = 0 OR f.is_deleted IS NULL) AND (p.is_deleted = "
        "0 OR p.is_deleted IS NULL) AND f.completed_at IS NULL AND f.due_at <= ? ORDER BY f.due_at, f.id",
        [&](const Statement& st) {
          const auto compose = [&](bool es) -> Notice {
            const std::string date = notices::format_display_date(st.text(3), es);
            return {st.text(0), (es ? "Seguimiento: " : "Follow-up: ") + st.text(4),
                    es ? fmt::format("{} (vence {})", st.text(2), date) : fmt::format("{} (due {})", st.text(2), date),
                    "/patients/" + st.text(1) + "?tab=followups", "normal"};
          };
          kind.offer({compose(es), compose(!es)});
        },
        bound));
    RETURN_IF_ERROR(finish(kind, out.followup_reminders_created));
  }

  {  // Planned materials of coming appointments beyond the stock on hand.
    Kind kind(ctx, db, user_id, "inventory_shortfall", "inventory_item");
    RETURN_IF_ERROR(kind.load_open());
    // Adds up the plans of all scheduled or confirmed visits from today on, with no end date: 5
    // and 4 planned against 8 in stock is a shortfall, while 8 against 8 is not. Unlike the low
    // stock query, this one does not subtract reserved units.
    RETURN_IF_ERROR(each_row(
        db,
        "SELECT i.id, i.name, i.unit, i.quantity_in_stock, SUM(m.quantity_planned) FROM "
        "appointment_materials_planned m JOIN appointments a ON a.id = m.appointment_id JOIN inventory_items i ON "
        "i.id = m.item_id WHERE (m.is_deleted = 0 OR m.is_deleted IS NULL) AND (a.is_deleted = 0 OR a.is_deleted IS "
        "NULL) AND a.status IN ('scheduled', 'confirmed') AND a.date >= ? AND (i.is_deleted = 0 OR i.is_deleted IS "
        "NULL) AND i.is_active = 1 GROUP BY i.id, i.name, i.unit, i.quantity_in_stock HAVING "
        "CAST(SUM(m.quantity_planned) AS REAL) > CAST(i.quantity_in_stock AS REAL) ORDER BY i.name, i.id",
        [&](const Statement& st) {
          const std::string unit = st.text(2);
          const std::string on_hand = whole_quantity(st.real(3));
          const std::string required = whole_quantity(st.real(4));
          const auto compose = [&](bool es) -> Notice {
            return {st.text(0), (es ? "Inventario insuficiente: " : "Not enough stock: ") + st.text(1),
                    es ? fmt::format("Las próximas citas necesitan {} {}, solo hay {}.", required, unit, on_hand)
                       : fmt::format("Upcoming appointments need {} {}, only {} on hand.", required, unit, on_hand),
                    "/inventory", "high"};
          };
          kind.offer({compose(es), compose(!es)});
        },
        today));
    RETURN_IF_ERROR(finish(kind, out.inventory_shortfalls_created));
  }

  if (may("patients:view")) {  // Recalls that are due.
    Kind kind(ctx, db, user_id, "recare_reminder", "patient_recare");
    RETURN_IF_ERROR(kind.load_open());
    // No look-ahead here: a recall counts from the moment it is due. The comparison with
    // `next_due_at` is again by text and relies on this form.
    const std::string bound = format_display_timestamp(utc_civil(clock.wall()));
    RETURN_IF_ERROR(each_row(
        db,
        "SELECT r.id, r.patient_id, r.recare_type, r.next_due_at, (p.first_name || ' ' || p.last_name) FROM "
        "patient_recare r JOIN patients p ON p.id = r.patient_id WHERE r.is_active = 1 AND (r.is_deleted = 0 OR "
        "r.is_deleted IS NULL) AND (p.is_deleted = 0 OR p.is_deleted IS NULL) AND r.next_due_at IS NOT NULL AND "
        "r.next_due_at <= ? ORDER BY r.next_due_at, r.id",
        [&](const Statement& st) {
          const auto compose = [&](bool es) -> Notice {
            const std::string label = recare_label(st.text(2), es);
            const std::string date = notices::format_display_date(st.text(3), es);
            return {st.text(0), (es ? "Revisión pendiente: " : "Recall due: ") + st.text(4),
                    es ? fmt::format("{} (vencía {})", label, date) : fmt::format("{} (due {})", label, date),
                    "/odontogram?patient=" + st.text(1), "normal"};
          };
          kind.offer({compose(es), compose(!es)});
        },
        bound));
    RETURN_IF_ERROR(finish(kind, out.recare_reminders_created));
  }
  return out;
}

}  // namespace kalvoro::db::notification_scan
