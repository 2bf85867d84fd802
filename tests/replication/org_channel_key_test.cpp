// The organization channel key in the keyring (the real Secret Service when the run has one): the
// org hash, key texts, epochs, rotations, keys that cannot be read, and the caches that keep the
// keyring out of the hot path without letting two devices share a key.
#include "replication/org_channel_key.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "core/hash.hpp"
#include "crypto/cipher.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/transport_state.hpp"
#include "support/counting_keyring.hpp"
#include "support/scoped_keyring.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::local_sync {
namespace {

using testing::CountingKeyring;
using testing::FailingKeyring;
using testing::ScopedKeyring;

constexpr std::string_view kOrg = "0f3c2b1a9e8d7c6b";  // an org hash

// Gives the base64 of 32 equal bytes: 44 characters, the last of them one padding sign.
std::string key_text(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return base64_encode(std::span<const std::uint8_t>(k.data(), k.size()));
}

std::string text_of(const crypto::Key32& key) { return base64_encode(key.view()); }

// Every call makes new, empty caches. A second store over the same keyring therefore behaves like
// a restarted process and sees only what really reached the keyring, which the tests below use to
// tell cached from stored state.
OrgKeyStore store_over(std::shared_ptr<crypto::Keyring> keyring) {
  return OrgKeyStore(std::move(keyring), std::make_shared<OrgKeyCaches>());
}

TEST(OrgHash, IsTheStartOfTheDigestOfTheIdsUtf8Bytes) {
  // The hash is the first 16 hex digits, or 8 bytes, of the SHA-256 digest in lower case.
  EXPECT_EQ(compute_org_hash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(compute_org_hash("abc"), "ba7816bf8f01cfea");
  // "Clínica" hashed over its UTF-8 bytes (í = C3 AD), not over Latin-1.
  EXPECT_EQ(compute_org_hash("Cl\xC3\xADnica"), sha256_hex("Cl\xC3\xADnica").substr(0, 16));
  // The second spelling has the single Latin-1 byte ED for the í, so equal hashes would mean the
  // text had been converted before hashing.
  EXPECT_NE(compute_org_hash("Cl\xC3\xADnica"), compute_org_hash("Cl\xEDnica"));
}

TEST(OrgChannelKey, Key32TextsAreTrimmedButMustDecodeToExactly32Bytes) {
  const std::string good = key_text(7);
  // The 31 and 33 byte texts are valid base64 and fail on length alone. Whitespace is accepted
  // only around the text, and the key that comes out must be the same with or without it.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {good, true},
      {"  " + good + "\n", true},
      {"\t" + good + "\r\n", true},
      {base64_encode(std::string(31, 'a')), false},
      {base64_encode(std::string(33, 'a')), false},
      {"not base64 at all!", false},
      {good.substr(0, 43), false},  // padding missing
      {"", false},
  };
  for (const auto& c : cases) {
    auto key = decode_key32_b64(c.text);
    EXPECT_EQ(key.has_value(), c.accepted) << c.text;
    if (key) {
      EXPECT_EQ(text_of(*key), good);
    }
  }
}

TEST(OrgChannelKey, StoringTakesTheTextAsGivenAndNamesWhatIsWrong) {
  auto keyring = std::make_shared<ScopedKeyring>();
  auto keys = store_over(keyring);
  // Storing is stricter than decode_key32_b64: the trailing newline that is trimmed there is an
  // error here.
  auto trailing = keys.store_org_channel_key(kOrg, key_text(1) + "\n");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().starts_with("invalid org channel key base64: ")) << trailing.error();
  auto short_key = keys.store_org_channel_key(kOrg, base64_encode(std::string(16, 'k')));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error(), "org channel key must be 32 bytes, got 16");
  // Asking the same store shows that the refused texts reached neither its cache nor the keyring.
  EXPECT_TRUE(keys.load_org_channel_key(kOrg).missing());

  ASSERT_TRUE(keys.store_org_channel_key(kOrg, key_text(2)));
  // What the keyring keeps is base64 of the key's own base64 text (60 characters).
  auto raw = keyring->get(kOrgChannelKeyService, kOrg);
  ASSERT_TRUE(raw);
  // The key is encoded twice: 32 bytes become 44 characters, and those 44 bytes become 60. Code
  // that reads the raw entry must undo both layers.
  EXPECT_EQ(raw->size(), 60u);
  EXPECT_EQ(*raw, base64_encode(key_text(2)));
  // A fresh cache reads it back from the keyring.
  auto again = store_over(keyring).load_org_channel_key(kOrg);
  ASSERT_TRUE(again.found());
  EXPECT_EQ(text_of(again.key), key_text(2));
}

TEST(OrgChannelKey, EpochTextsReadAsUnsignedDecimalOrZero) {
  auto keyring = std::make_shared<ScopedKeyring>();
  // Surrounding spaces and a leading plus are accepted, and everything else that is not a whole
  // decimal number reads as 0. The largest 64-bit value is kept, while one more reads as 0 and is
  // not held at the maximum. No error is reported, so a caller cannot tell a damaged epoch from an
  // absent one.
  const struct {
    std::string stored;
    std::uint64_t reads;
  } cases[] = {
      {"+7", 7},  {" 7 ", 7}, {"7", 7},   {"-1", 0}, {"7a", 0}, {"", 0}, {"+", 0},
      {"18446744073709551615", 18446744073709551615ULL}, {"18446744073709551616", 0}, {"0x10", 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(crypto::keyring_set_bytes(*keyring, kOrgChannelKeyService, epoch_account(kOrg), as_bytes(c.stored)));
    // Each case needs a fresh store, since a cached epoch could answer for the text written in an
    // earlier round.
    EXPECT_EQ(store_over(keyring).load_org_key_epoch(kOrg), c.reads) << "'" << c.stored << "'";
  }
  auto keys = store_over(keyring);
  keys.store_org_key_epoch(kOrg, 41);
  // The first read may be served by the cache, and the next one, through a new store, proves that
  // the epoch was also written to the keyring.
  EXPECT_EQ(keys.load_org_key_epoch(kOrg), 41u);
  EXPECT_EQ(store_over(keyring).load_org_key_epoch(kOrg), 41u);
  EXPECT_EQ(store_over(keyring).load_org_key_epoch("another0000hash1"), 0u);
}

TEST(OrgChannelKey, TwoRotationsKeepTheKeyTheSecondReplacedAndRaiseTheEpochByTwo) {
  auto keyring = std::make_shared<ScopedKeyring>();
  auto keys = store_over(keyring);
  auto original = keys.load_or_create_org_channel_key(kOrg);
  ASSERT_TRUE(original);
  // Starting from 5 shows that a rotation adds to the stored epoch: 5 becomes 6 and then 7.
  keys.store_org_key_epoch(kOrg, 5);
  ASSERT_TRUE(keys.replace_org_channel_key(kOrg));
  auto first = keys.load_org_channel_key(kOrg);
  ASSERT_TRUE(first.found());
  EXPECT_NE(text_of(first.key), text_of(*original));
  ASSERT_TRUE(keys.replace_org_channel_key(kOrg));
  auto second = keys.load_org_channel_key(kOrg);
  auto prev = keys.load_org_channel_key(previous_key_account(kOrg));
  ASSERT_TRUE(second.found() && prev.found());
  // Only one previous key is kept. The second rotation overwrites that slot with the first
  // rotation's key, so the original key is no longer held in either account.
  EXPECT_EQ(text_of(prev.key), text_of(first.key));
  EXPECT_NE(text_of(second.key), text_of(first.key));
  EXPECT_EQ(keys.load_org_key_epoch(kOrg), 7u);
  // The keyring agrees once the caches are gone.
  auto fresh = store_over(keyring);
  EXPECT_EQ(text_of(fresh.load_org_channel_key(kOrg).key), text_of(second.key));
  EXPECT_EQ(text_of(fresh.load_org_channel_key(previous_key_account(kOrg)).key), text_of(first.key));
  EXPECT_EQ(fresh.load_org_key_epoch(kOrg), 7u);
}

TEST(OrgChannelKey, TheLargestEpochStaysTheLargest) {
  auto keys = store_over(std::make_shared<ScopedKeyring>());
  // Adding one to the maximum would wrap to 0, which is also what an absent epoch reads as. The
  // epoch stays put instead, and the rotation itself still succeeds.
  keys.store_org_key_epoch(kOrg, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(keys.replace_org_channel_key(kOrg));
  EXPECT_EQ(keys.load_org_key_epoch(kOrg), std::numeric_limits<std::uint64_t>::max());
}

TEST(OrgChannelKey, AKeyThatCannotBeReadIsNeverReplacedExceptByARotation) {
  auto inner = std::make_shared<ScopedKeyring>();
  // The key goes in through a separate store, so it is not in the cache of the store under test,
  // where it would hide the failing read.
  ASSERT_TRUE(store_over(inner).store_org_channel_key(kOrg, key_text(3)));
  auto failing = std::make_shared<FailingKeyring>(inner);
  // Only reads of this one account fail. Writes still pass to the inner keyring, which is what
  // lets the rotation further down succeed.
  failing->failing_reads[std::string(kOrg)] = "the keyring is locked";
  auto keys = store_over(failing);

  auto loaded = keys.load_org_channel_key(kOrg);
  EXPECT_TRUE(loaded.unreadable());
  EXPECT_NE(loaded.cause.find("the keyring is locked"), std::string::npos);
  // Creation is allowed only when the key is missing. Treating an unreadable key as missing would
  // overwrite one that may become readable again once the keyring is unlocked.
  auto created = keys.load_or_create_org_channel_key(kOrg);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), kUnreadableOrgKeyError);
  // Nothing was written over it.
  EXPECT_EQ(text_of(store_over(inner).load_org_channel_key(kOrg).key), key_text(3));

  // Stored text that is not base64 inside is unreadable too, and likewise kept.
  ASSERT_TRUE(crypto::keyring_set_bytes(*inner, kOrgChannelKeyService, "badbadbadbadbad1", as_bytes("%%%")));
  EXPECT_TRUE(store_over(inner).load_org_channel_key("badbadbadbadbad1").unreadable());
  EXPECT_FALSE(store_over(inner).load_or_create_org_channel_key("badbadbadbadbad1"));
  // This entry decodes cleanly through both layers but gives 16 bytes, so a wrong length also
  // counts as unreadable and not as missing.
  ASSERT_TRUE(crypto::keyring_set_bytes(*inner, kOrgChannelKeyService, "shortshortshort1",
                                        as_bytes(base64_encode(std::string(16, 'x')))));
  EXPECT_TRUE(store_over(inner).load_org_channel_key("shortshortshort1").unreadable());

  // A rotation replaces it, with no previous key, and raises the epoch.
  ASSERT_TRUE(keys.replace_org_channel_key(kOrg));
  // Reads of this account still fail in the keyring, so the new key can only come from the cache
  // that the rotation filled.
  EXPECT_TRUE(keys.load_org_channel_key(kOrg).found());
  // The old key could not be read, so there was nothing to move into the previous slot.
  EXPECT_TRUE(keys.load_org_channel_key(previous_key_account(kOrg)).missing());
  EXPECT_EQ(keys.load_org_key_epoch(kOrg), 1u);
}

TEST(OrgChannelKey, AKeyStoredWhileTheKeyringFailsServesTheRestOfTheProcess) {
  auto inner = std::make_shared<ScopedKeyring>();
  auto failing = std::make_shared<FailingKeyring>(inner);
  // The write fails, yet creation reports success and the key lives in the cache alone. Without
  // that cache, the next load would find nothing and each call would make a different key.
  failing->failing_writes[std::string(kOrg)] = "no keyring";
  auto keys = store_over(failing);
  auto created = keys.load_or_create_org_channel_key(kOrg);
  ASSERT_TRUE(created);
  EXPECT_EQ(text_of(keys.load_org_channel_key(kOrg).key), text_of(*created));
  // After a restart (a fresh cache) it reads as missing: the keyring never got it.
  EXPECT_TRUE(store_over(inner).load_org_channel_key(kOrg).missing());
}

TEST(OrgChannelKey, TwoDevicesInOneProcessKeepTheirOwnKeys) {
  testing::TempDir dir;
  auto a = AppContext::for_tests(dir.path() / "a", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  auto b = AppContext::for_tests(dir.path() / "b", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  // Both devices use the same org hash, so a cache shared by the whole process and keyed by that
  // hash would hand the second device's key to the first. The epoch of 3 set on one must not show
  // on the other either.
  ASSERT_TRUE(org_key_store(*a).store_org_channel_key(kOrg, key_text(0xA)));
  ASSERT_TRUE(org_key_store(*b).store_org_channel_key(kOrg, key_text(0xB)));
  org_key_store(*a).store_org_key_epoch(kOrg, 3);
  EXPECT_EQ(text_of(org_key_store(*a).load_org_channel_key(kOrg).key), key_text(0xA));
  EXPECT_EQ(text_of(org_key_store(*b).load_org_channel_key(kOrg).key), key_text(0xB));
  EXPECT_EQ(org_key_store(*b).load_org_key_epoch(kOrg), 0u);
}

TEST(OrgChannelKey, OnceReadAKeyIsNotAskedOfTheKeyringAgainButAMissingOneIs) {
  auto counting = std::make_shared<CountingKeyring>();
  // Writing straight to the keyring leaves the store's cache empty, so the first load has to read
  // and the other 49 must not.
  ASSERT_TRUE(crypto::keyring_set_bytes(*counting, kOrgChannelKeyService, kOrg, as_bytes(key_text(9))));
  auto keys = store_over(counting);
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(keys.load_org_channel_key(kOrg).found());
    EXPECT_TRUE(keys.load_org_channel_key(previous_key_account(kOrg)).missing());
  }
  EXPECT_EQ(counting->reads(std::string(kOrg)), 1);
  // A missing key is not remembered: 50 loads make 50 reads. This lets a key that is added to the
  // keyring later be found without a restart.
  EXPECT_EQ(counting->reads(previous_key_account(kOrg)), 50);
}

// Runs the coroutine to its end on a private io_context and returns the number of devices told. A
// failure also returns 0, so the EXPECT is what separates it from a rotation with nobody
// connected.
std::size_t rotate(OrgKeyStore keys, SharedServerState server) {
  boost::asio::io_context io;
  std::optional<Result<std::size_t>> out;
  boost::asio::co_spawn(io, rotate_org_channel_key(std::move(keys), std::string(kOrg), std::move(server)),
                        [&](std::exception_ptr, Result<std::size_t> r) { out = std::move(r); });
  io.run();
  EXPECT_TRUE(out && *out);
  return out && *out ? **out : 0;
}

TEST(OrgChannelKey, ARotationAsksEveryConnectedDeviceToReconnectAndRekey) {
  auto keys = store_over(std::make_shared<ScopedKeyring>());
  ASSERT_TRUE(keys.load_or_create_org_channel_key(kOrg));
  // Without a server: nobody to tell, but the key is replaced all the same.
  const std::string before = text_of(keys.load_org_channel_key(kOrg).key);
  EXPECT_EQ(rotate(keys, nullptr), 0u);
  // rotate was given a copy of the store, so seeing the new key here also shows that copies share
  // their caches. Otherwise this store would go on serving the old key.
  EXPECT_NE(text_of(keys.load_org_channel_key(kOrg).key), before);
  EXPECT_EQ(keys.load_org_key_epoch(kOrg), 1u);

  auto server = std::make_shared<RwLocked<SyncServerState>>();
  // The subscription must exist before the rotation sends its signal. The lambda also ends the
  // life of the write guard, so the lock is free when the rotation needs the state.
  auto watcher = [&] {
    auto w = server->try_write();
    (*w)->connected["dev-a"] = ConnectedDevice{"dev-a", std::nullopt, "", {}};
    (*w)->connected["dev-b"] = ConnectedDevice{"dev-b", std::nullopt, "", {}};
    return (*w)->close_signal.subscribe();
  }();
  EXPECT_EQ(rotate(keys, server), 2u);
  // try_recv does not wait, so the close reason must already be queued when the rotation returns.
  EXPECT_EQ(watcher.try_recv(), std::optional<Received<CloseReason>>(CloseReason::KeyReplaced));
  EXPECT_EQ(keys.load_org_key_epoch(kOrg), 2u);
}

TEST(SealedFrames, DoNotOpenUnderAnotherOrgHashEvenWithTheSameKey) {
  auto keys = store_over(std::make_shared<ScopedKeyring>());
  auto key = keys.load_or_create_org_channel_key(kOrg);
  ASSERT_TRUE(key);
  auto sealed = encrypt_sync_message(key->view(), kOrg, SyncMessage::make<MessageKind::Ping>(PingPayload{"1", false}));
  ASSERT_TRUE(sealed);
  const EncryptedPayload payload = *sealed->get<MessageKind::Encrypted>();
  auto opened = decrypt_sync_message(key->view(), "another0000hash1", payload);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("decrypt: ")) << opened.error();
  // The same key and payload open under the right hash, which shows that the failure above came
  // from the org hash alone.
  EXPECT_TRUE(decrypt_sync_message(key->view(), kOrg, payload));
}

}  // namespace
}  // namespace kalvoro::local_sync
