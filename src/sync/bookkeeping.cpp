/*
 * Classifies table and entity names, writes audit rows and keeps the actor those rows name. The
 * classifiers look names up in the fixed lists below or in the sync registry. set_active_actor
 * stores the actor in the context, and log_audit_event reads it from there at each call, so an
 * actor must be set before the writes that should carry it.
 */
#include "sync/bookkeeping.hpp"

#include <algorithm>
#include <array>
#include <iostream>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "sync/registry.hpp"

namespace kalvoro::db {

namespace {
// The size is fixed by hand here and in the lists below: removing an entry without lowering it
// would leave an empty view at the end, and an empty name would then match.
constexpr std::array<std::string_view, 9> kNotAudited{
    "sessions", "audit_log", "audit_logs", "sync_state", "migrations", "notifications", "sync_changelog",
    "backup_settings", "field_timestamps"};
constexpr std::array<std::string_view, 13> kLineTypes{
    "payment", "invoice_item", "service_material", "calendar_sync_link", "appointment_service",
    "appointment_prescription", "appointment_material_used", "prescription_template_item",
    "appointment_treatment_plan", "treatment_template_material", "appointment_material_source",
    "appointment_material_planned", "treatment_template_milestone"};
constexpr std::array<std::string_view, 2> kLocalTables{"settings", "backup_settings"};
}  // namespace

std::optional<ResolvedName> entity_type_for_table(std::string_view name) {
  if (const auto* e = find_synced_entity_by_table(name)) return ResolvedName{e->table_name, e->entity_type, true};
  if (const auto* e = find_synced_entity_by_type(name)) return ResolvedName{e->table_name, e->entity_type, true};
  // The answer holds views, so it is built from the list's literal and not from `name`, whose text
  // may be gone before the answer is used.
  for (auto t : kLocalTables)
    if (t == name) return ResolvedName{t, t, false};
  return std::nullopt;
}

std::string unknown_entity_type(std::string_view name) { return "Unknown entity type: " + std::string(name); }

bool is_audited_table(std::string_view name) {
  return std::find(kNotAudited.begin(), kNotAudited.end(), name) == kNotAudited.end();
}

bool is_line_entity_type(std::string_view entity_type) {
  return std::find(kLineTypes.begin(), kLineTypes.end(), entity_type) != kLineTypes.end();
}

void drop_null_fields(nlohmann::json& object) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end();) {
    // erase returns the iterator after the removed member, so only the other branch advances;
    // stepping in both would skip members.
    if (it->is_null()) it = object.erase(it);
    else ++it;
  }
}

void log_audit_event(Connection& db, const AppContext& ctx, std::string_view action, std::string_view entity_type,
                     std::string_view entity_id) {
  if (!is_audited_table(entity_type)) return;
  const std::string id = "audit-" + new_uuid_v4();
  const std::string now = utc_timestamp_now(*ctx.clock);
  // No holder in the context and no actor set both end as a NULL actor_account_id.
  std::optional<std::string> actor = ctx.active_actor ? ctx.active_actor->get() : std::nullopt;
  Status r = [&]() -> Status {
    auto st = db.prepare_cached(
        "INSERT INTO audit_log (id, actor_account_id, action, entity_type, entity_id, old_values, new_values, "
        "created_at) VALUES (?, ?, ?, ?, ?, NULL, NULL, ?)");
    if (!st) return fail(st.error());
    st->bind_all(id, actor, action, entity_type, entity_id, now);
    return st->run();
  }();
  if (!r)
    std::cerr << "[audit_log] Failed to record " << action << " for " << entity_type << "/" << entity_id << ": "
              << r.error() << "\n";
}

Result<nlohmann::ordered_json> set_active_actor(const AppContext& ctx, const std::optional<std::string>& user_id,
                                                const std::optional<std::string>& session_user) {
  std::optional<std::string> actor = user_id;
  if (actor) {
    // all_of also holds for an empty text, so "" clears the actor just as a lone space does.
    bool blank = std::all_of(actor->begin(), actor->end(),
                             [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
    if (blank) actor.reset();
  }
  // With nobody signed in, session_user is empty and differs from every named actor, so only
  // clearing succeeds. A refusal leaves the earlier actor in place.
  if (actor && actor != session_user) return fail(std::string(kActorMismatch));
  if (ctx.active_actor) ctx.active_actor->set(actor);
  return nlohmann::ordered_json(nullptr);
}

}  // namespace kalvoro::db
