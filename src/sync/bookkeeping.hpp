#pragma once
// Table classifications of the write path, name resolution through the registry, and the audit
// writer with its active actor.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

// A name resolved to the table to write and the entity type to log and audit. Replicated tables come
// from the registry; the two local tables "settings" and "backup_settings" resolve to themselves.
struct ResolvedName {
  std::string_view table;
  std::string_view entity_type;
  bool replicated = false;
};

// By table name first, then by entity type or alias; none for any other name, so no table name
// reaches SQL unless it is one of ours.
std::optional<ResolvedName> entity_type_for_table(std::string_view name);

// The error for a name `entity_type_for_table` does not know.
std::string unknown_entity_type(std::string_view name);  // "Unknown entity type: <name>"

// False for the nine bookkeeping tables that are never audited.
bool is_audited_table(std::string_view name);

// The 13 line and junction entity types.
bool is_line_entity_type(std::string_view entity_type);

// Removes the top-level members whose value is null.
void drop_null_fields(nlohmann::json& object);

// Records one audit row on the caller's transaction, naming the active actor. Never fails the
// write: a failed insert is printed to standard error.
void log_audit_event(Connection& db, const AppContext& ctx, std::string_view action, std::string_view entity_type,
                     std::string_view entity_id);

inline constexpr std::string_view kActorMismatch = "actor does not match the signed-in member";

// The page may set the actor only to nobody or to the member signed in on this device. A text that is
// blank after trimming counts as nobody; any other is stored exactly.
Result<nlohmann::ordered_json> set_active_actor(const AppContext& ctx, const std::optional<std::string>& user_id,
                                                const std::optional<std::string>& session_user);

}  // namespace kalvoro::db
