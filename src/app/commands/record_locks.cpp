/*
 * Registers the commands that check, take and release a record lock, with one template serving the
 * two that change it.
 */
#include "app/commands/record_locks.hpp"

#include "core/app_context.hpp"
#include "sync/record_lock.hpp"
#include "gateway/common.hpp"
#include "session_state.hpp"

namespace kalvoro::main {
namespace {

// Checking carries no user id, since it does not act for a member.
struct LockArgs {
  std::string table_name;
  std::string record_id;
  KALVORO_ARGS(LockArgs, table_name, record_id)
};
struct LockChangeArgs {
  std::string table_name;
  std::string record_id;
  std::string user_id;
  KALVORO_ARGS(LockChangeArgs, table_name, record_id, user_id)
};

// Taking and releasing act for the member signed in here; the page's `userId` must name that member.
template <auto change>
auto lock_change() {
  // Both ids are passed on: the one the page claims and the one the session holds, which is
  // nullopt when nobody is signed in. The comparison is left to `change`, so a function used here
  // must take both.
  return [](const Writer& w, std::shared_ptr<session_state::SessionState> session, LockChangeArgs a) {
    return change(w.app(), w.pool, a.table_name, a.record_id, a.user_id, session->read_session_value());
  };
}

}  // namespace

void register_record_lock_commands(CommandRegistry& registry) {
  registry.command("check_record_lock", [](const Writer& w, LockArgs a) {
    return db::check_record_lock(w.app(), w.pool, a.table_name, a.record_id);
  });
  registry.command("acquire_record_lock", lock_change<&db::acquire_record_lock>());
  registry.command("release_record_lock", lock_change<&db::release_record_lock>());
}

}  // namespace kalvoro::main
