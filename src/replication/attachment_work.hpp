#pragma once
// Where attachment transfer meets the two ends of a connection. On the hosting device each admitted
// connection pulls what the host lacks from its follower and the leader's handling serves, takes
// and forgets attachments; on a follower the session does the same toward the host. Database and
// file work runs on the blocking pool; frames are written on the caller's own stream, one after
// another, as the callers handle their frames.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "crypto/secret.hpp"
#include "replication/attachment_transfer.hpp"
#include "replication/lan_log.hpp"
#include "replication/sync_server.hpp"

namespace kalvoro::local_sync {

// The pull period of a hosting device's connection and the sweep period of a follower.
inline constexpr std::chrono::seconds kAttachmentPullInterval{20};
inline constexpr std::chrono::seconds kAttachmentSweepInterval{15};

// One admitted connection's inbox, found by its stream while the connection is served.
class ConnectionInbox {
 public:
  explicit ConnectionInbox(const WsStream& stream);
  ~ConnectionInbox();
  ConnectionInbox(const ConnectionInbox&) = delete;
  ConnectionInbox& operator=(const ConnectionInbox&) = delete;
  // The inbox of the connection served on `stream`; none outside its lifetime.
  static std::shared_ptr<AttachmentInbox> of(const WsStream& stream);

 private:
  const WsStream* stream_;
};

// The host asks its follower on `ws` for each attachment it lacks and is not receiving yet;
// `missing` is this connection's, so only its first pull reads every row.
asio::awaitable<void> pull_attachments_from_follower(AdmissionSetup setup, std::string device_id, WsStream& ws,
                                                     std::shared_ptr<MissingAttachments> missing);

// AttachmentRequest, AttachmentChunk and AttachmentNotFound from an admitted follower.
asio::awaitable<Status> handle_follower_attachment_frame(AdmissionSetup setup, std::string peer_device_id,
                                                         const SyncMessage& message, WsStream& ws);

// A follower session's side; `key` is the session's copy of the channel key, if it holds one.
struct FollowerAttachments {
  std::shared_ptr<db::SqlAttachmentStore> store;  // null: attachments are neither served nor taken
  db::PoolHandle pool;
  std::string org_hash;
  LanLog* log = nullptr;
  AttachmentInbox inbox;
  std::shared_ptr<MissingAttachments> missing = std::make_shared<MissingAttachments>();  // the session's looks
};
asio::awaitable<void> sweep_attachments_from_host(FollowerAttachments& side, const std::optional<crypto::Key32>& key,
                                                 WsStream& ws);
asio::awaitable<void> handle_host_attachment_frame(FollowerAttachments& side, const std::optional<crypto::Key32>& key,
                                                  WsStream& ws, const SyncMessage& message);

}  // namespace kalvoro::local_sync
