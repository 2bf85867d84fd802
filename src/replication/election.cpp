#include "replication/election.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/text_fold.hpp"
#include "replication/discovery_proof.hpp"

namespace kalvoro::local_sync {

void elect_leader(LocalSyncState& s, const OrgKeyStore& keys, std::chrono::steady_clock::time_point now) {
  if (s.discovery_started_at && s.peers.empty()) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.discovery_started_at);
    if (elapsed < kElectionGrace) return;
  }
  const std::string org_hash = s.org_hash.value_or(std::string());

  struct Candidate {
    std::uint32_t authority;
    std::string_view device_id;
    bool announces_key = true;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(s.peers.size() + 1);
  // The key is read once per election, and only when a peer announces a proof.
  std::optional<KeyLoad> key;
  for (const auto& peer : s.peers) {
    if (s.revoked_devices.contains(peer.device_id)) continue;
    const std::string proofs = db::trim_unicode_space(peer.authority_proof);
    if (proofs.empty()) {
      candidates.push_back({0, peer.device_id, false});
      continue;
    }
    if (!key) key = keys.load_org_channel_key(org_hash);
    if (key->missing()) {
      candidates.push_back({peer.authority, peer.device_id});
      continue;
    }
    if (key->unreadable()) continue;
    if (any_proof_matches(key->key.view(), proofs, peer.device_id, org_hash, peer.authority)) {
      candidates.push_back({peer.authority, peer.device_id});
    }
  }
  // A device without its practice's key never hosts while it hears one that announces the key:
  // the key holder hosts, and this device is let in (or joins) there. Otherwise two devices of a
  // new practice could each host alone, each counting the other at nothing.
  const bool keyless_hears_key_holder =
      key && key->missing() &&
      std::any_of(s.peers.begin(), s.peers.end(), [&](const LanPeer& p) {
        return !s.revoked_devices.contains(p.device_id) && !db::trim_unicode_space(p.authority_proof).empty();
      });
  // The same from the other side: a device that holds the key never hands the lead to one that
  // announces none, or each of the two would follow the other.
  if (!key) key = keys.load_org_channel_key(org_hash);
  if (keyless_hears_key_holder || key->found()) {
    std::erase_if(candidates, [](const Candidate& c) { return !c.announces_key; });
  }
  if (!keyless_hears_key_holder || candidates.empty()) candidates.push_back({s.authority, s.device_id});
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.authority != b.authority) return a.authority > b.authority;
    return a.device_id < b.device_id;
  });
  const std::string leader(candidates.front().device_id);
  s.is_leader = leader == s.device_id;
  s.status = s.is_leader ? SyncStatus::leader() : SyncStatus::connected();
  for (auto& peer : s.peers) peer.is_leader = peer.device_id == leader;
  s.leader_device_id = leader;
}

}  // namespace kalvoro::local_sync
