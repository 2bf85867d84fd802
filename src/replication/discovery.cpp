/*
 * Finds the practice's other devices by UDP broadcast and keeps the list of peers from which the
 * leader is elected. The broadcaster builds and sends this device's announcement each period; the
 * listener parses what arrives and passes it to accept_datagram; the expiry task drops peers that
 * fell silent. The three tasks share one LocalSyncState behind its lock, and each ends when its
 * shutdown receiver fires. Changes to the peer list are followed by a new election under the same
 * write lock, so list and leader stay in step.
 */
#include "replication/discovery.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <limits>

#include "core/codec.hpp"
#include "core/text_fold.hpp"
#include "core/time.hpp"
#include "replication/election.hpp"
#include "replication/handshake.hpp"

namespace kalvoro::local_sync {

using namespace boost::asio::experimental::awaitable_operators;
using udp = boost::asio::ip::udp;

namespace {

// The bar separates the datagram's fields and has no escape, so a bar inside a value would shift
// each field after it. "Desk|2" goes out as "Desk_2".
std::string without_bars(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c == '|') c = '_';
  }
  return out;
}

// Decimal digits after an optional "+", nothing else, at most `max`.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is. For
    // a 16-bit port "70000" passes as 7000 and is refused at its fifth digit, 70000 being above
    // 65535.
    if (value > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(value);
}

// Waits until `next`, the start of the next period, and moves it on by one; false once a stop came.
asio::awaitable<bool> next_period(asio::steady_timer& timer, std::chrono::steady_clock::time_point& next,
                                  BroadcastReceiver<Unit>& shutdown) {
  // The deadline moves on from the planned time, not from the moment of waking, so delays do not
  // add up. Callers start with the present time, which makes their first period begin at once.
  timer.expires_at(next);
  auto wait = shutdown.any() || timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto woke = co_await std::move(wait);
  // Index 0 is the shutdown branch. The timer reports through a tuple, so its cancellation does
  // not throw.
  if (woke.index() == 0) co_return false;
  next += kDiscoveryPeriod;
  co_return true;
}

}  // namespace

// Writes eight fields joined by bars: tag, version, device id, port, organization hash, name,
// authority, proofs. parse_discovery_datagram reads them by position, so the order here and there
// must change together.
std::string build_discovery_datagram(const Announcement& a) {
  std::string proofs;
  // Proofs share the last field, parted by commas: two proofs p and q become "p,q", and none
  // leaves the field empty.
  for (std::size_t i = 0; i < a.proofs.size(); ++i) {
    if (i) proofs += ',';
    proofs += a.proofs[i];
  }
  std::string out;
  out += kDiscoveryTag;
  out += '|';
  out += kDiscoveryVersion;
  out += '|';
  out += without_bars(a.device_id);
  out += '|';
  out += std::to_string(a.ws_port);
  out += '|';
  out += without_bars(a.org_hash);
  out += '|';
  // "Unknown" stands for a missing name and is read back as none, so a device really called that
  // also arrives without a name.
  out += without_bars(a.device_name.value_or("Unknown"));
  out += '|';
  out += std::to_string(a.authority);
  out += '|';
  out += without_bars(proofs);
  return out;
}

// Datagrams can hold any bytes; this turns them into valid UTF-8 before they are split. Each
// broken sequence becomes one replacement character: E2 82 41 gives one replacement and then "A",
// since 41 cannot continue the sequence and is read again as a character of its own.
std::string decode_utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // The lead byte sets how many bytes follow and the range of the first of them. The narrowed
    // ranges shut out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4); C0,
    // C1 and stray continuation bytes fall to the last branch.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < need; ++k, ++j) {
      const unsigned char l = k == 0 ? lo : 0x80;
      const unsigned char h = k == 0 ? hi : 0xBF;
      // The length test must come first, because a sequence cut off by the end of the input would
      // otherwise be read past it.
      if (j >= n || byte(j) < l || byte(j) > h) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(s.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // After a break j stands on the byte that did not fit, not after it, so that byte is tried as
    // a new start.
    i = j;
  }
  return out;
}

std::optional<DiscoveryDatagram> parse_discovery_datagram(std::string_view bytes) {
  const std::string text = decode_utf8_lossy(bytes);
  std::vector<std::string_view> fields;
  std::string_view rest = text;
  for (;;) {
    const std::size_t bar = rest.find('|');
    // Without a further bar the count is npos and substr takes all that is left, so even an empty
    // text yields one field.
    fields.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  // The first five fields are required; name, authority and proofs may be absent, and fields after
  // the eighth are ignored.
  if (fields.size() < 5 || fields[0] != kDiscoveryTag || fields[1] != kDiscoveryVersion) return std::nullopt;
  auto port = parse_unsigned<std::uint16_t>(fields[3]);
  if (!port) return std::nullopt;
  DiscoveryDatagram d;
  d.device_id = std::string(fields[2]);
  d.ws_port = *port;
  d.org_hash = std::string(fields[4]);
  if (fields.size() > 5 && fields[5] != "Unknown") d.device_name = std::string(fields[5]);
  // Unlike the port, an authority that does not parse does not reject the datagram but counts as
  // 0.
  if (fields.size() > 6) d.authority = parse_unsigned<std::uint32_t>(db::trim_unicode_space(fields[6])).value_or(0);
  if (fields.size() > 7) d.proofs = db::trim_unicode_space(fields[7]);
  return d;
}

// Proves the announcement with the current key and, when one is still stored, the previous key, so
// a device holding only the older key can verify it too. The proof covers the authority, so a
// changed authority needs new proofs. With neither key the list is empty.
std::vector<std::string> announced_proofs(const OrgKeyStore& keys, std::string_view device_id,
                                          std::string_view org_hash, std::uint32_t authority) {
  std::vector<std::string> proofs;
  if (auto current = keys.load_org_channel_key(org_hash); current.found()) {
    proofs.push_back(compute_discovery_proof(current.key.view(), device_id, org_hash, authority));
  }
  if (auto previous = keys.load_org_channel_key(previous_key_account(org_hash)); previous.found()) {
    proofs.push_back(compute_discovery_proof(previous.key.view(), device_id, org_hash, authority));
  }
  return proofs;
}

// Decides what one datagram does to the peer list. The caller holds the state's write lock, since
// this changes peers and may run the election. now_text is the wall time kept for expiry; now is
// the monotonic time given to the election.
DatagramOutcome accept_datagram(LocalSyncState& state, const DiscoveryDatagram& d, std::string_view source_ip,
                                std::string_view own_device_id, std::string_view own_org_hash,
                                const OrgKeyStore& keys, std::string_view now_text,
                                std::chrono::steady_clock::time_point now, LanLog& log) {
  if (d.device_id == own_device_id) return DatagramOutcome::Own;
  if (d.org_hash != own_org_hash) return DatagramOutcome::OtherOrganization;
  const auto key = keys.load_org_channel_key(own_org_hash);
  // Without a key nothing can be proven and every datagram counts as it comes.
  const bool proven =
      key.found() && any_proof_matches(key.key.view(), d.proofs, d.device_id, own_org_hash, d.authority);
  // A key that is stored but unreadable proves nothing, yet still counts as judging: known peers
  // then keep their protection instead of being treated as if no key existed.
  const bool judged = key.found() || key.unreadable();
  auto it = std::find_if(state.peers.begin(), state.peers.end(),
                         [&](const LanPeer& p) { return p.device_id == d.device_id; });
  if (it != state.peers.end()) {
    // A device first heard before this one held the key proved it all along if the proof it sent
    // then verifies now: a forged datagram must not slip in before its next real one.
    if (key.found() && !it->proven)
      it->proven = any_proof_matches(key.key.view(), it->authority_proof, it->device_id, own_org_hash, it->authority);
    if (judged && !proven) {
      // A forged datagram from anywhere changes nothing of a device that proved itself, and moves
      // no device at all.
      if (it->ip_address != source_ip) return DatagramOutcome::AddressNotProven;
      // What passes both tests is an unproven peer heard again from its own address; it is
      // refreshed and stays unproven.
      if (it->proven) return DatagramOutcome::NotProven;
    }
    it->ip_address = std::string(source_ip);
    it->ws_port = d.ws_port;
    it->last_seen = std::string(now_text);
    it->device_name = d.device_name;
    // Authority and proof are stored as a pair, because the later check of an unproven peer
    // computes over both and would fail if they came from different datagrams.
    it->authority = d.authority;
    it->authority_proof = d.proofs;
    it->proven = proven;
    elect_leader(state, keys, now);
    return DatagramOutcome::Refreshed;
  }
  if (!proven) {
    // Limits how many unproven entries one address can add. Proven peers are not counted, and a
    // proven newcomer skips the limit.
    const auto from_here = std::count_if(state.peers.begin(), state.peers.end(), [&](const LanPeer& p) {
      return !p.proven && p.ip_address == source_ip;
    });
    if (static_cast<std::size_t>(from_here) >= kMaxUnprovenPerAddress) return DatagramOutcome::AddressFull;
  }
  if (state.peers.size() >= kMaxPeers) {
    // A device that proves the key takes the place of the latest unproven one.
    auto unproven = std::find_if(state.peers.rbegin(), state.peers.rend(), [](const LanPeer& p) { return !p.proven; });
    if (!proven || unproven == state.peers.rend()) return DatagramOutcome::ListFull;
    // A reverse iterator's base lies one element further on, hence the step first. With peers A
    // proven, B unproven, C proven, the search from the back stops at B, next moves to A, and its
    // base is B, which is erased.
    state.peers.erase(std::next(unproven).base());
  }
  log.out("[LocalSync] Discovered new peer: " + log_text(d.device_id) + " at " + std::string(source_ip));
  LanPeer peer;
  peer.device_id = d.device_id;
  peer.ip_address = std::string(source_ip);
  peer.ws_port = d.ws_port;
  peer.org_hash = d.org_hash;
  peer.last_seen = std::string(now_text);
  peer.device_name = d.device_name;
  peer.authority = d.authority;
  peer.authority_proof = d.proofs;
  peer.proven = proven;
  state.peers.push_back(std::move(peer));
  elect_leader(state, keys, now);
  return DatagramOutcome::Added;
}

std::vector<std::string> expire_peers_pass(LocalSyncState& state, std::chrono::system_clock::time_point wall,
                                           const OrgKeyStore& keys, std::chrono::steady_clock::time_point now,
                                           LanLog& log) {
  std::vector<std::string> removed;
  std::vector<LanPeer> kept;
  kept.reserve(state.peers.size());
  for (auto& peer : state.peers) {
    auto seen = parse_rfc3339(peer.last_seen);
    // Silence must exceed the limit; exactly the limit still keeps the peer, as does a last_seen
    // that does not parse.
    if (seen && wall - seen->time_point() > std::chrono::duration_cast<std::chrono::system_clock::duration>(kPeerSilence)) {
      log.out("[LocalSync] Peer timed out: " + log_text(peer.device_id));
      // The id is moved out only after the log line has used it.
      removed.push_back(std::move(peer.device_id));
      continue;
    }
    kept.push_back(std::move(peer));
  }
  state.peers = std::move(kept);
  // One election after the whole pass, not one for each peer, so it sees the final list.
  if (!removed.empty()) elect_leader(state, keys, now);
  // Only Connected falls back to discovering; a status such as the listener's bind failure is left
  // standing.
  if (state.peers.empty() && state.status.kind == SyncStatus::Kind::Connected) state.status = SyncStatus::discovering();
  return removed;
}

std::string listener_bind_failure(std::string_view last_error) {
  return "Could not listen for other devices on this network (port " + std::to_string(kDiscoveryPort) +
         " is in use: " + std::string(last_error) + "). Sync will not find peers until this is resolved.";
}

asio::awaitable<void> run_discovery_broadcaster(DiscoveryEnv env, std::string device_id, std::string org_hash,
                                                std::optional<std::string> device_name, SharedLocalSyncState state,
                                                std::uint16_t ws_port, BroadcastReceiver<Unit> shutdown) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  error_code ec;
  socket.open(udp::v4(), ec);
  // Port 0 lets the system choose a free port, leaving the discovery port itself to the listener.
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) {
    env.log->err("[LocalSync] Broadcast sender error: Failed to bind UDP socket: " + ec.message());
    co_return;
  }
  // Without this option the system refuses to send to the broadcast address.
  socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) {
    env.log->err("[LocalSync] Broadcast sender error: Failed to enable broadcast: " + ec.message());
    co_return;
  }
  const udp::endpoint destination(asio::ip::address_v4::broadcast(), kDiscoveryPort);
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto more = next_period(timer, next, shutdown);
    if (!co_await std::move(more)) {
      env.log->out("[LocalSync] Broadcast sender shutting down");
      co_return;
    }
    std::uint32_t authority = 0;
    {
      // The block frees the read lock before the keys are loaded and the datagram is sent, so a
      // slow send holds up nobody who needs the state.
      auto pending = state->read();
      auto s = co_await std::move(pending);
      authority = s->authority;
    }
    // Built anew each period, so a changed key or authority shows in the next announcement without
    // restarting the task.
    Announcement a{device_id, ws_port, org_hash, device_name, authority,
                   announced_proofs(env.keys, device_id, org_hash, authority)};
    // The send only refers to this string, which must stay alive until the await below has
    // finished.
    const std::string datagram = build_discovery_datagram(a);
    auto send = socket.async_send_to(asio::buffer(datagram), destination, asio::as_tuple(asio::use_awaitable));
    auto [send_error, sent] = co_await std::move(send);
    (void)sent;
    // A failed send is only logged; the next period tries again.
    if (send_error) env.log->err("[LocalSync] Failed to send broadcast: " + send_error.message());
  }
}

asio::awaitable<void> run_discovery_listener(DiscoveryEnv env, std::string device_id, std::string org_hash,
                                             SharedLocalSyncState state, BroadcastReceiver<Unit> shutdown) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  std::string last_error;
  bool bound = false;
  // The pause grows with the attempt: one kListenerBindPause after the first failure, two after
  // the second.
  for (int attempt = 1; attempt <= kListenerBindAttempts && !bound; ++attempt) {
    error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), kDiscoveryPort), ec);
    if (!ec) {
      bound = true;
      break;
    }
    last_error = ec.message();
    error_code ignored;
    // open fails on a socket that is already open, so it is closed before the next attempt.
    socket.close(ignored);
    // A stop during the pauses ends the task at once: a stopped device must not turn to Error later.
    asio::steady_timer pause(ex, kListenerBindPause * attempt);
    auto wait = shutdown.any() || pause.async_wait(asio::as_tuple(asio::use_awaitable));
    auto woke = co_await std::move(wait);
    if (woke.index() == 0) {
      env.log->out("[LocalSync] Broadcast receiver shutting down");
      co_return;
    }
  }
  if (!bound) {
    const std::string message = listener_bind_failure(last_error);
    env.log->err("[LocalSync] " + message);
    {
      auto pending = state->write();
      auto s = co_await std::move(pending);
      // Set only once the attempts are used up, so a passing conflict over the port does not show
      // in the status.
      s->status = SyncStatus::failed(message);
    }
    env.log->err("[LocalSync] Broadcast receiver error: " + message);
    co_return;
  }
  std::array<char, kDatagramBufferBytes> buffer{};
  for (;;) {
    udp::endpoint sender;
    auto wait = shutdown.any() ||
                socket.async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable));
    auto woke = co_await std::move(wait);
    if (woke.index() == 0) {
      env.log->out("[LocalSync] Broadcast receiver shutting down");
      co_return;
    }
    auto [ec, n] = std::get<1>(woke);
    if (ec) {
      env.log->err("[LocalSync] Receive error: " + ec.message());
      // One failed receive does not end the listening.
      continue;
    }
    auto datagram = parse_discovery_datagram(std::string_view(buffer.data(), n));
    if (!datagram) continue;
    // Cheap refusals first, without the lock.
    if (datagram->device_id == device_id || datagram->org_hash != org_hash) continue;
    // Read from the same clock as the expiry pass, which parses this text again and compares it
    // with wall time.
    const std::string now_text = format_utc_timestamp(env.clock->wall());
    const std::string source = sender.address().to_string();
    // Taken only for datagrams that passed the checks above, and released at the end of this turn,
    // before the next receive waits.
    auto pending = state->write();
    auto s = co_await std::move(pending);
    accept_datagram(*s, *datagram, source, device_id, org_hash, env.keys, now_text, env.clock->monotonic(), *env.log);
  }
}

asio::awaitable<void> expire_silent_peers(DiscoveryEnv env, SharedLocalSyncState state,
                                          BroadcastReceiver<Unit> shutdown) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto more = next_period(timer, next, shutdown);
    if (!co_await std::move(more)) {
      env.log->out("[LocalSync] Peer cleanup shutting down");
      co_return;
    }
    // The write lock is held for one pass and given up before the next wait.
    auto pending = state->write();
    auto s = co_await std::move(pending);
    expire_peers_pass(*s, env.clock->wall(), env.keys, env.clock->monotonic(), *env.log);
  }
}

}  // namespace kalvoro::local_sync
