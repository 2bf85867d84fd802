#pragma once
// Discovery: the devices of one practice find each other by UDP broadcast. Every 5 seconds each
// device sends one text datagram to 255.255.255.255:41234,
//
//   KALVORO|1.0|<device id>|<ws port>|<org hash>|<name or "Unknown">|<authority>|<proofs>
//
// where the proofs show that the sender holds the practice's channel key (current, then previous)
// and bind the authority it claims for the election. A listener on port 41234 keeps the devices of
// this device's organization in `peers` and runs the election after every datagram it takes; an
// expiry task drops devices silent for more than 15 seconds.
//
// A known device's address moves only when the datagram from the new address proves the key (when
// this device holds one): a forged datagram cannot send followers to another host.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "crypto/cipher.hpp"
#include "replication/async_toolkit.hpp"
#include "replication/discovery_proof.hpp"
#include "replication/lan_log.hpp"
#include "replication/lan_state.hpp"
#include "replication/org_channel_key.hpp"

namespace kalvoro::local_sync {

inline constexpr std::uint16_t kDiscoveryPort = 41234;
inline constexpr std::string_view kDiscoveryTag = "KALVORO";
inline constexpr std::string_view kDiscoveryVersion = "1.0";
inline constexpr std::chrono::seconds kDiscoveryPeriod{5};
inline constexpr std::size_t kDatagramBufferBytes = 1024;
inline constexpr int kListenerBindAttempts = 5;
inline constexpr std::chrono::milliseconds kListenerBindPause{200};  // times the attempt's number
inline constexpr std::chrono::seconds kPeerSilence{15};
// A practice has a handful of devices; a flood of made-up device ids must not grow the list (and
// the election over it) without end.
inline constexpr std::size_t kMaxPeers = 256;
// Entries whose datagrams prove no key held here, per source address: a flood from one address
// cannot fill the list, and such entries give way to proven ones when it is full.
inline constexpr std::size_t kMaxUnprovenPerAddress = 4;
struct Announcement {
  std::string device_id;
  std::uint16_t ws_port = 0;
  std::string org_hash;
  std::optional<std::string> device_name;
  std::uint32_t authority = 0;
  std::vector<std::string> proofs;
};
// The eight fields with every "|" in the device id, org hash, name and proofs written as "_".
std::string build_discovery_datagram(const Announcement& a);

struct DiscoveryDatagram {
  std::string device_id;
  std::uint16_t ws_port = 0;
  std::string org_hash;
  std::optional<std::string> device_name;
  std::uint32_t authority = 0;
  std::string proofs;  // trimmed
  bool operator==(const DiscoveryDatagram&) const = default;
};
// Invalid UTF-8 sequences become U+FFFD, one for each maximal invalid part.
std::string decode_utf8_lossy(std::string_view bytes);
// None for anything that is not a datagram of this protocol (dropped without a word).
std::optional<DiscoveryDatagram> parse_discovery_datagram(std::string_view bytes);

// The proofs this device announces: under its current key, then under the previous one; a key that
// is missing or unreadable adds none.
std::vector<std::string> announced_proofs(const OrgKeyStore& keys, std::string_view device_id,
                                          std::string_view org_hash, std::uint32_t authority);

enum class DatagramOutcome {
  Own,                  // this device's own broadcast, come back
  OtherOrganization,    // another practice's device
  AddressNotProven,     // a known device at a new address without a proof that verifies
  NotProven,            // a datagram for a proven device whose proof does not verify: nothing changes
  ListFull,             // a new device while kMaxPeers are known and none gives way
  AddressFull,          // an unproven new device from an address that has kMaxUnprovenPerAddress
  Refreshed,            // a known device's entry updated
  Added,                // a new device
};

// What the listener does with one parsed datagram, under the write lock of the state: updates or
// adds the entry and runs the election (after Refreshed and Added). While this device holds the org
// channel key, an entry proven under it changes (any field, its last sighting included) only on a
// datagram whose proof verifies; an entry heard before the key came counts as proven once the
// proof it kept verifies. An unproven entry is refreshed only from its own address. A new unproven
// device is kept only while its address has fewer than kMaxUnprovenPerAddress and the list has
// room; a new proven one takes the place of an unproven entry when the list is full. `now_text` is
// the time of arrival as `last_seen` keeps it; `now` the monotonic reading for the election.
DatagramOutcome accept_datagram(LocalSyncState& state, const DiscoveryDatagram& d, std::string_view source_ip,
                                std::string_view own_device_id, std::string_view own_org_hash,
                                const OrgKeyStore& keys, std::string_view now_text,
                                std::chrono::steady_clock::time_point now, LanLog& log);

// One pass of the expiry task at wall time `wall`: removes (and logs) every entry whose `last_seen`
// is more than 15 s old, elects again when any went, and sets Connected back to Discovering when no
// peer is left. Gives the removed device ids.
std::vector<std::string> expire_peers_pass(LocalSyncState& state, std::chrono::system_clock::time_point wall,
                                           const OrgKeyStore& keys, std::chrono::steady_clock::time_point now,
                                           LanLog& log);

// What the three tasks share.
struct DiscoveryEnv {
  OrgKeyStore keys;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<LanLog> log;
};

using SharedLocalSyncState = std::shared_ptr<RwLocked<LocalSyncState>>;

// The tasks; each ends when its shutdown receiver yields anything.
asio::awaitable<void> run_discovery_broadcaster(DiscoveryEnv env, std::string device_id, std::string org_hash,
                                                std::optional<std::string> device_name, SharedLocalSyncState state,
                                                std::uint16_t ws_port, BroadcastReceiver<Unit> shutdown);
asio::awaitable<void> run_discovery_listener(DiscoveryEnv env, std::string device_id, std::string org_hash,
                                             SharedLocalSyncState state, BroadcastReceiver<Unit> shutdown);
asio::awaitable<void> expire_silent_peers(DiscoveryEnv env, SharedLocalSyncState state,
                                          BroadcastReceiver<Unit> shutdown);

// The listener's message after five failed binds.
std::string listener_bind_failure(std::string_view last_error);

}  // namespace kalvoro::local_sync
