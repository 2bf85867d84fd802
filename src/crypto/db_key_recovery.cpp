#include "crypto/db_key_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "auth/remembered_session.hpp"
#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "crypto/kdf.hpp"
#include "core/keyring.hpp"
#include "net/http.hpp"

namespace kalvoro::crypto {

namespace fs = std::filesystem;

namespace {

constexpr auto kRecoveryRequestLimit = std::chrono::milliseconds(25'000);

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

Result<fs::path> data_dir(const AppContext& ctx) {
  if (ctx.paths.data_dir.empty()) return fail("Failed to resolve app data dir: no application data directory is known");
  return ctx.paths.data_dir;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

Status write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

// The messages of the cloud calls.
std::string unreachable(std::string_view detail) { return "Could not reach the Kalvoro cloud service: " + std::string(detail); }
constexpr std::string_view kUnexpectedKeyListing = "Unexpected answer from the account's key listing.";

net::HttpOptions http_options(const RecoveryCloud& cloud) {
  net::HttpOptions o;
  o.total_limit = kRecoveryRequestLimit;
  o.ca_file = cloud.endpoint.ca_file;
  return o;
}

net::HttpRequest json_post(const RecoveryCloud& cloud, std::string_view path, const json::Json& body) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = cloud.endpoint.base_url + std::string(path);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = json::dump(body);
  return r;
}

std::string http_error_text(const net::HttpError& e) { return e.detail.empty() ? std::string("request failed") : e.detail; }

// The answer's body as JSON, or the parser's words.
Result<nlohmann::json> json_of(const net::HttpResponse& r) {
  if (r.body_error) return fail(http_error_text(*r.body_error));
  auto parsed = nlohmann::json::parse(r.body, nullptr, false);
  if (parsed.is_discarded()) return fail(std::string("expected a JSON value"));
  return parsed;
}

const nlohmann::json* data_member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto d = j.find("data");
  if (d == j.end() || !d->is_object()) return nullptr;
  auto m = d->find(key);
  return m == d->end() ? nullptr : &*m;
}

}  // namespace

std::string serialize_recovery_blob(const RecoveryBlob& blob) {
  json::Json j = json::Json::object();
  j["v"] = blob.v;
  j["salt"] = blob.salt;
  j["wrapped"] = ciphertext_to_json(blob.wrapped);
  return j.dump(2);
}

Result<RecoveryBlob> deserialize_recovery_blob(std::string_view text) {
  ASSIGN_OR_RETURN(auto doc, json::parse(text));
  const json::Node root(doc);
  if (!root->is_object()) return fail(json::invalid_type(root.json(), "struct RecoveryBlob"));
  if (const auto* dups = root.duplicates(); dups && !dups->empty()) return fail(json::duplicate_field(dups->front().key));
  for (const char* key : {"v", "salt", "wrapped"})
    if (!root->contains(key)) return fail(json::missing_field(key));
  RecoveryBlob blob;
  const auto& v = root->at("v");
  if (!v.is_number_integer() || (v.is_number_unsigned() ? v.get<std::uint64_t>() > 255 : (v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255)))
    return fail(json::invalid_type(v, "u8"));
  blob.v = static_cast<std::uint8_t>(v.get<std::int64_t>());
  if (!root->at("salt").is_string()) return fail(json::invalid_type(root->at("salt"), "a string"));
  blob.salt = root->at("salt").get<std::string>();
  ASSIGN_OR_RETURN(blob.wrapped, deserialize_ciphertext(root.child(root->at("wrapped"))));
  return blob;
}

Result<std::optional<RecoveryBlob>> read_recovery_blob(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<RecoveryBlob>{};
    return fail("read recovery blob: " + os_error(errno));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("read recovery blob: " + os_error(errno ? errno : EIO));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("read recovery blob: " + os_error(EIO));
  const std::string body = text.str();
  if (!is_valid_utf8(body)) return fail(std::string("read recovery blob: stream did not contain valid UTF-8"));
  auto blob = deserialize_recovery_blob(body);
  if (!blob) return fail("parse recovery blob: " + blob.error());
  return std::optional<RecoveryBlob>(std::move(*blob));
}

Result<Key32> derive_recovery_wrapping_key(std::string_view account_recovery_key, std::span<const std::uint8_t> salt) {
  std::string normalized(trim(account_recovery_key));
  if (normalized.empty()) return fail(std::string(kRecoveryKeyEmpty));
  WipeOnExit wipe_normalized(normalized);
  for (char& c : normalized)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto key = argon2id_derive(as_bytes(normalized), salt);
  if (!key) return fail("derive recovery wrapping key: " + format_kdf_error(key.error()));
  return *key;
}

Status write_recovery_blob(const fs::path& dir, std::span<const std::uint8_t, 32> database_key,
                           std::string_view account_recovery_key, bool keep_existing) {
  if (trim(account_recovery_key).empty()) return ok();
  const fs::path target = dir / std::string(db::kRecoveryBlobFileName);
  if (keep_existing) {
    auto existing = read_recovery_blob(target);
    if (existing && *existing) return ok();
  }
  if (sodium_init() < 0) return fail(std::string("write recovery blob: no secure random source"));
  std::array<std::uint8_t, kArgonSaltBytes> salt{};
  randombytes_buf(salt.data(), salt.size());
  ASSIGN_OR_RETURN(auto wrapping, derive_recovery_wrapping_key(account_recovery_key, salt));
  auto wrapped = seal_ciphertext(wrapping.view(), database_key, as_bytes(kRecoveryLabel));
  if (!wrapped) return fail("wrap DEK: " + describe_cipher_error(wrapped.error()));
  const std::string text = serialize_recovery_blob(RecoveryBlob{1, base64_encode(salt), std::move(*wrapped)});

  const fs::path temp = dir / std::string(kRecoveryTempFileName);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("write recovery blob (temp): " + os_error(errno));
  ::fchmod(fd, 0600);
  Status written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = fail(os_error(errno));
  ::close(fd);
  if (!written) return fail("write recovery blob (temp): " + written.error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("install recovery blob: " + os_error(errno));
  db::sync_directory(dir);
  return ok();
}

Result<Key32> unwrap_recovery_blob(const RecoveryBlob& blob, std::string_view account_recovery_key) {
  if (blob.v != 1) return fail("unsupported recovery blob version: " + std::to_string(blob.v));
  auto salt = base64_decode(blob.salt, Base64::Standard);
  if (!salt) return fail(std::string("recovery salt is not valid base64"));
  if (salt->size() != kArgonSaltBytes)
    return fail("recovery salt: " + format_kdf_error(KdfError{KdfError::Kind::InvalidSaltLength, {}, salt->size()}));
  ASSIGN_OR_RETURN(auto wrapping, derive_recovery_wrapping_key(account_recovery_key, *salt));
  auto plain = open_ciphertext(wrapping.view(), blob.wrapped, as_bytes(kRecoveryLabel));
  if (!plain) return fail(std::string(kRecoveryKeyMismatch));
  if (plain->size() != 32) return fail(std::string(kRecoveredKeyWrongLength));
  return Key32::from(*plain);
}

std::vector<std::string> pick_account_recovery_keys(const json::Json& entries) {
  std::vector<std::string> keys;
  if (!entries.is_array()) return keys;
  for (const auto& entry : entries) {
    if (keys.size() >= kMaxAccountKeysTried) break;
    if (!entry.is_object()) continue;
    auto app = entry.find("appId");
    auto key = entry.find("key");
    if (app == entry.end() || !app->is_string() || app->get<std::string>() != kProductId) continue;
    if (key == entry.end() || !key->is_string()) continue;
    std::string k = key->get<std::string>();
    if (k.empty() || k.find('*') != std::string::npos) continue;
    keys.push_back(std::move(k));
  }
  return keys;
}

std::string summarize_unlocked_databases(const db::KeyProbeReport& report) {
  const std::string count = std::to_string(report.unlocked);
  if (report.failed_files.empty()) return "Unlocked " + count + " database(s).";
  std::string files;
  for (const auto& f : report.failed_files) files += (files.empty() ? "" : ", ") + f;
  return "Unlocked " + count + " database(s). These could not be opened with this key: " + files + ".";
}

Result<std::vector<std::string>> fetch_account_recovery_keys(const RecoveryCloud& cloud, std::string_view access_token) {
  net::HttpRequest r;
  r.method = "GET";
  r.url = cloud.endpoint.base_url + std::string(kAccountKeysPath);
  r.headers = {{"Authorization", "Bearer " + std::string(access_token)}};
  auto answer = net::send_http(r, http_options(cloud));
  if (!answer) return fail(unreachable(http_error_text(answer.error())));
  if (answer->status < 200 || answer->status > 299)
    return fail("You are signed in, but your account's keys could not be read (HTTP " + std::to_string(answer->status) + ").");
  auto body = json_of(*answer);
  if (!body) return fail(std::string(kUnexpectedKeyListing) + " " + body.error());
  if (!body->is_object() || !body->contains("data") || !(*body)["data"].is_array())
    return fail(std::string(kUnexpectedKeyListing));
  return pick_account_recovery_keys(json::Json::parse((*body)["data"].dump()));
}

Status recover_database_key(const AppContext& ctx, std::string_view recovery_key) {
  ASSIGN_OR_RETURN(auto dir, data_dir(ctx));
  ASSIGN_OR_RETURN(auto blob, read_recovery_blob(dir / std::string(db::kRecoveryBlobFileName)));
  if (!blob) return fail(std::string(kNoRecoveryData));
  ASSIGN_OR_RETURN(auto key, unwrap_recovery_blob(*blob, recovery_key));
  db::DatabaseKey dk{};
  std::copy(key.begin(), key.end(), dk.begin());
  const auto report = db::verify_database_key(dir, dk);
  if (report.probed_any && report.unlocked == 0) {
    sodium_memzero(dk.data(), dk.size());
    return fail(
        "This key unwraps the saved recovery data, but it does not open any database on this device. This device "
        "may need to be restored from a backup instead. " +
        summarize_unlocked_databases(report));
  }
  auto stored = db::store_recovered_database_key(ctx, dk);
  sodium_memzero(dk.data(), dk.size());
  return stored;
}

Result<std::string> recover_with_account_keys(const AppContext& ctx, const std::vector<std::string>& keys) {
  ASSIGN_OR_RETURN(auto dir, data_dir(ctx));
  ASSIGN_OR_RETURN(auto blob, read_recovery_blob(dir / std::string(db::kRecoveryBlobFileName)));
  if (!blob) return fail(std::string(kNoRecoveryData));
  bool some_unwrapped = false;
  std::string last_failure;
  for (const auto& candidate : keys) {
    auto key = unwrap_recovery_blob(*blob, candidate);
    if (!key) {
      last_failure = key.error();
      continue;
    }
    some_unwrapped = true;
    db::DatabaseKey dk{};
    std::copy(key->begin(), key->end(), dk.begin());
    const auto report = db::verify_database_key(dir, dk);
    if (report.probed_any && report.unlocked == 0) {
      sodium_memzero(dk.data(), dk.size());
      last_failure = "This key unwraps the saved recovery data, but it does not open any database on this device. " +
                     summarize_unlocked_databases(report);
      continue;
    }
    auto stored = db::store_recovered_database_key(ctx, dk);
    sodium_memzero(dk.data(), dk.size());
    if (!stored) return fail(stored.error());
    return summarize_unlocked_databases(report);
  }
  if (some_unwrapped)
    return fail(
        "The recovery data on this device does not match your account's key. This device may need to be restored "
        "from a backup instead. " +
        last_failure);
  return fail("None of your account's keys unlocks this database. " + last_failure);
}

Result<std::string> recover_database_key_with_account(const AppContext& ctx, const RecoveryCloud& cloud,
                                                      std::string_view email, std::string_view password) {
  json::Json body = json::Json::object();
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  auto request = json_post(cloud, "/auth/login", body);
  auto answer = net::send_http(request, http_options(cloud));
  if (request.body) wipe(*request.body);
  if (!answer) return fail(unreachable(http_error_text(answer.error())));
  if (answer->status == 401) return fail(std::string("The email and password did not match a Kalvoro cloud account."));
  if (answer->status == 429)
    return fail(std::string(
        "Too many sign-in attempts. Wait a few minutes and try again, or use the account recovery key field instead."));
  if (answer->status < 200 || answer->status > 299) return fail("Sign-in failed (HTTP " + std::to_string(answer->status) + ").");
  auto parsed = json_of(*answer);
  if (!parsed) return fail("Unexpected sign-in response: " + parsed.error());
  const auto* token = data_member(*parsed, "accessToken");
  if (!token || !token->is_string()) return fail(std::string("Sign-in succeeded but returned no access token."));
  ASSIGN_OR_RETURN(auto keys, fetch_account_recovery_keys(cloud, token->get<std::string>()));
  if (keys.empty())
    return fail(std::string(
        "This account has no recovery key for Kalvoro. Sign in with the account that owns this installation."));
  return recover_with_account_keys(ctx, keys);
}

Result<std::optional<std::string>> recover_database_key_with_session(const AppContext& ctx, const RecoveryCloud& cloud) {
  using None = std::optional<std::string>;
  auto env = auth::RememberEnv{ctx.paths, ctx.keyring.get(), nullptr, nullptr, {}};
  auto remembered = auth::load_remembered_session(env);
  if (!remembered || remembered->refresh_token.empty()) return None{};

  json::Json body = json::Json::object();
  body["refreshToken"] = remembered->refresh_token;
  auto request = json_post(cloud, "/auth/refresh", body);
  auto answer = net::send_http(request, http_options(cloud));
  if (request.body) wipe(*request.body);
  wipe(remembered->refresh_token);
  if (!answer) return fail(unreachable(http_error_text(answer.error())));
  if (answer->status < 200 || answer->status > 299) return None{};
  auto parsed = json_of(*answer);
  if (!parsed) return fail("Unexpected refresh response: " + parsed.error());
  const auto* token = data_member(*parsed, "accessToken");
  if (!token || !token->is_string()) return None{};

  if (const auto* rotated = data_member(*parsed, "refreshToken"); rotated && rotated->is_string()) {
    // The spent token is replaced in the keyring; it never goes to session.json.
    std::string fresh = rotated->get<std::string>();
    if (fresh.empty()) {
      std::fprintf(stderr, "[recovery] could not persist the rotated refresh token: rotated refresh token is empty\n");
    } else if (ctx.keyring) {
      auto kept = keyring_set_bytes(*ctx.keyring, auth::kSessionService, auth::kRefreshTokenAccount, as_bytes(fresh));
      if (!kept) {
        // The next start then has no remembered sign-in rather than a spent one.
        (void)keyring_delete(*ctx.keyring, auth::kSessionService, auth::kRefreshTokenAccount);
        std::fprintf(stderr, "[recovery] could not persist the rotated refresh token: %s\n", kept.error().text().c_str());
      }
    }
    wipe(fresh);
  }

  ASSIGN_OR_RETURN(auto keys, fetch_account_recovery_keys(cloud, token->get<std::string>()));
  if (keys.empty()) return None{};
  ASSIGN_OR_RETURN(auto summary, recover_with_account_keys(ctx, keys));
  return None{std::move(summary)};
}

Status refresh_database_recovery(const AppContext& ctx, std::string_view recovery_key) {
  auto key = db::read_database_key(ctx);
  if (!key) return ok();
  ASSIGN_OR_RETURN(auto dir, data_dir(ctx));
  Status written = write_recovery_blob(dir, *key, recovery_key, true);
  sodium_memzero(key->data(), key->size());
  return written;
}

db::KeyEscrow key_escrow_service() {
  db::KeyEscrow escrow;
  escrow.write_recovery_blob = [](const fs::path& dir, const db::DatabaseKey& key, std::string_view recovery_key,
                                  bool keep_existing) {
    return write_recovery_blob(dir, key, recovery_key, keep_existing);
  };
  escrow.read_recovery_blob = [](const fs::path& path) -> Result<bool> {
    ASSIGN_OR_RETURN(auto blob, read_recovery_blob(path));
    return blob.has_value();
  };
  return escrow;
}

}  // namespace kalvoro::crypto
