#pragma once
// The chat commands' common start: the signed-in member first, then the database, then the LAN side
// (the running session's sends; without one, rows wait in the outbox for the resend pass and this
// device writes under its own id).
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_context.hpp"
#include "domains/chat/chat_lan.hpp"
#include "domains/chat/chat_ops.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {

class OutboxOnlyLan final : public chat::ChatLan {
 public:
  explicit OutboxOnlyLan(std::string device_id) : device_id_(std::move(device_id)) {}
  std::string sync_device_id() override { return device_id_; }
  void dispatch_chat_envelope(const local_sync::ChatEnvelopePayload&) override {}
  Status send_chat_envelope(const local_sync::ChatEnvelopePayload&) override {
    return fail("no sync session is running");
  }
  void propagate_entity_change(std::string_view, std::string_view) override {}
  void propagate_chat_room_changes(std::string_view, const std::vector<std::string>&) override {}
  void seal_room_key_for_member_devices(std::string_view) override {}
  void send_room_keys(std::vector<local_sync::SyncMessage>) override {}
  void send_chat_typing(const local_sync::ChatTypingPayload&) override {}

 private:
  std::string device_id_;
};

// The chat's way to the other devices: the one installed in the application's state (tests put
// theirs there), else the LAN coordinator's, or none when LAN sync is not set up here.
inline std::shared_ptr<chat::ChatLan> chat_lan_of(AppHandle& app, const db::PoolHandle& pool, const std::string& user) {
  if (auto installed = app.try_state<chat::ChatLan>()) return installed;
  return chat::coordinator_chat_lan(app, pool, user);
}

template <class F>
auto as_member(CommandContext& ctx, const std::shared_ptr<session_state::SessionState>& session, F work)
    -> decltype(work(std::declval<chat::ChatCall&>())) {
  ASSIGN_OR_RETURN(auto user, session->require_session_value());
  ASSIGN_OR_RETURN(auto pool, database_pool(ctx));
  ASSIGN_OR_RETURN(auto app, ctx.state<AppContext>(state_name<AppContext>));
  std::shared_ptr<chat::ChatLan> lan = chat_lan_of(ctx.app(), pool, user);
  if (!lan) lan = std::make_shared<OutboxOnlyLan>(app->device_id);
  chat::ChatCall call{*app, pool, *lan, std::move(user)};
  return work(call);
}

}  // namespace kalvoro::main
