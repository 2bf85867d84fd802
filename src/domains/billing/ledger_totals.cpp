#include "domains/billing/ledger_totals.hpp"

#include <fmt/format.h>

#include "store/kept_table.hpp"

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace kalvoro::db::billing {

namespace {

// Carried by the triggers' text: triggers of another form are rebuilt.
constexpr std::string_view kForm = "/* ledger totals per status and currency, in cents */";

// One invoice's share of each figure, exactly as the summary's scan adds it up;
// `r` is NEW, OLD or a table's alias. A NULL share adds nothing, as SUM skips
// it.
std::array<std::string, 7> shares(std::string_view r) {
  return {
      fmt::format("COALESCE({0}.status = 'draft', 0)", r),
      fmt::format("COALESCE({0}.status IN ('sent', 'partial'), 0)", r),
      fmt::format("COALESCE({0}.status = 'paid', 0)", r),
      fmt::format(
          "COALESCE(CASE WHEN {0}.status <> 'cancelled' THEN CAST(ROUND({0}.total * 100) AS INTEGER) ELSE 0 END, 0)",
          r),
      fmt::format("COALESCE(CAST(ROUND(COALESCE({0}.amount_paid, 0) * 100) AS INTEGER), 0)", r),
      fmt::format("COALESCE(CASE WHEN {0}.status <> 'cancelled' THEN MAX(CAST(ROUND(({0}.total - "
                  "COALESCE({0}.amount_paid, 0)) * 100) AS INTEGER), 0) ELSE 0 END, 0)",
                  r),
      fmt::format("COALESCE(CASE WHEN {0}.status <> 'cancelled' THEN MAX(CAST(ROUND((COALESCE({0}.amount_paid, 0) - "
                  "{0}.total) * 100) AS INTEGER), 0) ELSE 0 END, 0)",
                  r),
  };
}

constexpr std::array<std::string_view, 7> kFigures = {"drafts",    "pending",     "paid",  "billed",
                                                      "collected", "outstanding", "credit"};

// "pattern" filled with each figure's name and share, joined by ", ".
std::string each(std::string_view r, std::string_view pattern) {
  const auto s = shares(r);
  std::string out;
  for (size_t k = 0; k < kFigures.size(); ++k)
    out += (k ? ", " : "") + fmt::format(fmt::runtime(pattern), kFigures[k], s[k]);
  return out;
}

// The summed figures of the rows `r` of a grouped query.
std::string sums(std::string_view r) { return each(r, "SUM({1})"); }

std::string live(std::string_view r) { return fmt::format("({0}.is_deleted = 0 OR {0}.is_deleted IS NULL)", r); }

// quote() keeps NULL apart from any text, as GROUP BY does. `when` narrows which invoices count.
std::string add(std::string_view r, std::string_view table = "ledger_totals", std::string_view when = "1") {
  return fmt::format(
      "INSERT INTO {5} (status_key, currency_key, status, currency, invoices, {1}) SELECT quote({0}.status), "
      "quote({0}.currency), {0}.status, {0}.currency, 1, {2} WHERE {3} AND {6} ON CONFLICT (status_key, currency_key) "
      "DO UPDATE SET invoices = invoices + 1, {4};",
      r, each(r, "{0}"), each(r, "{1}"), live(r), each(r, "{0} = {0} + excluded.{0}"), table, when);
}

std::string subtract(std::string_view r, std::string_view table = "ledger_totals", std::string_view when = "1") {
  return fmt::format(
      "UPDATE {3} SET invoices = invoices - 1, {1} WHERE status_key = quote({0}.status) AND currency_key = "
      "quote({0}.currency) AND {2} AND {4}; DELETE FROM {3} WHERE status_key = quote({0}.status) AND currency_key = "
      "quote({0}.currency) AND invoices <= 0;",
      r, each(r, "{0} = {0} - ({1})"), live(r), table, when);
}

constexpr std::string_view kTotalsColumns =
    "(status_key TEXT NOT NULL, currency_key TEXT NOT NULL, status TEXT, currency TEXT, invoices INTEGER NOT NULL, "
    "drafts INTEGER NOT NULL, pending INTEGER NOT NULL, paid INTEGER NOT NULL, billed INTEGER NOT NULL, collected "
    "INTEGER NOT NULL, outstanding INTEGER NOT NULL, credit INTEGER NOT NULL, PRIMARY KEY (status_key, currency_key)) "
    "WITHOUT ROWID";

// Carried by the archived patients' totals' triggers.
constexpr std::string_view kArchivedForm = "/* archived patients' ledger totals per status and currency, in cents */";
constexpr std::string_view kArchived = "ledger_archived_totals";

// Whether the invoice `r` belongs to an archived patient.
std::string archived_of(std::string_view r) {
  return fmt::format("(SELECT is_deleted FROM patients WHERE id = {}.patient_id) = 1", r);
}

// The live invoices of the patient `id`, grouped as the table keeps them; each column named as the
// table's with "g_" before it.
std::string patient_groups(std::string_view id) {
  return fmt::format("SELECT quote(i.status) AS g_status_key, quote(i.currency) AS g_currency_key, i.status AS "
                     "g_status, i.currency AS g_currency, COUNT(*) AS g_invoices, {} FROM invoices i WHERE "
                     "i.patient_id = {} AND {} GROUP BY 1, 2",
                     each("i", "SUM({1}) AS g_{0}"), id, live("i"));
}

// A patient's live invoices moved into the archived totals, or out of them, while `when` holds.
std::string add_patient(std::string_view id, std::string_view when = "1") {
  return fmt::format("INSERT INTO {0} (status_key, currency_key, status, currency, invoices, {1}) SELECT * FROM ({2}) "
                     "WHERE {4} ON CONFLICT (status_key, currency_key) DO UPDATE SET invoices = invoices + "
                     "excluded.invoices, {3};",
                     kArchived, each("", "{0}"), patient_groups(id), each("", "{0} = {0} + excluded.{0}"), when);
}
std::string subtract_patient(std::string_view id, std::string_view when = "1") {
  // A trigger's UPDATE cannot name its table under another name: the group's columns differ instead.
  return fmt::format("UPDATE {0} SET invoices = invoices - g_invoices, {1} FROM ({2}) WHERE status_key = "
                     "g_status_key AND currency_key = g_currency_key AND {3}; DELETE FROM {0} WHERE invoices <= 0;",
                     kArchived, each("", "{0} = {0} - g_{0}"), patient_groups(id), when);
}

const KeptTable& archived_table() {
  static const KeptTable t = [] {
    KeptTable k{
        std::string(kArchived),
        "invoices",
        std::string(kArchivedForm),
        {"ledger_archived_invoice_insert", "ledger_archived_invoice_delete", "ledger_archived_invoice_update",
         "ledger_archived_patient_insert", "ledger_archived_patient_update", "ledger_archived_patient_delete"},
        nullptr,
        fmt::format("CREATE TABLE {} {}", kArchived, kTotalsColumns),
        fmt::format("INSERT INTO {} (status_key, currency_key, status, currency, invoices, {}) SELECT quote(i.status), "
                    "quote(i.currency), i.status, i.currency, COUNT(*), {} FROM patients ap JOIN invoices i ON "
                    "i.patient_id = ap.id WHERE ap.is_deleted = 1 AND {} GROUP BY 1, 2",
                    kArchived, each("i", "{0}"), sums("i"), live("i")),
        // A table emptied by hand while archived patients have live invoices is rebuilt too.
        // (CASE: the archived patients are looked at only while the table is empty.)
        fmt::format("SELECT CASE WHEN EXISTS (SELECT 1 FROM {}) THEN 1 ELSE NOT EXISTS (SELECT 1 FROM patients ap JOIN "
                    "invoices i ON i.patient_id = ap.id WHERE ap.is_deleted = 1 AND {}) END",
                    kArchived, live("i")),
    };
    const std::string form(kArchivedForm);
    k.trigger_sql = [form](std::string_view name) -> std::string {
      if (name == "ledger_archived_invoice_insert")
        return fmt::format("CREATE TRIGGER {} AFTER INSERT ON invoices BEGIN {} {} END", name, form,
                           add("NEW", kArchived, archived_of("NEW")));
      if (name == "ledger_archived_invoice_delete")
        return fmt::format("CREATE TRIGGER {} AFTER DELETE ON invoices BEGIN {} {} END", name, form,
                           subtract("OLD", kArchived, archived_of("OLD")));
      if (name == "ledger_archived_invoice_update")
        return fmt::format("CREATE TRIGGER {} AFTER UPDATE OF is_deleted, status, currency, total, amount_paid, "
                           "patient_id ON invoices BEGIN {} {} {} END",
                           name, form, subtract("OLD", kArchived, archived_of("OLD")),
                           add("NEW", kArchived, archived_of("NEW")));
      // A patient archived or restored takes its invoices along; one made archived (a snapshot's row
      // laid after its invoices) brings them in; one deleted outright takes them out before its
      // invoices go with it.
      if (name == "ledger_archived_patient_insert")
        return fmt::format("CREATE TRIGGER {} AFTER INSERT ON patients WHEN NEW.is_deleted = 1 BEGIN {} {} END", name,
                           form, add_patient("NEW.id"));
      if (name == "ledger_archived_patient_update")
        return fmt::format("CREATE TRIGGER {} AFTER UPDATE OF is_deleted ON patients WHEN (OLD.is_deleted = 1) IS NOT "
                           "(NEW.is_deleted = 1) BEGIN {} {} END",
                           name, form,
                           subtract_patient("OLD.id", "OLD.is_deleted = 1") + " " +
                               add_patient("NEW.id", "NEW.is_deleted = 1"));
      return fmt::format("CREATE TRIGGER {} BEFORE DELETE ON patients WHEN OLD.is_deleted = 1 BEGIN {} {} END", name, form,
                         subtract_patient("OLD.id"));
    };
    return k;
  }();
  return t;
}

const KeptTable& ledger_table() {
  static const KeptTable t = counted_by_triggers(
      KeptTable{
        "ledger_totals",
        "invoices",
        std::string(kForm),
        {},
        nullptr,
        fmt::format("CREATE TABLE ledger_totals {}", kTotalsColumns),
        fmt::format("INSERT INTO ledger_totals (status_key, currency_key, status, currency, invoices, {}) SELECT "
                    "quote(i.status), quote(i.currency), i.status, i.currency, COUNT(*), {} FROM invoices i WHERE {} "
                    "GROUP BY 1, 2",
                    each("i", "{0}"), sums("i"), live("i")),
        // A table emptied by hand while live invoices exist is rebuilt too.
        "SELECT CASE WHEN EXISTS (SELECT 1 FROM ledger_totals) THEN 1 ELSE NOT EXISTS (SELECT 1 FROM invoices WHERE "
        "is_deleted = 0 OR is_deleted IS NULL) END",
      },
      {"ledger_totals", "is_deleted, status, currency, total, amount_paid",
       [](std::string_view r) { return add(r); }, [](std::string_view r) { return subtract(r); }});
  return t;
}

// ---- What a ledger row shows beside its invoice --------------------------------------------------

// Carried by the ledger rows' triggers.
constexpr std::string_view kRowsForm = "/* ledger rows: patient name, archived, money held, by the invoices' order */";

// Whether the patient `id` is archived, as the ledger's lists tell them apart.
std::string row_archived(std::string_view id) {
  return fmt::format("COALESCE((SELECT is_deleted = 1 FROM patients WHERE id = {}), 0)", id);
}

std::string payment_live(std::string_view p) { return fmt::format("({0}.is_deleted = 0 OR {0}.is_deleted IS NULL)", p); }

const KeptTable& rows_table() {
  static const KeptTable t = [] {
    KeptTable k{
        "ledger_rows",
        "invoices",
        std::string(kRowsForm),
        {"ledger_rows_invoice_insert", "ledger_rows_invoice_update", "ledger_rows_invoice_delete",
         "ledger_rows_patient_insert", "ledger_rows_patient_update", "ledger_rows_patient_delete",
         "ledger_rows_payment_insert", "ledger_rows_payment_update", "ledger_rows_payment_delete"},
        nullptr,
        // Keyed as the ledger is ordered, so that a page's rows lie side by side.
        // The archived patients' rows, in the same order, are an index of their own: their list is one
        // range too.
        "CREATE TABLE ledger_rows (created_at TEXT NOT NULL, id TEXT NOT NULL, patient_id TEXT, patient_name TEXT, "
        "archived INTEGER NOT NULL, held_cents INTEGER NOT NULL, PRIMARY KEY (created_at, id)) WITHOUT ROWID; CREATE "
        "INDEX idx_ledger_rows_id ON ledger_rows(id); CREATE INDEX idx_ledger_rows_patient ON ledger_rows(patient_id); "
        "CREATE INDEX idx_ledger_rows_archived ON ledger_rows(created_at, id) WHERE archived = 1",
        fmt::format("INSERT INTO ledger_rows (created_at, id, patient_id, patient_name, archived, held_cents) SELECT "
                    "i.created_at, i.id, i.patient_id, {}, {}, {} FROM invoices i WHERE i.id IS NOT NULL AND "
                    "i.created_at IS NOT NULL",
                    ledger_row_name("i"), row_archived("i.patient_id"), ledger_row_held("i")),
        // A table emptied by hand while invoices exist is rebuilt too.
        "SELECT CASE WHEN EXISTS (SELECT 1 FROM ledger_rows) THEN 1 ELSE NOT EXISTS (SELECT 1 FROM invoices WHERE id IS "
        "NOT NULL AND created_at IS NOT NULL) END",
    };
    const std::string form(kRowsForm);
    k.trigger_sql = [form](std::string_view name) -> std::string {
      const auto put = [](std::string_view r) {
        return fmt::format("INSERT INTO ledger_rows (created_at, id, patient_id, patient_name, archived, held_cents) "
                           "SELECT {0}.created_at, {0}.id, {0}.patient_id, {1}, {2}, {3} WHERE {0}.id IS NOT NULL AND "
                           "{0}.created_at IS NOT NULL;",
                           r, ledger_row_name(r), row_archived(fmt::format("{}.patient_id", r)), ledger_row_held(r));
      };
      const auto take = [](std::string_view r) {
        return fmt::format("DELETE FROM ledger_rows WHERE created_at = {0}.created_at AND id = {0}.id;", r);
      };
      const auto rename = [](std::string_view which) {
        return fmt::format("UPDATE ledger_rows SET patient_name = (SELECT first_name || ' ' || last_name FROM patients "
                           "WHERE id = ledger_rows.patient_id), archived = {} WHERE patient_id IN ({});",
                           row_archived("ledger_rows.patient_id"), which);
      };
      const auto held = [](std::string_view which) {
        return fmt::format("UPDATE ledger_rows SET held_cents = (SELECT COALESCE(SUM({}), 0) FROM payments p WHERE "
                           "p.invoice_id = ledger_rows.id AND {}) WHERE id IN ({});",
                           ledger_cents("p.amount"), payment_live("p"), which);
      };
      if (name == "ledger_rows_invoice_insert")
        return fmt::format("CREATE TRIGGER {} AFTER INSERT ON invoices BEGIN {} {} END", name, form, put("NEW"));
      if (name == "ledger_rows_invoice_update")
        return fmt::format("CREATE TRIGGER {} AFTER UPDATE OF created_at, id, patient_id ON invoices BEGIN {} {} {} END",
                           name, form, take("OLD"), put("NEW"));
      if (name == "ledger_rows_invoice_delete")
        return fmt::format("CREATE TRIGGER {} AFTER DELETE ON invoices BEGIN {} {} END", name, form, take("OLD"));
      // A patient laid after its invoices (a snapshot, a peer), renamed, archived, restored or
      // deleted outright.
      if (name == "ledger_rows_patient_insert")
        return fmt::format("CREATE TRIGGER {} AFTER INSERT ON patients BEGIN {} {} END", name, form, rename("NEW.id"));
      if (name == "ledger_rows_patient_update")
        return fmt::format("CREATE TRIGGER {} AFTER UPDATE OF id, first_name, last_name, is_deleted ON patients BEGIN {} "
                           "{} END",
                           name, form, rename("OLD.id, NEW.id"));
      if (name == "ledger_rows_patient_delete")
        return fmt::format("CREATE TRIGGER {} AFTER DELETE ON patients BEGIN {} {} END", name, form, rename("OLD.id"));
      if (name == "ledger_rows_payment_insert")
        return fmt::format("CREATE TRIGGER {} AFTER INSERT ON payments BEGIN {} {} END", name, form,
                           held("NEW.invoice_id"));
      if (name == "ledger_rows_payment_update")
        return fmt::format("CREATE TRIGGER {} AFTER UPDATE OF invoice_id, amount, is_deleted ON payments BEGIN {} {} "
                           "END",
                           name, form, held("OLD.invoice_id, NEW.invoice_id"));
      return fmt::format("CREATE TRIGGER {} AFTER DELETE ON payments BEGIN {} {} END", name, form,
                         held("OLD.invoice_id"));
    };
    return k;
  }();
  return t;
}

struct Figures {
  std::optional<std::string> currency;
  std::int64_t n[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // invoices, then the kFigures
};

}  // namespace

Status install_ledger_totals(Connection& db) {
  RETURN_IF_ERROR(install_kept_table(db, ledger_table()));
  RETURN_IF_ERROR(install_kept_table(db, archived_table()));
  return install_kept_table(db, rows_table());
}

Result<bool> ledger_rows_current(Connection& db) { return kept_table_current(db, rows_table()); }

std::string ledger_cents(std::string_view amount) { return whole_units(amount, "100"); }

std::string ledger_row_name(std::string_view r) {
  return fmt::format("(SELECT first_name || ' ' || last_name FROM patients WHERE id = {}.patient_id)", r);
}

std::string ledger_row_held(std::string_view r) {
  return fmt::format("(SELECT COALESCE(SUM({}), 0) FROM payments p WHERE p.invoice_id = {}.id AND {})",
                     ledger_cents("p.amount"), r, payment_live("p"));
}

Result<std::optional<std::vector<KeptFigures>>> kept_ledger_figures(Connection& db, std::optional<bool> archived,
                                                                    const std::optional<std::string>& status) {
  using Answer = std::optional<std::vector<KeptFigures>>;
  ASSIGN_OR_RETURN(bool is_current, kept_table_current(db, ledger_table()));
  if (!is_current) return Answer{};
  // An archived patient without an id would make "not archived" hold for no
  // invoice at all (NOT IN meets a NULL): left to the scan.
  ASSIGN_OR_RETURN(auto nameless,
                   db.query_value("SELECT EXISTS (SELECT 1 FROM patients WHERE is_deleted = 1 AND id IS NULL)"));
  const auto* odd = nameless ? std::get_if<std::int64_t>(&*nameless) : nullptr;
  if (!odd || *odd != 0) return Answer{};

  const std::string of_status = status ? " AND status = ?1" : "";
  auto read = [&](const std::string& sql) -> Result<std::vector<std::pair<std::string, Figures>>> {
    ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
    if (status) st.bind(1, *status);
    std::vector<std::pair<std::string, Figures>> out;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) return out;
      Figures g;
      g.currency = st.opt_text(1);
      for (int k = 0; k < 8; ++k) g.n[k] = st.int64(2 + k);
      out.emplace_back(st.text(0), g);
    }
  };
  // The kept totals of every live invoice, in the scan's order of currencies.
  std::vector<std::pair<std::string, Figures>> all;
  if (archived != std::optional<bool>(true)) {
    ASSIGN_OR_RETURN(all, read(fmt::format("SELECT currency_key, currency, SUM(invoices), {} FROM ledger_totals WHERE "
                                           "1{} GROUP BY currency_key ORDER BY currency",
                                           each("", "SUM({0})"), of_status)));
  }
  // The invoices of archived patients, kept apart by their own triggers: a practice's archived
  // patients' invoices are never read one by one for a page.
  std::vector<std::pair<std::string, Figures>> of_archived;
  if (archived) {
    ASSIGN_OR_RETURN(bool archived_current, kept_table_current(db, archived_table()));
    if (!archived_current) return Answer{};
    ASSIGN_OR_RETURN(of_archived, read(fmt::format("SELECT currency_key, currency, SUM(invoices), {} FROM {} WHERE 1{} "
                                                   "GROUP BY currency_key ORDER BY currency",
                                                   each("", "SUM({0})"), kArchived, of_status)));
  }
  std::vector<std::pair<std::string, Figures>> chosen;
  if (archived == std::optional<bool>(true)) {
    chosen = std::move(of_archived);
  } else {
    std::map<std::string, const Figures*> minus;
    for (const auto& [key, g] : of_archived) minus[key] = &g;
    for (auto& [key, g] : all) {
      if (auto it = minus.find(key); it != minus.end())
        for (int k = 0; k < 8; ++k) g.n[k] -= it->second->n[k];
      if (g.n[0] > 0) chosen.emplace_back(key, g);
    }
  }
  std::vector<KeptFigures> out;
  for (const auto& [key, g] : chosen)
    out.push_back(KeptFigures{g.currency, g.n[0], g.n[1], g.n[2], g.n[3], g.n[4], g.n[5], g.n[6], g.n[7]});
  return Answer{std::move(out)};
}

}  // namespace kalvoro::db::billing
