#pragma once
// The hosting device's WebSocket server: the accept loop, the bounds on connections that have not
// been admitted yet, and the admission phase of every connection, from the upgrade to the sent
// HandshakeAck or a refusal. What an admitted connection does next is handed to `AfterAdmission`.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "replication/admission.hpp"
#include "replication/lan_host.hpp"

namespace kalvoro::local_sync {

inline constexpr std::size_t kMaxUnadmittedConnections = 16;
inline constexpr std::size_t kMaxUnadmittedPerAddress = 4;
// Before admission a peer may send one small frame (kMaxFirstFrameBytes); afterwards frames may be
// as large as the LAN allows.
inline constexpr std::size_t kMaxWsMessageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kWsWriteBufferBytes = 128 * 1024;
// A connection has this long for its upgrade, and this long again for its first frame: a peer that
// holds a place in the gate without speaking gives it up soon. A device of the practice needs far less.
inline constexpr std::chrono::seconds kHandshakeStepTimeout{5};
inline constexpr std::chrono::seconds kRosterInterval{10};

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Counts the connections still in their upgrade or handshake, in all and per peer address. An
// address a known device announces with a proof of the practice's key (discovery) has places of its
// own, beside the shared ones: connections that prove nothing, from elsewhere, never keep it out.
class UnadmittedGate : public std::enable_shared_from_this<UnadmittedGate> {
 public:
  // Holds one place until admitted or dropped.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : gate_(std::move(o.gate_)), address_(std::move(o.address_)), known_(o.known_) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        release();
        gate_ = std::move(o.gate_);
        address_ = std::move(o.address_);
        known_ = o.known_;
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }
    void release();

   private:
    friend class UnadmittedGate;
    Ticket(std::shared_ptr<UnadmittedGate> gate, std::string address, bool known)
        : gate_(std::move(gate)), address_(std::move(address)), known_(known) {}
    std::shared_ptr<UnadmittedGate> gate_;
    std::string address_;
    bool known_ = false;
  };

  // None when the server already holds its limit in all or for this address; `known`: the address
  // is a known device's, counted apart (kMaxUnadmittedPerAddress of its own, outside the total).
  std::optional<Ticket> enter(const std::string& address, bool known = false);
  std::size_t waiting() const;

 private:
  void leave(const std::string& address, bool known);
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<std::string, std::size_t, std::less<>> per_address_;
  std::map<std::string, std::size_t, std::less<>> known_per_address_;
};

struct AdmissionSetup {
  std::shared_ptr<const LanSyncHost> app;
  SharedServerState server_state;
  std::string device_id;  // the hosting device's own
  std::string org_hash;
  std::shared_ptr<RwLocked<LocalSyncState>> sync_state;  // the roster's own entry
  std::shared_ptr<db::SqlAttachmentStore> attachments;    // null: attachments are not pulled
};

struct AdmittedPeer {
  HandshakePayload handshake;
  AdmissionRoute route = AdmissionRoute::Directory;
  std::optional<SyncInvitation> invitation;     // the route by invite code
  bool served_again = false;                    // that invitation is the device's own claim, served again
  std::optional<std::string> verified_user_id;  // the user an assertion or the directory vouched for
  std::string challenge_b64;
};

// From an upgraded connection to the sent HandshakeAck, in the admission order; the error is the
// text the connection ends with (its frame, if any, already sent).
asio::awaitable<Result<AdmittedPeer>> admit_peer(WsStream& ws, const AdmissionSetup& setup);

// What runs once a peer is admitted; it owns the stream until it returns.
using AfterAdmission =
    std::function<asio::awaitable<void>(WsStream&, AdmittedPeer, BroadcastReceiver<CloseReason> close_signal)>;

// Upgrade (the WebSocket settings of the LAN, keep-alive pings off), admission, then `after`. A
// failure is printed with the peer's address.
asio::awaitable<void> handle_peer_connection(asio::ip::tcp::socket socket, AdmissionSetup setup,
                                             UnadmittedGate::Ticket ticket, AfterAdmission after);

// The accept loop: every accepted connection runs in a task of its own, beyond the bounds it is
// closed at once; a failed accept is printed and the loop goes on; the shutdown ends the loop and
// releases the listener, while running connections end through the close signal.
asio::awaitable<void> run_sync_server(ServerStart start, AfterAdmission after = {});

}  // namespace kalvoro::local_sync
