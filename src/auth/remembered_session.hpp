#pragma once
// Staying signed in across restarts: the refresh token in the OS keyring, the signed-in user's
// object in "session.json" (0600) in the data folder. The keyring also keeps the id of the member
// the session was saved for, so an edited file cannot sign in somebody else.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_context.hpp"
#include "core/result.hpp"
#include "session_state.hpp"

namespace kalvoro::crypto {
class Keyring;
}

namespace kalvoro::auth {

class AccessTokenStore;

inline constexpr std::string_view kSessionService = "com.talmerin.kalvoro.session";
inline constexpr std::string_view kRefreshTokenAccount = "remember_refresh_token";
inline constexpr std::string_view kUserIdAccount = "remember_user_id";
inline constexpr std::string_view kSessionFileName = "session.json";

struct OnDiskSession {
  std::string user_json;
  std::optional<std::string> refresh_token;  // only ever read (older versions kept it here)
};

struct RememberedSession {
  std::string refresh_token;
  std::string user_json;
};

// "<data dir>/session.json"; creates the folder when missing.
Result<std::filesystem::path> session_file_path(const AppPaths& paths);
Result<OnDiskSession> deserialize_on_disk_session(std::string_view text);
// Compact: {"user_json":...,"refresh_token":...}. Fails only for text that is not UTF-8.
Result<std::string> serialize_on_disk_session(const OnDiskSession& session);
// The "id" of a JSON object when it is a non-empty string.
std::optional<std::string> extract_user_id(std::string_view user_json);

struct RememberEnv {
  AppPaths paths;
  crypto::Keyring* keyring = nullptr;
  session_state::SessionState* session = nullptr;
  AccessTokenStore* tokens = nullptr;      // may be null
  std::function<void()> refresh_access;   // may be empty
};

Status save_remembered_session(const RememberEnv& env, std::string_view refresh_token, std::string_view user_json);
std::optional<RememberedSession> load_remembered_session(const RememberEnv& env);
void clear_remembered_session(const RememberEnv& env, bool sign_out);

}  // namespace kalvoro::auth
