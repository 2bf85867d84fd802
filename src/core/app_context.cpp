#include "core/app_context.hpp"

#include <cstdlib>
#include <system_error>

#include "core/device_id.hpp"
#include "core/ids.hpp"
#include "crypto/keyring.hpp"

namespace kalvoro {

namespace {

// An XDG variable counts only when it holds an absolute path.
std::filesystem::path xdg_dir(const char* name, const std::filesystem::path& home, const char* fallback) {
  if (const char* v = std::getenv(name); v && *v && std::filesystem::path(v).is_absolute()) return v;
  return home / fallback;
}

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return "/";
}

}  // namespace

AppPaths app_paths_from_environment() {
  const auto home = home_dir();
  AppPaths paths;
  paths.data_dir = xdg_dir("XDG_DATA_HOME", home, ".local/share") / "kalvoro";
  paths.log_dir = xdg_dir("XDG_STATE_HOME", home, ".local/state") / "kalvoro" / "logs";
  const char* tmp = std::getenv("TMPDIR");
  paths.temp_dir = (tmp && *tmp && std::filesystem::path(tmp).is_absolute()) ? std::filesystem::path(tmp)
                                                                               : std::filesystem::path("/tmp");
  return paths;
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Failed to create directory " + dir.string() + ": " + ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return fail("Failed to restrict directory " + dir.string() + ": " + ec.message());
  return ok();
}

Result<std::shared_ptr<AppContext>> AppContext::from_environment() {
  auto ctx = std::make_shared<AppContext>();
  ctx->paths = app_paths_from_environment();
  if (auto s = ensure_private_dir(ctx->paths.data_dir); !s) return fail(s.error());
  if (auto s = ensure_private_dir(ctx->paths.log_dir); !s) return fail(s.error());
  ctx->clock = std::make_shared<SystemClock>();
  ctx->keyring = crypto::process_keyring();
  DeviceIdSources sources;
  sources.data_dir = ctx->paths.data_dir;
  ctx->device_id = compute_device_fingerprint(sources);
  ctx->write_clock = std::make_shared<WriteClock>(ctx->clock);
  ctx->events = std::make_shared<NullEventSink>();
  return ctx;
}

std::shared_ptr<AppContext> AppContext::for_tests(const std::filesystem::path& root, std::string device_id) {
  auto ctx = std::make_shared<AppContext>();
  ctx->paths.data_dir = root / "data";
  ctx->paths.temp_dir = root / "tmp";
  ctx->paths.log_dir = root / "logs";
  for (const auto& dir : {ctx->paths.data_dir, ctx->paths.temp_dir, ctx->paths.log_dir}) {
    (void)ensure_private_dir(dir);
  }
  ctx->clock = std::make_shared<ManualClock>();
  ctx->keyring = crypto::make_memory_keyring();
  ctx->device_id = std::move(device_id);
  ctx->write_clock = std::make_shared<WriteClock>(ctx->clock);
  ctx->events = std::make_shared<RecordingEventSink>();
  return ctx;
}

ManualClock* AppContext::manual_clock() const {
  return const_cast<ManualClock*>(dynamic_cast<const ManualClock*>(clock.get()));
}

RecordingEventSink* AppContext::recorded_events() const { return dynamic_cast<RecordingEventSink*>(events.get()); }

}  // namespace kalvoro
