// Updates install only what the compiled-in key signed, only when newer, and the member's bearer
// never leaves the cloud API's origin.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/updater.hpp"

namespace kalvoro::main {
namespace {

namespace fs = std::filesystem;

// The encoded length from sodium counts the terminating NUL that sodium_bin2base64 writes, so
// three input bytes need a buffer of five: four characters and the NUL. The last byte is cut off
// again, because an embedded NUL would end up inside the key and signature texts built from this.
// Empty input gives an empty string.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Lower-case hex, high nibble first: the byte 0x3f becomes "3f". The result goes both into the
// signed text and into the manifest's sha256 field, so the two agree unless a test alters one.
std::string sha256_hex(std::string_view data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) out += {hex[c >> 4], hex[c & 15]};
  return out;
}

// A throwaway Ed25519 key pair, new for each object. The id is stored separately from the key
// bytes, so two objects can share an id and still hold different keys. Ids here are eight
// characters, which the key and signature layouts below rely on.
struct SigningKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string id;
  explicit SigningKey(std::string key_id) : id(std::move(key_id)) { crypto_sign_keypair(pk, sk); }

  // Encodes twice: the inner base64 holds "Ed", the 8-byte id and the 32-byte public key, 42 bytes
  // in all, and the outer one wraps the comment line and that inner line together.
  // UpdateKey::parse has to undo both layers.
  std::string pubkey() const {
    std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: kalvoro updates key: 0000000000000000\n" + b64(raw) + "\n");
  }
  // Same two layers as pubkey(), with the 64-byte detached signature in place of the key, so the
  // inner part is 74 bytes. The length output is passed as null because an Ed25519 signature has a
  // fixed size.
  std::string sign(std::string_view text) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
    std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    return b64("untrusted comment: signature from kalvoro updates key\n" + b64(raw) + "\n");
  }
};

const std::string kPlatform = "linux-x86_64";

// Builds a manifest whose signature can cover another version than the one it announces. An empty
// signed_version signs the announced version; passing "1.0.10" with version "1.0.30" gives a
// genuine signature over the wrong text.
std::string manifest(const SigningKey& signer, const std::string& version, const std::string& package,
                     const std::string& signed_version = "", const std::string& url = "https://files.talmerin.com/k.bin") {
  auto sha = sha256_hex(package);
  auto sig = signer.sign(update_signed_text(signed_version.empty() ? version : signed_version, kPlatform, sha));
  nlohmann::json m = {{"version", version},
                      {"notes", "Fixes"},
                      {"pub_date", "2026-12-01T00:00:00Z"},
                      {"platforms", {{kPlatform, {{"url", url}, {"sha256", sha}, {"signature", sig}}}}}};
  return m.dump();
}

TEST(Updater, KeyTextParses) {
  SigningKey k("ABCDEFGH");
  auto key = UpdateKey::parse(k.pubkey());
  ASSERT_TRUE(key);
  EXPECT_EQ(std::string(key->key_id.begin(), key->key_id.end()), "ABCDEFGH");
  EXPECT_FALSE(UpdateKey::parse("not base64"));
  // Both base64 layers and the comment line are well formed here, so what has to fail is the
  // payload: 12 bytes where a key needs 42.
  EXPECT_FALSE(UpdateKey::parse(b64("untrusted comment: x\n" + b64("Ed-too-short") + "\n")));
  // The compiled-in key has the documented shape.
  auto compiled = generate_context(AssetTable{}).updater.pubkey;
  EXPECT_TRUE(UpdateKey::parse(compiled));
}

TEST(Updater, ManifestChecks) {
  SigningKey trusted("KEY00001");
  // Same id but a different key pair, so matching ids must not be enough: this one has to fail at
  // the signature, whereas other_id is turned away with its own error about the key.
  SigningKey other_same_id("KEY00001");
  SigningKey other_id("KEY00002");
  auto key = *UpdateKey::parse(trusted.pubkey());
  auto current = *SemVer::parse("1.0.22");
  const std::string pkg = "new program bytes";

  // ok and offers are separate because a manifest can be accepted and still offer nothing: the
  // same or an older version is a success with an empty result, not an error. The error text is
  // compared only when ok is false.
  struct Case {
    std::string name;
    std::string manifest;
    bool ok;
    bool offers;  // a newer, verified update
    std::string error;
  };
  // The digest is changed after signing, so the signature still covers the digest of pkg. The
  // lambda is called on the spot and leaves a string.
  auto tampered_digest = [&] {
    auto m = nlohmann::json::parse(manifest(trusted, "1.0.23", pkg));
    m["platforms"][kPlatform]["sha256"] = sha256_hex("evil");
    return m.dump();
  }();
  // Running version is 1.0.22. The "v1.1.0" row is signed over "1.1.0", so the prefix has to be
  // gone before the signed text is rebuilt. 1.0.22-rc.1 sorts below 1.0.22 by SemVer order and is
  // therefore no update.
  const Case cases[] = {
      {"newer and signed", manifest(trusted, "1.0.23", pkg), true, true, ""},
      {"v prefix", manifest(trusted, "v1.1.0", pkg, "1.1.0"), true, true, ""},
      {"same version", manifest(trusted, "1.0.22", pkg), true, false, ""},
      {"older version replayed", manifest(trusted, "1.0.10", pkg), true, false, ""},
      {"pre-release of the running version", manifest(trusted, "1.0.22-rc.1", pkg), true, false, ""},
      {"signature for an older version, manifest claims newer", manifest(trusted, "1.0.30", pkg, "1.0.10"), false, false,
       "the update signature does not verify"},
      {"other key, same id", manifest(other_same_id, "1.0.23", pkg), false, false, "the update signature does not verify"},
      {"other key id", manifest(other_id, "1.0.23", pkg), false, false, "the update is signed with another key"},
      {"digest swapped", tampered_digest, false, false, "the update signature does not verify"},
      {"not json", "<html>", false, false, "the update manifest is not valid JSON"},
      {"no version", R"({"platforms":{}})", false, false, "the update manifest has no version"},
      {"bad version", R"({"version":"soon"})", false, false, "the update manifest has an invalid version: soon"},
      {"other platform only", R"({"version":"2.0.0","platforms":{"windows-x86_64":{}}})", false, false,
       "the update manifest offers nothing for linux-x86_64"},
  };
  for (const auto& c : cases) {
    auto r = verify_update_manifest(c.manifest, key, current, kPlatform);
    // Must be fatal: the lines below read either the error or the value, and the wrong one does
    // not exist.
    ASSERT_EQ(r.has_value(), c.ok) << c.name << (r ? std::string() : ": " + r.error());
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    // The outer result already succeeded; this asks whether the inner optional holds an update.
    EXPECT_EQ(r->has_value(), c.offers) << c.name;
  }
}

TEST(Updater, BearerGoesOnlyToTheApiOrigin) {
  struct Case {
    const char* url;
    bool same;
  };
  // Host case and an explicit default port do not change the origin. Scheme, another port, a
  // sibling host, a longer host that merely begins with the API's name, and user info before the
  // host each make it foreign.
  const Case cases[] = {
      {"https://api.talmerin.com/downloads/updates/linux-x86_64/1.0.22?app=kalvoro", true},
      {"https://API.Talmerin.com/x", true},
      {"https://api.talmerin.com:443/x", true},
      {"http://api.talmerin.com/x", false},
      {"https://api.talmerin.com:8443/x", false},
      {"https://files.talmerin.com/x", false},
      {"https://api.talmerin.com.evil.net/x", false},
      {"https://user@api.talmerin.com/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin_as_api(c.url, "https://api.talmerin.com"), c.same) << c.url;
}

// Answers scripted per URL and records what each request carried.
class FakeHttp final : public HttpGetter {
 public:
  struct Seen {
    std::string url;
    std::optional<std::string> authorization;
  };
  std::map<std::string, HttpResponse> answers;
  // Points to a list owned by the test, because the Updater takes ownership of the fake and the
  // requests must still be readable from outside it.
  std::vector<Seen>* seen;
  explicit FakeHttp(std::vector<Seen>* s) : seen(s) {}
  // Records the request before looking it up, so even a URL without a scripted answer shows up in
  // the list. Such a URL gets a 404. The size limit argument is ignored, and for a redirect the
  // second field of the answer carries the target URL.
  Result<HttpResponse> get(const std::string& url, const std::optional<std::string>& auth, std::size_t) override {
    seen->push_back({url, auth});
    auto it = answers.find(url);
    if (it == answers.end()) return HttpResponse{404, ""};
    return it->second;
  }
};

class UpdaterFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder; the
    // removal below clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("kalvoro-updater-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    target_ = dir_ / "kalvoro";
    std::ofstream(target_) << "old program";
    ctx_ = generate_context(AssetTable{});
    // Replaces the compiled-in key with the fixture's own, otherwise nothing signed by key_ would
    // verify. It has to happen before a test builds its Updater from ctx_.
    ctx_.updater.pubkey = key_.pubkey();
    // FakeHttp matches whole URLs, so this must equal what check() requests, including the running
    // version 1.0.22. Any difference would turn the scripted answer into a 404.
    check_url_ = fill_update_endpoint(ctx_.updater.endpoints[0], "1.0.22", update_target(), update_arch());
    platform_ = std::string(update_target()) + "-" + std::string(update_arch());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Signs for the platform the test runs on, not for kPlatform, and leaves out notes and pub_date,
  // which check() accepts.
  std::string signed_manifest(const std::string& version, const std::string& pkg, const std::string& url) {
    auto sha = sha256_hex(pkg);
    nlohmann::json m = {{"version", version},
                        {"platforms", {{platform_, {{"url", url}, {"sha256", sha},
                                                    {"signature", key_.sign(update_signed_text(version, platform_, sha))}}}}}};
    return m.dump();
  }
  std::string read_target() {
    std::ifstream in(target_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  SigningKey key_{"FLOWKEY1"};
  fs::path dir_, target_;
  ApplicationContext ctx_;
  std::string check_url_, platform_;
  std::vector<FakeHttp::Seen> seen_;
};

TEST_F(UpdaterFlow, InstallsAVerifiedNewerPackageAndKeepsTheBearerHome) {
  const std::string pkg = "#!new program";
  const std::string pkg_url = "https://files.talmerin.com/kalvoro-1.0.23";
  auto http = std::make_unique<FakeHttp>(&seen_);
  http->answers[check_url_] = {200, signed_manifest("1.0.23", pkg, "https://api.talmerin.com/dl/1.0.23")};
  // The API redirects the download to a file host: the bearer must not follow.
  http->answers["https://api.talmerin.com/dl/1.0.23"] = {302, pkg_url};
  http->answers[pkg_url] = {200, pkg};
  Updater updater(ctx_, std::move(http));

  auto found = updater.check(std::string("member-token"));
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.0.23");
  ASSERT_TRUE(updater.download_and_install(**found, std::string("member-token"), target_));

  EXPECT_EQ(read_target(), pkg);
  struct stat st {};
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  // The old file was created by a plain ofstream, which sets no execute bits, so these permissions
  // must come from the install.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // In order: the manifest check, the download at the API's origin, and the redirect target. The
  // first two carry the bearer; the third, on another host, carries no authorization at all.
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].authorization, std::optional<std::string>("Bearer member-token"));
  EXPECT_EQ(seen_[1].authorization, std::optional<std::string>("Bearer member-token"));
  EXPECT_EQ(seen_[2].url, pkg_url);
  EXPECT_EQ(seen_[2].authorization, std::nullopt);
}

TEST_F(UpdaterFlow, WritesNothingWhenTheDownloadDoesNotMatch) {
  const std::string pkg_url = "https://files.talmerin.com/kalvoro-1.0.23";
  auto http = std::make_unique<FakeHttp>(&seen_);
  // The manifest itself is properly signed, so check() succeeds and the mismatch can only be found
  // once the package bytes have arrived and been hashed.
  http->answers[check_url_] = {200, signed_manifest("1.0.23", "the signed bytes", pkg_url)};
  http->answers[pkg_url] = {200, "something else"};
  Updater updater(ctx_, std::move(http));
  auto found = updater.check(std::nullopt);
  ASSERT_TRUE(found && found->has_value());
  auto r = updater.download_and_install(**found, std::nullopt, target_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the downloaded update does not match its signature");
  EXPECT_EQ(read_target(), "old program");
  // The one remaining entry is the target itself, so no temporary download file was left next to
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(UpdaterFlow, RefusesOldVersionsDowngradesAndNoUpdate) {
  const std::string pkg_url = "https://files.talmerin.com/old";
  auto http = std::make_unique<FakeHttp>(&seen_);
  http->answers[check_url_] = {200, signed_manifest("1.0.21", "old bytes", pkg_url)};
  Updater updater(ctx_, std::move(http));
  auto found = updater.check(std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  // Even handed an older update directly, nothing is fetched or written.
  UpdateInfo old{"1.0.21", "1.0.22", "", "", pkg_url, sha256_hex("old bytes")};
  // The digest matches the old package, which leaves the version as the reason to refuse. The
  // request count stays at the one made by check(), so the refusal comes before any download.
  EXPECT_FALSE(updater.download_and_install(old, std::nullopt, target_));
  EXPECT_EQ(read_target(), "old program");
  EXPECT_EQ(seen_.size(), 1u);

  // A redirect from https to plain http is never followed.
  auto http2 = std::make_unique<FakeHttp>(&seen_);
  // Host and path stay on the API's name and only the scheme changes, so this is about https being
  // lost and not about a foreign host.
  http2->answers[check_url_] = {301, "http://api.talmerin.com/manifest"};
  Updater downgrade(ctx_, std::move(http2));
  auto r = downgrade.check(std::string("tok"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refusing to follow the update server to http://api.talmerin.com/manifest");

  auto http3 = std::make_unique<FakeHttp>(&seen_);
  // A 204 has no body to parse and must count as "no update", not as an invalid manifest.
  http3->answers[check_url_] = {204, ""};
  Updater none(ctx_, std::move(http3));
  auto n = none.check(std::nullopt);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->has_value());
}

}  // namespace
}  // namespace kalvoro::main
