#pragma once
// The chat's asks across the LAN and the hosting device's answer to one of them.
//
// - After this device starts hosting or connects to the host, it asks for the keys of its member's
//   private rooms and for the messages newer than the newest it holds. Each ask is made at most once
//   per 90 seconds per key (a room id, or "__history__"); entries of 720 seconds are forgotten.
// - A history request reaching the hosting device is answered only for the user verified on the
//   asking connection: passed on to that user's other connected devices, and answered from the
//   host's own database only when the host's device belongs to that same user.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "replication/lan_host.hpp"
#include "replication/transport_state.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {

inline constexpr std::chrono::seconds kAskInterval{90};
inline constexpr std::chrono::seconds kAskForgottenAfter{720};
inline constexpr std::string_view kHistoryAskKey = "__history__";

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
using AskTable = std::map<std::string, std::chrono::steady_clock::time_point>;

// Forgets entries of 720 seconds or more, then gives the keys not asked within 90 seconds, in the
// order given, noting `now` for each of them.
std::vector<std::string> take_due_asks(AskTable& table, const std::vector<std::string>& keys,
                                       std::chrono::steady_clock::time_point now);

// Rooms whose key this device asked for because an envelope came that it could not open. The first
// ask of a room goes at once; each later one only once twice the time before has passed (10 s,
// 20 s, 40 s … at most 640 s), so a resend of many envelopes of one room asks once, and a key that
// no answer brings (an envelope of an epoch nobody hands out any more) is not asked for every few
// seconds for ever. An entry quiet for an hour is forgotten; at most 256 rooms are held.
inline constexpr std::chrono::seconds kKeyAskForEnvelopeInterval{10};
inline constexpr int kKeyAskForEnvelopeDoublings = 6;
inline constexpr std::chrono::hours kKeyAskForEnvelopeForgottenAfter{1};
class EnvelopeKeyAsks {
 public:
  // True when an ask for `room_id` is due at `now`, which then counts as its latest.
  bool due(std::string_view room_id, std::chrono::steady_clock::time_point now);

 private:
  struct Asked {
    std::chrono::steady_clock::time_point at;
    int times = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Asked, std::less<>> asked_;
};

// A ChatRoomKeyRequest for each of the member's private rooms that is due.
asio::awaitable<void> request_missing_room_keys(ChatCatchUp work, SteadyNow now = {});
// One ChatHistoryRequest, when due, bounded by the newest message held of each room.
asio::awaitable<void> request_chat_history(ChatCatchUp work, SteadyNow now = {});

// The bounds of a history request for `user_id`: the newest `sent_at` over all their private rooms
// and per room.
struct HistoryBounds {
  std::optional<std::string> since_hlc;
  WireMap<std::string> since_hlc_by_room;
};
HistoryBounds read_history_bounds(const db::PoolHandle& pool, std::string_view user_id);
// The member's private rooms, by id.
std::vector<std::string> read_private_room_ids(const db::PoolHandle& pool, std::string_view user_id);

using HistoryBuilder = std::function<Result<std::vector<ChatHistoryChunkPayload>>(
    const db::PoolHandle& pool, const ChatHistoryRequestPayload& request, const std::string& user_id)>;

using HistoryApplier = std::function<Result<std::size_t>(const db::PoolHandle& pool, const ChatHistoryChunkPayload& chunk,
                                                         const std::string& user_id)>;

// A chunk the hosting device itself asked for, from the connection of `peer_device_id` (its
// responding device): taken only when that connection's user is this device's own and the peer's
// directory row is verified; the room kind is clamped to a private one.
asio::awaitable<void> take_history_chunk_here(SharedServerState server, std::string peer_device_id,
                                              ChatHistoryChunkPayload chunk, std::string own_device_id,
                                              HistoryApplier apply, std::shared_ptr<const AppContext> events);

// The hosting device's handling of one request whose asking device is the connection's own. When
// no device of the member is connected to take it and the host's own device is not theirs either,
// the request is held (one per asking device, at most 64, for 720 seconds) for the next device of
// that member admitted.
inline constexpr std::size_t kHeldHistoryAsksMax = 64;
// Hands `device_id`, just admitted, the held asks of its member's other devices still connected.
asio::awaitable<void> pass_held_history_asks(SharedServerState server, std::string device_id,
                                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
asio::awaitable<void> answer_history_request(SharedServerState server, ChatHistoryRequestPayload request,
                                             std::string own_device_id, HistoryBuilder build);

}  // namespace kalvoro::local_sync
