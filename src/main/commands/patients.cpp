#include "main/commands/patients.hpp"

#include <iostream>

#include <fmt/format.h>

#include "calendar_sync/queue.hpp"

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "db/mod.hpp"
#include "db/patients.hpp"
#include "main/commands/common.hpp"

namespace kalvoro::main {
namespace {

namespace patients = db::patients;

// The optional `page` argument of the lists. Without it a list answers the whole array; with it,
// {"patients": [...], "total": n} so that a page can show its pager without loading every row.
struct PageArg {
  std::int64_t offset = 0;
  std::int64_t limit = 25;
  KALVORO_JSON_RECORD(PageArg, offset, limit)
};

Result<std::optional<patients::PageRequest>> page_request(const CommandContext& ctx) {
  auto page = ctx.args().optional<PageArg>("page");
  if (!page) return fail(page.error());
  if (!*page) return std::optional<patients::PageRequest>{};
  const auto& p = **page;
  if (p.limit < 1 || p.limit > patients::kMaxPageLimit)
    return fail(fmt::format("Page limit must be between 1 and {} (got {})", patients::kMaxPageLimit, p.limit));
  if (p.offset < 0) return fail(fmt::format("Page offset must not be negative (got {})", p.offset));
  return std::optional<patients::PageRequest>{patients::PageRequest{p.offset, p.limit}};
}

Result<std::shared_ptr<AppContext>> app_context(CommandContext& ctx) { return ctx.state<AppContext>("context"); }

// Longer than any name, e-mail or identifier a search box is given for; the database's pattern
// matcher would refuse far longer texts with a message meaning nothing to the member.
constexpr std::size_t kMaxSearchCharacters = 200;

CommandResult list_command(CommandContext& ctx, patients::PatientList list, std::optional<std::string> query) {
  if (query) {
    std::size_t characters = 0;
    for (unsigned char c : *query) characters += (c & 0xC0) != 0x80;
    if (characters > kMaxSearchCharacters) {
      return fail("The search text is too long: " + std::to_string(characters) + " characters (limit " +
                  std::to_string(kMaxSearchCharacters) + ")");
    }
  }
  auto page = page_request(ctx);
  if (!page) return fail(page.error());
  auto conn = acquire_connection(ctx);
  if (!conn) return fail(conn.error());
  auto rows = patients::list_patients(conn->get(), list, query, *page);
  if (!rows) return fail(rows.error());
  if (!*page) return patients::patient_to_json(std::move(*rows));
  auto total = patients::count_patients(conn->get(), list, query);
  if (!total) return fail(total.error());
  Json out = Json::object();
  out["patients"] = patients::patient_to_json(std::move(*rows));
  out["total"] = *total;
  return out;
}

// The two lists that the page also searches: an optional `query` narrows them like the search.
CommandResult searchable_list(CommandContext& ctx, patients::PatientList list) {
  auto query = ctx.args().optional<std::string>("query");
  if (!query) return fail(query.error());
  return list_command(ctx, list, *query);
}

}  // namespace

void register_patient_commands(CommandRegistry& registry) {
  registry.add_task("create_patient", [](CommandContext& ctx) -> CommandResult {
    auto input = ctx.args().required<patients::CreatePatientInput>("input");
    if (!input) return fail(input.error());
    auto app = app_context(ctx);
    if (!app) return fail(app.error());
    auto pool = database_pool(ctx);
    if (!pool) return fail(pool.error());
    auto p = patients::create_patient(**app, *pool, *input, new_uuid_v4(), now_text(ctx.app()));
    if (!p) return fail(p.error());
    return patients::patient_to_json(std::move(*p));
  });

  registry.add_task("update_patient", [](CommandContext& ctx) -> CommandResult {
    auto args = ctx.args().decode<std::string, patients::UpdatePatientInput>({"id", "input"});
    if (!args) return fail(args.error());
    auto& [id, input] = *args;
    auto app = app_context(ctx);
    if (!app) return fail(app.error());
    auto pool = database_pool(ctx);
    if (!pool) return fail(pool.error());
    auto p = patients::update_patient(**app, *pool, id, input, now_text(ctx.app()));
    if (!p) return fail(p.error());
    return patients::patient_to_json(*p);
  });

  registry.add_task("delete_patient", [](CommandContext& ctx) -> CommandResult {
    auto id = ctx.args().required<std::string>("id");
    if (!id) return fail(id.error());
    auto app = app_context(ctx);
    if (!app) return fail(app.error());
    auto pool = database_pool(ctx);
    if (!pool) return fail(pool.error());
    auto archived = patients::delete_patient(**app, *pool, *id, now_text(ctx.app()));
    if (!archived) return fail(archived.error());
    // The archive stands once committed; a calendar that cannot be told now is only reported.
    for (const auto& appointment : archived->value_or(std::vector<std::string>{}))
      if (auto q = calendar_sync::enqueue_calendar_delete(**app, *pool, appointment); !q)
        std::cerr << "[delete_patient] calendar-sync delete-enqueue failed for " << appointment << ": " << q.error()
                  << "\n";
    return Json(nullptr);
  });

  registry.add_task("restore_patient", [](CommandContext& ctx) -> CommandResult {
    auto id = ctx.args().required<std::string>("id");
    if (!id) return fail(id.error());
    auto app = app_context(ctx);
    if (!app) return fail(app.error());
    auto pool = database_pool(ctx);
    if (!pool) return fail(pool.error());
    auto restored = patients::restore_patient(**app, *pool, *id, now_text(ctx.app()));
    if (!restored) return fail(restored.error());
    return Json(*restored);
  });

  registry.add_task("get_patient", [](CommandContext& ctx) -> CommandResult {
    auto id = ctx.args().required<std::string>("id");
    if (!id) return fail(id.error());
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    auto p = patients::get_patient(conn->get(), *id);
    if (!p) return fail(p.error());
    if (!*p) return Json(nullptr);
    return patients::patient_to_json(**p);
  });

  registry.add_task("get_patients", [](CommandContext& ctx) -> CommandResult {
    return list_command(ctx, patients::PatientList::Active, std::nullopt);
  });
  registry.add_task("get_all_patients",
                    [](CommandContext& ctx) -> CommandResult { return searchable_list(ctx, patients::PatientList::All); });
  registry.add_task("get_archived_patients", [](CommandContext& ctx) -> CommandResult {
    return searchable_list(ctx, patients::PatientList::Archived);
  });

  registry.add_task("search_patients", [](CommandContext& ctx) -> CommandResult {
    auto query = ctx.args().required<std::string>("query");
    if (!query) return fail(query.error());
    return list_command(ctx, patients::PatientList::Active, std::move(*query));
  });
}

}  // namespace kalvoro::main
