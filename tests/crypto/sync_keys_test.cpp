// Setting up the sync keys: a new master key with its phrase, restoring it from the phrase on
// another device, the device secret kept or made, and every failure leaving the state as it was.
// The keys go to the real keyring when the run has one (with-keyring.sh).
#include "crypto/sync_keys.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/codec.hpp"
#include "crypto/cipher.hpp"
#include "crypto/kdf.hpp"
#include "support/scoped_keyring.hpp"

namespace kalvoro::crypto {
namespace {

using testing::FailingKeyring;
using testing::ScopedKeyring;

// Reads a key back from the keyring for comparison with the state. Any failed read gives nullopt,
// whether the entry is missing, undecodable or blocked, so an empty result alone does not prove
// that nothing was written.
std::optional<Bytes> stored(Keyring& k, std::string_view account) {
  auto v = keyring_get_bytes(k, kAppService, account);
  if (!v) return std::nullopt;
  return *v;
}

// Copies a key into the type stored() returns, so the two can be compared byte for byte.
Bytes bytes_of(const Key32& k) { return Bytes(k.begin(), k.end()); }

// A valid phrase with a fixed master key. The bad phrases further down are variations of it, each
// with one fault.
std::string canonical_phrase() {
  return "legal winner thank year wave sausage worth useful legal winner thank yellow";
}

TEST(SyncKeys, BootstrapThenRestoreOnAnotherDevice) {
  auto first_keyring = std::make_shared<ScopedKeyring>();
  CryptoState first;
  EXPECT_FALSE(crypto_bootstrap_status(first));
  // The public key is computed from the device secret, so without one there is an error and not an
  // empty string.
  EXPECT_EQ(device_public_key(first).error(), "device keypair not bootstrapped");

  auto made = crypto_bootstrap(first, *first_keyring);
  ASSERT_TRUE(made.has_value()) << made.error();
  std::istringstream words(made->recovery_phrase);
  std::vector<std::string> list;
  for (std::string w; words >> w;) list.push_back(w);
  ASSERT_EQ(list.size(), 12u);
  EXPECT_TRUE(crypto_bootstrap_status(first));
  EXPECT_EQ(made->device_public_key, *device_public_key(first));
  // 32 key bytes in base64: 11 groups of 4 characters, the last one padded, make 44.
  EXPECT_EQ(made->device_public_key.size(), 44u);
  // Both keys reached the keyring.
  EXPECT_EQ(stored(*first_keyring, kSyncMasterKeyAccount), bytes_of(*first.master_key));
  EXPECT_EQ(stored(*first_keyring, kSyncDeviceSecretAccount), bytes_of(*first.device_secret));
  // A second set-up would replace the master key, and the phrase handed out the first time would
  // no longer match it.
  EXPECT_EQ(crypto_bootstrap(first, *first_keyring).error(), "crypto already bootstrapped");

  // The second device types the words with capitals and runs of blanks.
  std::string typed = "  ";
  // "legal" becomes "Legal" followed by blanks, tabs and a line feed. The word list is lower case,
  // so this passes only if the restore normalises the text before parsing it.
  for (const auto& w : list) {
    std::string upper = w;
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    typed += upper + " \t \n ";
  }
  auto second_keyring = std::make_shared<ScopedKeyring>();
  CryptoState second;
  auto restored = crypto_restore_from_phrase(second, *second_keyring, typed);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_TRUE(second.bootstrapped());
  // The master key comes from the phrase alone, so both devices hold the same one and can read the
  // same data, while the device secret is not part of the phrase.
  EXPECT_EQ(bytes_of(*second.master_key), bytes_of(*first.master_key));
  EXPECT_NE(*restored, made->device_public_key);  // its own device key
  EXPECT_EQ(stored(*second_keyring, kSyncMasterKeyAccount), bytes_of(*first.master_key));
  EXPECT_EQ(stored(*second_keyring, kSyncDeviceSecretAccount), bytes_of(*second.device_secret));

  // Reloaded from the keyring at the next start, the device is set up.
  std::ostringstream err;
  // Builds a state from nothing but the keyring, which shows that what the restore wrote is
  // complete and in the form the loader reads. Silence on err means that neither read was reported
  // as failed.
  auto reloaded = load_crypto_state(*second_keyring, err);
  EXPECT_TRUE(reloaded.bootstrapped());
  EXPECT_EQ(err.str(), "");
}

TEST(SyncKeys, RestoreChoosesTheDeviceSecret) {
  auto master = derive_key_from_phrase(canonical_phrase());
  ASSERT_TRUE(master.has_value());
  // Kept: the device already holds a secret; its public key does not change; the master key is replaced.
  {
    auto k = std::make_shared<ScopedKeyring>();
    CryptoState s;
    s.device_secret = generate_random_key();
    s.master_key = generate_random_key();
    // Taken before the restore, because the call changes the state in place.
    const std::string before = *device_public_key(s);
    auto r = crypto_restore_from_phrase(s, *k, canonical_phrase());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, before);
    EXPECT_EQ(bytes_of(*s.master_key), bytes_of(*master));
  }
  // Adopted: the keyring holds a 32-byte secret the state did not load.
  {
    auto k = std::make_shared<ScopedKeyring>();
    const Key32 secret = generate_random_key();
    // Written only to the keyring, while the state below starts empty, so the restore has to look
    // there before it makes a new secret.
    ASSERT_TRUE(keyring_set_bytes(*k, kAppService, kSyncDeviceSecretAccount, secret.view()));
    CryptoState s;
    auto r = crypto_restore_from_phrase(s, *k, canonical_phrase());
    ASSERT_TRUE(r.has_value()) << r.error();
    // Computed from the secret stored above; a freshly made one would give another public key.
    EXPECT_EQ(*r, x25519_public_key_b64(secret.view()));
  }
  // New: a stored secret of the wrong length, or undecodable, is replaced by a fresh one.
  for (std::string bad : {base64_encode(Bytes(16, 1)), std::string("not base64!")}) {
    auto k = std::make_shared<ScopedKeyring>();
    ASSERT_TRUE(keyring_set(*k, kAppService, kSyncDeviceSecretAccount, bad));
    CryptoState s;
    s.key_read_failed = true;  // a restore does not refuse over the start-up read
    auto r = crypto_restore_from_phrase(s, *k, canonical_phrase());
    ASSERT_TRUE(r.has_value()) << r.error();
    // The new secret has to overwrite the bad entry. If it lived only in memory, the device would
    // have another key after the next start.
    EXPECT_EQ(stored(*k, kSyncDeviceSecretAccount), bytes_of(*s.device_secret));
  }
}

TEST(SyncKeys, FailuresLeaveTheStateAlone) {
  const std::string unreadable_at_start =
      "Could not read this device's existing keys from the OS keychain, so setting up new ones would overwrite them "
      "and lock you out of your own encrypted data. This is usually temporary. Close and reopen Kalvoro, and if it "
      "persists, restore from your recovery phrase instead.";
  {
    auto k = std::make_shared<ScopedKeyring>();
    CryptoState s;
    // Set when a key could not be read at start-up, which is not the same as having no key. A
    // bootstrap refuses on it because it might overwrite a key that is still there; a restore goes
    // on, as shown above.
    s.key_read_failed = true;
    EXPECT_EQ(crypto_bootstrap(s, *k).error(), unreadable_at_start);
    EXPECT_FALSE(stored(*k, kSyncMasterKeyAccount));
  }
  {
    auto k = std::make_shared<ScopedKeyring>();
    CryptoState s;
    // The status asks for both keys, but the refusal needs only one. With just the master key set
    // the device does not count as set up, and still a bootstrap may not replace that key.
    s.master_key = generate_random_key();  // only one of the two
    EXPECT_FALSE(crypto_bootstrap_status(s));
    EXPECT_EQ(crypto_bootstrap(s, *k).error(), "crypto already bootstrapped");
  }
  {
    auto failing = std::make_shared<FailingKeyring>(std::make_shared<ScopedKeyring>());
    // Only reads of this account fail, so the check of the master key account below really reads
    // the keyring.
    failing->failing_reads["sync-device-secret-v1"] = "the keyring is locked";
    CryptoState s;
    auto r = crypto_restore_from_phrase(s, *failing, canonical_phrase());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "Could not read this device's key from the OS keychain. Restoring now would have to create a new one, and "
              "this device would stop receiving its private conversations. This is usually temporary: close Kalvoro, "
              "reopen it, and try again.");
    // No master key in the keyring or the state shows that the device secret is read before
    // anything is written. With the steps the other way round, a failed restore would already have
    // replaced the master key.
    EXPECT_FALSE(stored(*failing, kSyncMasterKeyAccount));
    EXPECT_FALSE(s.master_key.has_value());
  }
  struct Case {
    std::string name;
    std::string phrase;
    std::string expected;
  };
  const Case phrases[] = {
      {"eleven words", "legal winner thank year wave sausage worth useful legal winner thank",
       "invalid recovery phrase: mnemonic has an invalid word count: 11. Word count must be 12, 15, 18, 21, or 24"},
      {"last word changed", "legal winner thank year wave sausage worth useful legal winner thank zoo",
       "invalid recovery phrase: the mnemonic has an invalid checksum"},
      {"unknown word", "legal winner thank year wave sausage worth useful legal winner thank kalvoro",
       "invalid recovery phrase: mnemonic contains an unknown word (word 11)"},
  };
  // The phrase is checked before any key is made or kept, so the state stays empty after each of
  // these errors.
  for (const auto& c : phrases) {
    auto k = std::make_shared<ScopedKeyring>();
    CryptoState s;
    EXPECT_EQ(crypto_restore_from_phrase(s, *k, c.phrase).error(), c.expected) << c.name;
    EXPECT_FALSE(s.master_key || s.device_secret) << c.name;
  }
}

// Builds the full text a user sees when a keyring write fails. Only the account and the detail in
// brackets vary, so a test passes those two and the rest is compared word for word.
std::string keyring_failure_text(std::string_view account, std::string_view detail) {
  return "CRYPTO_KEYRING_UNAVAILABLE: Failed to persist '" + std::string(account) + "' to the OS keyring (" +
         std::string(detail) +
         ").\n\nKalvoro stores its encryption keys in the OS keyring so they are protected by your user account.\n"
         "- Windows: Credential Manager should be running. Reopen Services.msc and start \"Credential Manager\" if it "
         "is stopped.\n- macOS: Open Keychain Access and verify the login keychain is unlocked.\n- Linux: install "
         "gnome-keyring (or kwallet) and ensure the daemon is running before relaunching Kalvoro.\n\nAfter the keyring "
         "is available, retry the bootstrap.";
}

TEST(SyncKeys, KeyringWriteFailures) {
  // These two kinds carry no text of their own, so a fixed detail is put in. Both describe a write
  // that reported no error but whose value could not be read back as written.
  EXPECT_EQ(check_keyring_write("sync-master-key-v1", {KeyringErrorKind::NotFound, {}}),
            keyring_failure_text("sync-master-key-v1", "entry missing immediately after write"));
  EXPECT_EQ(check_keyring_write("sync-device-secret-v1", {KeyringErrorKind::InvalidFormat, {}}),
            keyring_failure_text("sync-device-secret-v1", "stored value had unexpected format"));

  // Four runs: a failed write of either account, during a bootstrap and during a restore. All of
  // them have to give the same text for the same account.
  for (const char* account : {"sync-master-key-v1", "sync-device-secret-v1"}) {
    for (bool restore : {false, true}) {
      auto inner = std::make_shared<ScopedKeyring>();
      // Wraps the inner keyring, which is kept in its own variable so that the check at the end
      // can look at what really got through.
      FailingKeyring failing(inner);
      failing.failing_writes[account] = "the collection is locked";
      CryptoState s;
      // A bootstrap returns a struct and a restore a string, so both are brought to one type for
      // the shared checks. The empty failure is only a start value; each branch replaces it.
      Result<std::string> r = fail(std::string());
      if (restore) {
        r = crypto_restore_from_phrase(s, failing, canonical_phrase());
      } else if (auto made = crypto_bootstrap(s, failing)) {
        r = made->device_public_key;
      } else {
        r = fail(made.error());
      }
      ASSERT_FALSE(r.has_value()) << account;
      EXPECT_EQ(r.error(), keyring_failure_text(account, "the collection is locked")) << account;
      // The state takes the keys only after both writes have succeeded. Otherwise the program
      // would encrypt with a key that is gone after the next start.
      EXPECT_FALSE(s.master_key || s.device_secret) << account;
      // A master key written before the device secret failed stays in the keyring.
      EXPECT_EQ(stored(*inner, kSyncMasterKeyAccount).has_value(), std::string_view(account) == "sync-device-secret-v1");
    }
  }
}

}  // namespace
}  // namespace kalvoro::crypto
