/*
 * Saves, restores and clears a remembered sign-in whose parts lie in a file and in the keyring.
 * Saving updates the keyring first and the file last; restoring returns something only when the
 * file can be read and a token is found. Restoring also sets the shared session state, provided
 * the ids in the file and in the keyring agree. Clearing removes the stored parts and, on a
 * sign-out, the live session state and access tokens as well.
 */
#include "auth/remembered_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "auth/cloud_auth.hpp"
#include "core/codec.hpp"
#include "core/keyring.hpp"
#include "net/http.hpp"
#include "net/json_reply.hpp"

namespace kalvoro::auth {
namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Temporary file, fsync, rename: a failed write never leaves half a file behind.
Status write_private_file(const fs::path& path, std::string_view text) {
  // The temporary file sits beside its target, as in "session.json.tmp", because a rename works
  // only within one file system.
  fs::path tmp = path;
  tmp += ".tmp";
  // O_NOFOLLOW refuses a symbolic link under the temporary name. The mode given here applies only
  // when the file is created, so the fchmod below also narrows a leftover one to 0600.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error(errno));
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked for: after 4,096 of 10,000 the next round starts at
    // offset 4,096. An interrupted call is simply repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Copied before close and unlink, since either may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // file without its contents.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  }
  return ok();
}

// No keyring, a failed read and bytes that are not UTF-8 all give nullopt, so the loader can fall
// back to a token in the file.
std::optional<std::string> keyring_token(crypto::Keyring* keyring) {
  if (!keyring) return std::nullopt;
  auto bytes = crypto::keyring_get_bytes(*keyring, kSessionService, kRefreshTokenAccount);
  if (!bytes) return std::nullopt;
  std::string text(as_text(*bytes));
  if (net::lossy_utf8(text) != text) return std::nullopt;  // not UTF-8
  return text;
}

void refresh(const RememberEnv& env) {
  if (env.refresh_access) env.refresh_access();
}

}  // namespace

Result<fs::path> session_file_path(const AppPaths& paths) {
  if (paths.data_dir.empty()) return fail("Failed to get app data directory: no data directory is known");
  std::error_code ec;
  // An existing folder is no error here. Loading and clearing come through this function as well,
  // so they too create the data folder when it is missing.
  fs::create_directories(paths.data_dir, ec);
  if (ec) return fail("Failed to create app directory: " + ec.message());
  return paths.data_dir / kSessionFileName;
}

Result<OnDiskSession> deserialize_on_disk_session(std::string_view text) {
  auto parsed = net::parse_reply_json(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("invalid type: expected struct OnDiskSession");
  OnDiskSession s;
  // The user object is stored as a string that itself holds JSON, and its contents are not parsed
  // here. A value such as {"id":"u1"} written as a nested object is rejected.
  auto user = parsed->find("user_json");
  if (user == parsed->end()) return fail("missing field `user_json`");
  if (!user->is_string()) return fail("invalid type: expected a string for `user_json`");
  s.user_json = user->get<std::string>();
  // A missing token and a null one read the same; any other type that is not a string is an error.
  if (auto rt = parsed->find("refresh_token"); rt != parsed->end() && !rt->is_null()) {
    if (!rt->is_string()) return fail("invalid type: expected a string for `refresh_token`");
    s.refresh_token = rt->get<std::string>();
  }
  return s;
}

Result<std::string> serialize_on_disk_session(const OnDiskSession& s) {
  try {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["user_json"] = s.user_json;
    // The key is written even without a token, as null. dump throws on text that is not UTF-8, and
    // the catch below turns that into a failed Result.
    j["refresh_token"] = s.refresh_token ? nlohmann::ordered_json(*s.refresh_token) : nlohmann::ordered_json(nullptr);
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(net::json_error_text(e));
  }
}

std::optional<std::string> extract_user_id(std::string_view user_json) {
  try {
    auto j = nlohmann::json::parse(user_json);
    if (!j.is_object()) return std::nullopt;
    auto id = j.find("id");
    // An id such as the number 7 gives nullopt, just as broken JSON does, so callers see one kind
    // of "no id".
    if (id == j.end() || !id->is_string()) return std::nullopt;
    auto text = id->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

Status save_remembered_session(const RememberEnv& env, std::string_view refresh_token, std::string_view user_json) {
  // This check and the path lookup come before the keyring is touched, so a failure in either
  // leaves an earlier remembered sign-in as it was.
  if (refresh_token.empty()) return fail("refresh token is empty");
  auto path = session_file_path(env.paths);
  if (!path) return fail(path.error());

  if (env.keyring) {
    // A keyring that refuses is not reported: the sign-in is then simply not remembered.
    (void)crypto::keyring_set_bytes(*env.keyring, kSessionService, kRefreshTokenAccount, as_bytes(refresh_token));
    // Remember whom this session belongs to: the member the sign-in commands confirmed, and only
    // when the page's user object names the same member.
    std::optional<std::string> confirmed = env.session ? env.session->read_session_value() : std::nullopt;
    // Both sides are optionals, and an id that could not be extracted never equals a confirmed
    // one. With "u1" confirmed and "u2" in the user object the stored id is deleted, so that no id
    // from an earlier sign-in stays beside the new token.
    if (confirmed && extract_user_id(user_json) == confirmed) {
      (void)crypto::keyring_set(*env.keyring, kSessionService, kUserIdAccount, *confirmed);
    } else {
      (void)crypto::keyring_delete(*env.keyring, kSessionService, kUserIdAccount);
    }
  }

  // The token is left out of the file on purpose. Without a keyring the file is still written, but
  // a later load finds no token and returns nothing.
  auto text = serialize_on_disk_session(OnDiskSession{std::string(user_json), std::nullopt});
  if (!text) return fail("serialize session: " + text.error());
  if (auto written = write_private_file(*path, *text); !written) return fail("write session: " + written.error());
  return ok();
}

// Each failure on the way gives nullopt, which the caller sees as nobody being remembered.
std::optional<RememberedSession> load_remembered_session(const RememberEnv& env) {
  auto path = session_file_path(env.paths);
  if (!path) return std::nullopt;
  std::error_code ec;
  auto status = fs::status(*path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buffer.str();
  if (net::lossy_utf8(text) != text) return std::nullopt;
  auto file = deserialize_on_disk_session(text);
  if (!file) return std::nullopt;

  std::optional<std::string> token = keyring_token(env.keyring);
  if (file->refresh_token) {
    // An older version kept the token in the file: move it into the keyring and take it out of
    // the file. When the keyring cannot take it, the file keeps it so the sign-in is not lost.
    bool in_keyring = token.has_value();
    // A token already in the keyring wins over the one in the file and is not overwritten by it.
    if (!in_keyring && env.keyring) {
      in_keyring = crypto::keyring_set_bytes(*env.keyring, kSessionService, kRefreshTokenAccount,
                                             as_bytes(*file->refresh_token))
                       .has_value();
    }
    // The file loses its token only once the keyring holds one; the other order could lose the
    // sign-in if the keyring write failed.
    if (in_keyring) {
      if (auto scrubbed = serialize_on_disk_session(OnDiskSession{file->user_json, std::nullopt})) {
        (void)write_private_file(*path, *scrubbed);
      }
    }
    if (!token) token = file->refresh_token;
  } else {
    ::chmod(path->c_str(), 0600);
  }
  if (!token || token->empty()) return std::nullopt;

  // When the ids differ or the keyring has none, the token is still returned but the session state
  // stays unset.
  if (auto id = extract_user_id(file->user_json); id && env.keyring && env.session) {
    // The file's id counts only when the keyring names the same member. A session saved before
    // the id was kept there waits for the token refresh to confirm the member.
    auto kept = crypto::keyring_get(*env.keyring, kSessionService, kUserIdAccount);
    if (kept && *kept == *id) {
      // The member is set before the callback runs, so the callback already finds the new value in
      // place.
      env.session->set_session_value(*id);
      refresh(env);
    }
  }
  return RememberedSession{*std::move(token), file->user_json};
}

void clear_remembered_session(const RememberEnv& env, bool sign_out) {
  // Without sign_out only the stored copies are forgotten; the running session and its access
  // tokens stay.
  if (sign_out) {
    if (env.session) env.session->clear_session_value();
    if (env.tokens) env.tokens->clear();
  }
  refresh(env);
  if (env.keyring) {
    (void)crypto::keyring_delete(*env.keyring, kSessionService, kRefreshTokenAccount);
    (void)crypto::keyring_delete(*env.keyring, kSessionService, kUserIdAccount);
  }
  // The keyring entries go first, so a data folder that cannot be reached does not keep the token
  // alive.
  auto path = session_file_path(env.paths);
  if (!path) return;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link is also found, and remove takes away
  // the link rather than its target.
  if (fs::exists(fs::symlink_status(*path, ec))) fs::remove(*path, ec);
}

}  // namespace kalvoro::auth
