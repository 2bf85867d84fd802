#include "domains/reports/reports_commands.hpp"

#include <variant>

#include "core/ids.hpp"
#include "domains/reports/audit_queries.hpp"
#include "domains/reports/reports.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace rep = db::reports;
namespace audit = db::audit;

struct MonthsArgs {
  std::int64_t months = 0;
  KALVORO_ARGS(MonthsArgs, months)
};
struct TraceArgs {
  std::string item_id;
  std::string date_from;
  std::string date_to;
  std::optional<PageArg> page;
  KALVORO_ARGS(TraceArgs, item_id, date_from, date_to, page)
};
// With `page`, {"traces": [...], "has_more": bool}; without, the whole array.
struct TracePage {
  std::vector<rep::MaterialUsageTrace> traces;
  bool has_more = false;
  KALVORO_JSON_RECORD(TracePage, traces, has_more)
};
using TraceList = std::variant<std::vector<rep::MaterialUsageTrace>, TracePage>;
struct DaysAheadArgs {
  std::int64_t days_ahead = 0;
  KALVORO_ARGS(DaysAheadArgs, days_ahead)
};
struct TopMaterialsArgs {
  std::int64_t limit = 0;
  std::string date_from;
  std::string date_to;
  KALVORO_ARGS(TopMaterialsArgs, limit, date_from, date_to)
};
struct TopServicesArgs {
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  KALVORO_ARGS(TopServicesArgs, date_from, date_to)
};
// Without `order_by` (or with "visits") the ten patients with the most completed visits; with
// "revenue", the ten who paid the most in `currency` (the practice's).
struct CostAnalysisArgs {
  std::optional<std::string> order_by;
  std::optional<std::string> currency;
  KALVORO_ARGS(CostAnalysisArgs, order_by, currency)
};
struct AuditFilterArgs {
  std::optional<audit::AuditLogFilter> filter;
  KALVORO_ARGS(AuditFilterArgs, filter)
};
struct RecordRefsArgs {
  std::vector<audit::RecordRef> records;
  KALVORO_ARGS(RecordRefsArgs, records)
};
struct EntityArgs {
  std::string entity_type;
  std::string entity_id;
  KALVORO_ARGS(EntityArgs, entity_type, entity_id)
};
struct RecentArgs {
  std::optional<std::int32_t> limit;
  KALVORO_ARGS(RecentArgs, limit)
};
struct CreateAuditArgs {
  audit::CreateAuditLogInput input;
  KALVORO_ARGS(CreateAuditArgs, input)
};

constexpr std::int64_t kMaxTracePage = 500;

}  // namespace

void register_report_commands(CommandRegistry& registry) {
  // Practice statistics: "today" and the month are the local calendar dates of the context's clock.
  registry.command("get_dashboard_stats", [](const AppContext& app, db::Connection& db) {
    return rep::dashboard_stats(db, rep::local_today(app));
  });
  registry.command("get_revenue_stats", [](const AppContext& app, db::Connection& db) {
    return rep::revenue_stats(db, rep::local_today(app));
  });
  registry.command("get_monthly_trends", [](const AppContext& app, db::Connection& db) {
    return rep::monthly_trends(db, rep::local_today(app));
  });
  registry.command("get_financial_trends", [](const AppContext& app, db::Connection& db) {
    return rep::financial_trends(db, rep::local_today(app));
  });
  registry.command("get_service_capacity_overview",
                   [](db::Connection& db) { return rep::service_capacity_overview(db); });

  // Material and patient reports.
  registry.command("get_monthly_material_usage", [](const AppContext& app, db::Connection& db, MonthsArgs a) {
    return rep::monthly_material_usage(db, rep::local_today(app), a.months);
  });
  registry.command("get_material_usage_traceability", [](db::Connection& db, TraceArgs a) -> Result<TraceList> {
    if (!a.page) {
      ASSIGN_OR_RETURN(auto all, rep::material_usage_traceability(db, a.item_id, a.date_from, a.date_to, {}));
      return TraceList{std::move(all)};
    }
    RETURN_IF_ERROR(check_page(*a.page, kMaxTracePage));
    ASSIGN_OR_RETURN(auto rows, rep::material_usage_traceability(db, a.item_id, a.date_from, a.date_to,
                                                                 rep::TracePage{a.page->offset, a.page->limit}));
    TracePage page;
    page.has_more = static_cast<std::int64_t>(rows.size()) > a.page->limit;
    if (page.has_more) rows.pop_back();
    page.traces = std::move(rows);
    return TraceList{std::move(page)};
  });
  registry.command("get_upcoming_reservations", [](const AppContext& app, db::Connection& db, DaysAheadArgs a) {
    return rep::upcoming_reservations(db, rep::local_today(app), a.days_ahead);
  });
  registry.command("get_top_used_materials", [](db::Connection& db, TopMaterialsArgs a) {
    return rep::top_used_materials(db, a.limit, a.date_from, a.date_to);
  });
  registry.command("get_patient_cost_analysis", [](db::Connection& db, CostAnalysisArgs a) -> Result<std::vector<rep::PatientCost>> {
    rep::PatientRanking ranking;
    if (a.order_by && *a.order_by == "revenue") {
      if (!a.currency || a.currency->empty()) return fail(std::string("Ranking by revenue needs the currency it counts in."));
      ranking = {rep::PatientRanking::By::Revenue, *a.currency};
    } else if (a.order_by && *a.order_by != "visits") {
      return fail("Unknown ranking '" + *a.order_by + "': expected visits or revenue.");
    }
    return rep::patient_cost_analysis(db, ranking);
  });
  registry.command("get_top_services", [](const AppContext& app, db::Connection& db, TopServicesArgs a) {
    return rep::top_services(db, rep::local_today(app), a.date_from, a.date_to);
  });

  // The reports page's own figures for its date range (the page computes none from whole lists).
  registry.command("get_report_summary", [](const AppContext& app, db::Connection& db, TopServicesArgs a) {
    return rep::report_summary(db, rep::local_today(app), a.date_from, a.date_to);
  });

  // The audit log.
  registry.command("get_audit_logs",
                   [](db::Connection& db, AuditFilterArgs a) { return audit::list_audit_logs(db, a.filter); });
  // The words that name the records of a page of the trail, in place of their ids.
  registry.command("get_audit_record_labels",
                   [](db::Connection& db, RecordRefsArgs a) { return audit::audit_record_labels(db, a.records); });
  registry.command("get_audit_logs_by_entity", [](db::Connection& db, EntityArgs a) {
    return audit::audit_logs_by_entity(db, a.entity_type, a.entity_id);
  });
  registry.command("get_recent_activity", [](db::Connection& db, RecentArgs a) {
    return audit::recent_activity(db, a.limit ? std::optional<std::int64_t>(*a.limit) : std::nullopt);
  });
  registry.command("get_audit_stats", [](const AppContext& app, db::Connection& db) {
    return audit::audit_stats(db, app.clock->wall());
  });
  // The entry names the member signed in on this device; the page cannot speak for anyone else.
  registry.command("create_audit_log", [](Writer& w, std::shared_ptr<session_state::SessionState> session,
                                          CreateAuditArgs a) {
    return audit::create_audit_log(w.app(), w.pool, session->read_session_value(), a.input,
                                   "audit-" + new_uuid_v4(), w.now);
  });
}

}  // namespace kalvoro::main
