// Discovery as pure steps: the datagram written and read, the proofs, what the listener makes of a
// datagram (own, foreign, new, refreshed, a moved address that must prove itself) and what the
// expiry pass removes.
#include "replication/discovery.hpp"
#include "replication/sync_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "core/codec.hpp"
#include "core/time.hpp"
#include "replication/handshake.hpp"
#include "support/scoped_keyring.hpp"

namespace kalvoro::local_sync {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOrgHash = "5d41402abc4b2a76";

// A key of one repeated byte: the same fill gives the same key on every run, and two fills give
// two keys that do not match.
crypto::Key32 key_of(std::uint8_t fill) {
  crypto::Key32 k{};
  k.fill(fill);
  return k;
}

// Keyring and caches are new on each call, so a key stored by one test or case cannot answer in
// another.
OrgKeyStore keyless() { return OrgKeyStore(crypto::make_memory_keyring(), std::make_shared<OrgKeyCaches>()); }

// Uses EXPECT because ASSERT returns without a value, which a function with a result does not
// allow.
OrgKeyStore holding(const crypto::Key32& key) {
  auto keys = keyless();
  EXPECT_TRUE(keys.store_org_channel_key(kOrgHash, base64_encode(key.view())));
  return keys;
}

TEST(DiscoveryDatagram, IsWrittenAsEightFieldsWithBarsReplaced) {
  EXPECT_EQ(build_discovery_datagram({"dev-1", 41235, std::string(kOrgHash), std::nullopt, 0, {}}),
            "KALVORO|1.0|dev-1|41235|5d41402abc4b2a76|Unknown|0|");
  // A bar inside a field would add a field for the reader and shift the ones after it, so it
  // becomes an underscore, in the proofs too. The authority is the highest a 32-bit number holds.
  EXPECT_EQ(build_discovery_datagram({"dev|1", 41300, "org|hash", "Front|desk", 4294967295u, {"p|1", "p2"}}),
            "KALVORO|1.0|dev_1|41300|org_hash|Front_desk|4294967295|p_1,p2");
}

TEST(DiscoveryDatagram, IsReadByTheProtocolsRules) {
  const std::string head = "KALVORO|1.0|dev-9|";
  // An empty read means that the whole datagram is dropped.
  struct Case {
    std::string text;
    std::optional<DiscoveryDatagram> read;
  };
  // Builds the expected result for a row. The organization is fixed and the id is dev-9 unless
  // given, so a row shows just what it is about.
  const auto d = [](std::uint16_t port, std::optional<std::string> name, std::uint32_t authority, std::string proofs,
                    std::string id = "dev-9") {
    return std::optional<DiscoveryDatagram>(
        DiscoveryDatagram{std::move(id), port, std::string(kOrgHash), std::move(name), authority, std::move(proofs)});
  };
  // The port is read strictly and the authority leniently. For the port a plus sign and leading
  // zeros pass, while a blank, a minus or 65536 drops the datagram. For the authority blanks are
  // cut off and whatever is no 32-bit number counts as 0, as 4294967296 does. The name "Unknown"
  // reads as no name, in just this spelling, because that is what a device without a name writes.
  // Fields after the eighth are ignored.
  const Case cases[] = {
      {head + "41235|5d41402abc4b2a76|Desk|3|abc", d(41235, "Desk", 3, "abc")},
      {head + "+41235|5d41402abc4b2a76|Desk|3|", d(41235, "Desk", 3, "")},
      {head + "041235|5d41402abc4b2a76", d(41235, std::nullopt, 0, "")},
      {head + "41235 |5d41402abc4b2a76|Desk|3|", std::nullopt},
      {head + " 41235|5d41402abc4b2a76|Desk|3|", std::nullopt},
      {head + "-1|5d41402abc4b2a76|Desk|3|", std::nullopt},
      {head + "65536|5d41402abc4b2a76|Desk|3|", std::nullopt},
      {head + "65535|5d41402abc4b2a76|Desk|3|", d(65535, "Desk", 3, "")},
      {head + "|5d41402abc4b2a76|Desk|3|", std::nullopt},
      {head + "+|5d41402abc4b2a76|Desk|3|", std::nullopt},
      // Exactly five fields: no name, authority 0, no proofs.
      {head + "41235|5d41402abc4b2a76", d(41235, std::nullopt, 0, "")},
      {"KALVORO|1.0|dev-9|41235", std::nullopt},
      {head + "41235|5d41402abc4b2a76|Unknown|3|", d(41235, std::nullopt, 3, "")},
      {head + "41235|5d41402abc4b2a76|unknown|3|", d(41235, "unknown", 3, "")},
      {head + "41235|5d41402abc4b2a76||3|", d(41235, "", 3, "")},
      // A "|" in a name makes one more field: the name is cut there and the rest shifts.
      {head + "41235|5d41402abc4b2a76|Front|desk|2|p", d(41235, "Front", 0, "2")},
      {head + "41235|5d41402abc4b2a76|Desk| 7|", d(41235, "Desk", 7, "")},
      {head + "41235|5d41402abc4b2a76|Desk|+7 |", d(41235, "Desk", 7, "")},
      {head + "41235|5d41402abc4b2a76|Desk|4294967295|", d(41235, "Desk", 4294967295u, "")},
      {head + "41235|5d41402abc4b2a76|Desk|4294967296|", d(41235, "Desk", 0, "")},
      {head + "41235|5d41402abc4b2a76|Desk|seven|", d(41235, "Desk", 0, "")},
      {head + "41235|5d41402abc4b2a76|Desk|-7|", d(41235, "Desk", 0, "")},
      {head + "41235|5d41402abc4b2a76|Desk|1| a,b |extra|fields", d(41235, "Desk", 1, "a,b")},
      {"kalvoro|1.0|dev-9|41235|5d41402abc4b2a76", std::nullopt},
      {"KALVORO|1.1|dev-9|41235|5d41402abc4b2a76", std::nullopt},
      {"KALVORO |1.0|dev-9|41235|5d41402abc4b2a76", std::nullopt},
      {"", std::nullopt},
      // Device id and org hash are taken as they are, blanks included.
      {"KALVORO|1.0| dev-9 |41235| 5d41402abc4b2a76", std::optional<DiscoveryDatagram>(DiscoveryDatagram{
                                                            " dev-9 ", 41235, " 5d41402abc4b2a76", std::nullopt, 0, ""})},
      // Bytes that are not UTF-8 arrive as U+FFFD.
      {head + "41235|5d41402abc4b2a76|Caf\xE9|1|", d(41235, "Caf\xEF\xBF\xBD", 1, "")},
      {head + "41235|5d41402abc4b2a76|\xF0\x9F\x98|1|", d(41235, "\xEF\xBF\xBD", 1, "")},
      {head + "41235|5d41402abc4b2a76|\xC3\xB1o\xFF\xFE|1|", d(41235, "\xC3\xB1o\xEF\xBF\xBD\xEF\xBF\xBD", 1, "")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_discovery_datagram(c.text), c.read) << c.text;
  }
}

TEST(DiscoveryDatagram, LossyDecodingReplacesEachMaximalInvalidPart) {
  // The replacement is U+FFFD, which is EF BF BD in UTF-8. A sequence that begins well and is cut
  // off, such as E2 82, gives one. Where the second byte can never follow the first, as A0 after
  // ED, each byte is replaced by itself, so ED A0 80 gives three.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},             // a truncated sequence is one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  // Shows the input as hex when a row fails, since these bytes do not print as readable text.
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << hex_encode(c.in);
}

TEST(DiscoveryProof, IsTheFirstSixteenBytesOfTheMacAndVerifiesOnlyForWhatItCovers) {
  const auto k = key_of(0x42);
  const std::string proof = compute_discovery_proof(k.view(), "dev-1", kOrgHash, 3);
  // 16 bytes are five groups of three and one byte over. Base64 makes 20 characters of the five
  // groups and 4 of the rest, padding included, hence 24 and the "=" at the end.
  EXPECT_EQ(proof.size(), 24u);
  EXPECT_EQ(proof.back(), '=');
  // Recomputed by hand: HMAC-SHA256 over label|device|org|authority.
  std::string message = std::string(kDiscoveryProofLabel) + "|dev-1|" + std::string(kOrgHash) + "|3";
  const auto mac = hmac_sha256(k.view(), as_bytes(message));
  EXPECT_EQ(proof, base64_encode(std::span<const std::uint8_t>(mac.data(), 16)));

  EXPECT_TRUE(any_proof_matches(k.view(), proof, "dev-1", kOrgHash, 3));
  // The proofs field is a list divided by commas. Blanks around an entry are cut off, and an entry
  // that does not match does not spoil one that does.
  EXPECT_TRUE(any_proof_matches(k.view(), " junk , " + proof + " ", "dev-1", kOrgHash, 3));
  // From here one thing changes at a time: the authority, the device, the key. Each is enough to
  // make the proof fail, so a proof cannot be carried over to another claim.
  EXPECT_FALSE(any_proof_matches(k.view(), proof, "dev-1", kOrgHash, 4));
  EXPECT_FALSE(any_proof_matches(k.view(), proof, "dev-2", kOrgHash, 3));
  EXPECT_FALSE(any_proof_matches(key_of(1).view(), proof, "dev-1", kOrgHash, 3));
  EXPECT_FALSE(any_proof_matches(k.view(), "", "dev-1", kOrgHash, 3));
  // The whole MAC is not a proof: only its first 16 bytes are.
  EXPECT_FALSE(any_proof_matches(k.view(), base64_encode(std::span<const std::uint8_t>(mac.data(), mac.size())),
                                 "dev-1", kOrgHash, 3));
}

TEST(DiscoveryProof, ADeviceAnnouncesItsCurrentThenItsPreviousKeyAndNothingWithout) {
  auto keys = keyless();
  EXPECT_TRUE(announced_proofs(keys, "dev-1", kOrgHash, 2).empty());
  // The previous key has an account of its own, with a name made from the org hash. It is stored
  // first here, so the order expected below comes from the keys' roles and not from the time of
  // storing. With both proofs announced, a device that holds just one of the two keys still finds
  // a match.
  ASSERT_TRUE(keys.store_org_channel_key(previous_key_account(kOrgHash), base64_encode(key_of(1).view())));
  ASSERT_TRUE(keys.store_org_channel_key(kOrgHash, base64_encode(key_of(2).view())));
  EXPECT_EQ(announced_proofs(keys, "dev-1", kOrgHash, 2),
            (std::vector<std::string>{compute_discovery_proof(key_of(2).view(), "dev-1", kOrgHash, 2),
                                      compute_discovery_proof(key_of(1).view(), "dev-1", kOrgHash, 2)}));
}

// A listening device without sockets or a clock: a test hands it datagrams through take and reads
// what accept_datagram did to the state and wrote to the logs.
struct Listener {
  LocalSyncState state;
  std::ostringstream out, err;
  // Must stay below the two streams, because it is built from them and members are made in the
  // order they are declared.
  LanLog log{out, err};
  Listener() {
    state.device_id = "me";
    state.org_hash = std::string(kOrgHash);
    state.status = SyncStatus::discovering();
  }
  DatagramOutcome take(const OrgKeyStore& keys, const DiscoveryDatagram& d, std::string ip, std::string at = "2026-01-01T00:00:00+00:00") {
    // The steady time is a fixed point, one hour after the clock's zero, so that no result depends
    // on when the test runs. The time of the sighting comes in separately, as text.
    return accept_datagram(state, d, ip, "me", kOrgHash, keys, at, std::chrono::steady_clock::time_point{} + 1h, log);
  }
};

// A datagram as a device of the same practice would send it. Without further arguments it has no
// name, authority 0 and no proof.
DiscoveryDatagram from(std::string id, std::uint32_t authority = 0, std::string proofs = {}) {
  return {std::move(id), 41235, std::string(kOrgHash), std::nullopt, authority, std::move(proofs)};
}

TEST(DiscoveryListener, DropsItsOwnAndOtherPracticesDatagramsAndAddsNewDevicesOnce) {
  auto keys = keyless();
  Listener l;
  EXPECT_EQ(l.take(keys, from("me"), "10.0.0.1"), DatagramOutcome::Own);
  auto foreign = from("other");
  // Nothing but the org hash differs from an acceptable datagram, so that alone decides the
  // outcome.
  foreign.org_hash = "0000000000000000";
  EXPECT_EQ(l.take(keys, foreign, "10.0.0.2"), DatagramOutcome::OtherOrganization);
  EXPECT_TRUE(l.state.peers.empty());
  EXPECT_EQ(l.take(keys, from("dev-b"), "10.0.0.3", "2026-01-01T00:00:01+00:00"), DatagramOutcome::Added);
  auto named = from("dev-b", 2);
  named.device_name = "Desk";
  EXPECT_EQ(l.take(keys, named, "10.0.0.3", "2026-01-01T00:00:06+00:00"), DatagramOutcome::Refreshed);
  ASSERT_EQ(l.state.peers.size(), 1u);
  // Taken after the last datagram, since adding a device could move the list's entries and leave
  // the reference pointing nowhere.
  const auto& p = l.state.peers[0];
  EXPECT_EQ(p.last_seen, "2026-01-01T00:00:06+00:00");
  EXPECT_EQ(p.device_name, std::optional<std::string>("Desk"));
  EXPECT_EQ(p.authority, 2u);
  // The whole output is compared: the refresh and the two dropped datagrams write no line.
  EXPECT_EQ(l.out.str(), "[LocalSync] Discovered new peer: dev-b at 10.0.0.3\n");
  // The election ran: "dev-b" < "me".
  EXPECT_EQ(l.state.leader_device_id, std::optional<std::string>("dev-b"));
  EXPECT_EQ(l.state.status, SyncStatus::connected());
}

TEST(DiscoveryListener, PeerTextIsEscapedInItsLogLine) {
  auto keys = keyless();
  Listener l;
  // The id carries a line break, an escape byte and U+009B, which is C2 9B in UTF-8. Written raw,
  // the line break would begin a second line that looks like the program's own.
  l.take(keys, from("evil\n[LocalSync] Started server on port 1\x1b[2J\xC2\x9B"), "10.0.0.9");
  EXPECT_EQ(l.out.str(),
            "[LocalSync] Discovered new peer: evil\\x0a[LocalSync] Started server on port 1\\x1b[2J\\u{9b} at 10.0.0.9\n");
}

TEST(DiscoveryListener, AKnownDeviceMovesOnlyWhenTheNewDatagramProvesTheKey) {
  const auto k = key_of(7);
  const auto valid = [&](std::string id, std::uint32_t a) { return compute_discovery_proof(k.view(), id, kOrgHash, a); };
  struct Case {
    std::string name;
    // A function and not a store, so that each case gets a fresh keyring inside the loop.
    std::function<OrgKeyStore()> keys;
    std::string new_proofs;
    bool moves;
  };
  // The second datagram claims authority 1 in each case. valid("dev-b", 9) is thus made with the
  // right key and still proves nothing, because it covers another authority than the one claimed.
  const Case cases[] = {
      {"proven", [&] { return holding(k); }, valid("dev-b", 1), true},
      {"no proof", [&] { return holding(k); }, "", false},
      {"another key's proof", [&] { return holding(k); }, compute_discovery_proof(key_of(8).view(), "dev-b", kOrgHash, 1), false},
      {"a proof of another authority", [&] { return holding(k); }, valid("dev-b", 9), false},
      {"this device holds no key", [&] { return keyless(); }, "", true},
      {"this device's key cannot be read",
       [&] {
         auto failing = std::make_shared<testing::FailingKeyring>(crypto::make_memory_keyring());
         // A failed read is not taken for a missing key. Without a key the address moves unproven,
         // as in the case above; here even a valid proof does not move it, since it cannot be
         // checked.
         failing->failing_reads[std::string(kOrgHash)] = "locked";
         return OrgKeyStore(failing, std::make_shared<OrgKeyCaches>());
       },
       valid("dev-b", 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = c.keys();
    Listener l;
    // The first datagram has a valid proof in each case, so the outcomes differ only through the
    // second one and the keys at hand.
    ASSERT_EQ(l.take(keys, from("dev-b", 1, valid("dev-b", 1)), "10.0.0.3", "2026-01-01T00:00:01+00:00"),
              DatagramOutcome::Added);
    const auto outcome = l.take(keys, from("dev-b", 1, c.new_proofs), "10.0.0.66", "2026-01-01T00:00:02+00:00");
    EXPECT_EQ(outcome, c.moves ? DatagramOutcome::Refreshed : DatagramOutcome::AddressNotProven);
    ASSERT_EQ(l.state.peers.size(), 1u);
    EXPECT_EQ(l.state.peers[0].ip_address, c.moves ? "10.0.0.66" : "10.0.0.3");
    // A refused datagram refreshes nothing: a silent device still expires.
    EXPECT_EQ(l.state.peers[0].last_seen, c.moves ? "2026-01-01T00:00:02+00:00" : "2026-01-01T00:00:01+00:00");
  }
}

TEST(DiscoveryListener, TheListOfDevicesIsBounded) {
  auto keys = keyless();
  Listener l;
  const auto address = [](std::size_t i) { return "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200); };
  for (std::size_t i = 0; i < kMaxPeers; ++i) {
    ASSERT_EQ(l.take(keys, from("dev-" + std::to_string(i)), address(i)), DatagramOutcome::Added);
  }
  EXPECT_EQ(l.take(keys, from("one-too-many"), "10.9.9.9"), DatagramOutcome::ListFull);
  EXPECT_EQ(l.state.peers.size(), kMaxPeers);
  // A full list turns away new devices, not the ones it already holds.
  EXPECT_EQ(l.take(keys, from("dev-3"), address(3)), DatagramOutcome::Refreshed);
}

// A forged datagram for a device that proved the key, even from its own address, changes nothing of
// its entry: not its port, authority, proofs or last sighting.
TEST(DiscoveryListener, AProvenDeviceChangesOnlyOnADatagramThatProvesTheKey) {
  const auto k = key_of(7);
  auto keys = holding(k);
  Listener l;
  const std::string proof = compute_discovery_proof(k.view(), "dev-host", kOrgHash, 3);
  ASSERT_EQ(l.take(keys, from("dev-host", 3, proof), "10.0.0.3", "2026-01-01T00:00:01+00:00"), DatagramOutcome::Added);
  // A copy and not a reference, so that the entry can be compared with what it was before the
  // forged datagrams.
  const LanPeer before = l.state.peers[0];
  EXPECT_TRUE(before.proven);
  // Three ways to fail: no proof at all, a real proof of authority 3 sent with a claim of 9, and a
  // proof made with another key.
  for (const auto& forged : {from("dev-host", 0, ""), from("dev-host", 9, proof),
                             from("dev-host", 3, compute_discovery_proof(key_of(8).view(), "dev-host", kOrgHash, 3))}) {
    DiscoveryDatagram d = forged;
    // A port the entry does not have, so that a datagram taken by mistake would show in the
    // comparison below.
    d.ws_port = 41299;
    EXPECT_EQ(l.take(keys, d, "10.0.0.3", "2026-01-01T00:00:02+00:00"), DatagramOutcome::NotProven);
    ASSERT_EQ(l.state.peers.size(), 1u);
    EXPECT_EQ(l.state.peers[0], before);
  }
  DiscoveryDatagram again = from("dev-host", 3, proof);
  // The proof covers the device, the organization and the authority but not the port, so a host
  // that starts again on another port is refreshed with the same proof.
  again.ws_port = 41236;
  EXPECT_EQ(l.take(keys, again, "10.0.0.3", "2026-01-01T00:00:03+00:00"), DatagramOutcome::Refreshed);
  EXPECT_EQ(l.state.peers[0].ws_port, 41236);
  EXPECT_EQ(l.state.peers[0].last_seen, "2026-01-01T00:00:03+00:00");
}

// A host heard while this device had no key yet (it had not joined): once the key is here, a datagram
// forged from the host's address that proves nothing changes nothing, before the host's next real
// one too; the proof the host sent then is proof enough.
TEST(DiscoveryListener, ADeviceHeardBeforeTheKeyCameIsProvenByTheProofItSentThen) {
  const auto k = key_of(7);
  auto keys = keyless();
  Listener l;
  const std::string proof = compute_discovery_proof(k.view(), "dev-host", kOrgHash, 3);
  ASSERT_EQ(l.take(keys, from("dev-host", 3, proof), "10.0.0.3", "2026-01-01T00:00:01+00:00"), DatagramOutcome::Added);
  // Without a key the proof cannot be checked. It is kept in the entry all the same, and the steps
  // below depend on that.
  EXPECT_FALSE(l.state.peers[0].proven);
  // Goes into the same store the listener reads, so the next datagram already meets the key.
  ASSERT_TRUE(keys.store_org_channel_key(kOrgHash, base64_encode(k.view())));
  DiscoveryDatagram forged = from("dev-host", 0, "");
  forged.ws_port = 41299;
  EXPECT_EQ(l.take(keys, forged, "10.0.0.3", "2026-01-01T00:00:02+00:00"), DatagramOutcome::NotProven);
  ASSERT_EQ(l.state.peers.size(), 1u);
  EXPECT_EQ(l.state.peers[0].ws_port, 41235);
  EXPECT_EQ(l.state.peers[0].authority, 3u);
  EXPECT_EQ(l.state.peers[0].authority_proof, proof);
  // Set while the forged datagram was being handled: the kept proof was checked against the new
  // key, and from then on the entry counted as proven. That is why the datagram without a proof
  // was refused although it came from the known address.
  EXPECT_TRUE(l.state.peers[0].proven);
  // A device that announced no proof then stays as open as before: its own address refreshes it.
  ASSERT_EQ(l.take(keys, from("dev-new"), "10.0.0.4"), DatagramOutcome::Added);
  DiscoveryDatagram moved = from("dev-new", 1, "");
  moved.ws_port = 41240;
  EXPECT_EQ(l.take(keys, moved, "10.0.0.4"), DatagramOutcome::Refreshed);
  EXPECT_EQ(l.state.peers[1].ws_port, 41240);
}

// A flood of unproven device ids: at most kMaxUnprovenPerAddress from one address, and once the list
// is full of them from many addresses a device that proves the key still gets in.
TEST(DiscoveryListener, UnprovenDevicesAreBoundedPerAddressAndGiveWayToProvenOnes) {
  const auto k = key_of(7);
  auto keys = holding(k);
  Listener l;
  // These devices prove nothing although this device holds the key, and that makes them count
  // toward the limit of their address.
  for (std::size_t i = 0; i < kMaxUnprovenPerAddress; ++i)
    ASSERT_EQ(l.take(keys, from("flood-" + std::to_string(i)), "10.0.5.5"), DatagramOutcome::Added);
  EXPECT_EQ(l.take(keys, from("flood-more"), "10.0.5.5"), DatagramOutcome::AddressFull);
  for (std::size_t i = l.state.peers.size(); i < kMaxPeers; ++i) {
    ASSERT_EQ(l.take(keys, from("spread-" + std::to_string(i)), "10.1." + std::to_string(i / 4) + ".1"),
              DatagramOutcome::Added);
  }
  ASSERT_EQ(l.state.peers.size(), kMaxPeers);
  // Comes from an unused address, so it is the full list that turns it away and not the limit per
  // address.
  EXPECT_EQ(l.take(keys, from("unproven-late"), "10.2.0.1"), DatagramOutcome::ListFull);
  const std::string proof = compute_discovery_proof(k.view(), "dev-host", kOrgHash, 1);
  EXPECT_EQ(l.take(keys, from("dev-host", 1, proof), "10.0.0.3"), DatagramOutcome::Added);
  // The length is the same as before: one unproven entry gave way to the proven device.
  EXPECT_EQ(l.state.peers.size(), kMaxPeers);
  EXPECT_TRUE(std::any_of(l.state.peers.begin(), l.state.peers.end(),
                          [](const LanPeer& p) { return p.device_id == "dev-host" && p.proven; }));
  EXPECT_EQ(l.state.leader_device_id, std::optional<std::string>("dev-host")) << "the proven one is elected";
}

// The text has to be a valid RFC 3339 time, because the result of the parse is used as it is.
std::chrono::system_clock::time_point at(std::string_view text) { return parse_rfc3339(text)->time_point(); }

TEST(PeerExpiry, KeepsAPeerAtExactlyFifteenSecondsAndDropsItJustAfter) {
  auto keys = keyless();
  LocalSyncState s;
  s.device_id = "zz-me";
  s.status = SyncStatus::connected();
  // Set by hand, without an election. That it still says "a" after the first pass shows that no
  // election ran.
  s.leader_device_id = "a";
  LanPeer a, b, unparsable;
  a.device_id = "a";
  a.last_seen = "2026-01-01T00:00:00+00:00";
  a.is_leader = true;
  b.device_id = "b";
  b.last_seen = "2026-01-01T00:00:00.001+00:00";
  // The address and port are needed further down, where the host is looked up by them and not by
  // its id.
  b.ip_address = "10.0.0.2";
  b.ws_port = 41235;
  unparsable.device_id = "c";
  // A sighting that is no time gives no age, so this entry does not expire in the passes below.
  unparsable.last_seen = "yesterday";
  s.peers = {a, b, unparsable};
  std::ostringstream out, err;
  LanLog log(out, err);
  const auto now = std::chrono::steady_clock::time_point{} + 1h;

  // "a" is exactly 15 s old here and "b" 14.999 s; the limit itself still counts as heard.
  EXPECT_TRUE(expire_peers_pass(s, at("2026-01-01T00:00:15+00:00"), keys, now, log).empty());
  EXPECT_EQ(s.peers.size(), 3u);
  EXPECT_EQ(s.leader_device_id, std::optional<std::string>("a"));  // nothing removed: no election

  // One millisecond later "a" is 15.001 s old and goes, while "b" is now at exactly 15 s and
  // stays.
  EXPECT_EQ(expire_peers_pass(s, at("2026-01-01T00:00:15.001+00:00"), keys, now, log), std::vector<std::string>{"a"});
  EXPECT_EQ(out.str(), "[LocalSync] Peer timed out: a\n");
  // The election ran without the leader that went silent.
  EXPECT_EQ(s.leader_device_id, std::optional<std::string>("b"));
  EXPECT_EQ(s.status, SyncStatus::connected());

  // The new host's port found closed: the next pass drops it however recently it was heard.
  EXPECT_TRUE(leave_silent_host_to_expiry(s, "10.0.0.2", 41235));
  EXPECT_FALSE(leave_silent_host_to_expiry(s, "10.0.0.2", 41235)) << "marked once";
  // Reached after all (its server was starting again): it stays until it is silent for long.
  {
    // A copy, so that the host reached again in this block is still marked in s for the pass after
    // it.
    LocalSyncState reached = s;
    EXPECT_FALSE(keep_reached_host(reached, "10.0.0.2", 41236, "2026-01-01T00:00:15.001+00:00")) << "another port";
    EXPECT_TRUE(keep_reached_host(reached, "10.0.0.2", 41235, "2026-01-01T00:00:15.001+00:00"));
    // The call before took the mark away, so there is nothing left to keep.
    EXPECT_FALSE(keep_reached_host(reached, "10.0.0.2", 41235, "2026-01-01T00:00:16+00:00")) << "not marked now";
    // With its first sighting "b" would be 15.001 s old here and be removed. It stays because
    // keep_reached_host gave it the time of the contact, one millisecond ago.
    EXPECT_TRUE(expire_peers_pass(reached, at("2026-01-01T00:00:15.002+00:00"), keys, now, log).empty());
    EXPECT_EQ(reached.leader_device_id, std::optional<std::string>("b"));
  }
  EXPECT_EQ(expire_peers_pass(s, at("2026-01-01T00:00:15.002+00:00"), keys, now, log), std::vector<std::string>{"b"});
  EXPECT_NE(s.leader_device_id, std::optional<std::string>("b")) << "elected again without it";
  ASSERT_EQ(s.peers.size(), 1u);  // the unparsable one stays
  s.peers.clear();
  s.status = SyncStatus::connected();
  // The list is empty before the pass, so nothing is removed, and the device goes back from
  // connected to discovering. In the next test the pass itself removes the last peer, and there
  // the device ends up leading.
  expire_peers_pass(s, at("2026-01-01T00:00:25+00:00"), keys, now, log);
  EXPECT_EQ(s.status, SyncStatus::discovering());
}

TEST(PeerExpiry, TheLastPeerGoneLeavesThisDeviceLeading) {
  auto keys = keyless();
  LocalSyncState s;
  s.device_id = "zz-me";
  s.status = SyncStatus::connected();
  LanPeer a;
  a.device_id = "a";
  a.last_seen = "2026-01-01T00:00:00+00:00";
  s.peers = {a};
  std::ostringstream out, err;
  LanLog log(out, err);
  // The peer is 60 s old and is removed, so an election runs in which this device is the only one
  // left.
  expire_peers_pass(s, at("2026-01-01T00:01:00+00:00"), keys, std::chrono::steady_clock::time_point{} + 1h, log);
  EXPECT_TRUE(s.peers.empty());
  EXPECT_TRUE(s.is_leader);
  EXPECT_EQ(s.status, SyncStatus::leader());
}

TEST(DiscoveryListener, TheBindFailureSaysWhatToDo) {
  // Pins the full wording, with the port and the system's reason in brackets. The coordinator's
  // test builds its expected message with the same function, so a change of the text shows up
  // here.
  EXPECT_EQ(listener_bind_failure("Address already in use"),
            "Could not listen for other devices on this network (port 41234 is in use: Address already in use). Sync "
            "will not find peers until this is resolved.");
}

}  // namespace
}  // namespace kalvoro::local_sync
