#pragma once
// A device of its own for tests between devices: a data folder with a real migrated database, its
// own context, device id and keyring (scoped to the test), its user's signed-in calls and the LAN
// side recorded.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/app_context.hpp"
#include "database/migrations/runner.hpp"
#include "domains/chat/apply.hpp"
#include "domains/chat/chat_ops.hpp"
#include "domains/chat/room_keys.hpp"
#include "store/pool.hpp"
#include "support/query_rows.hpp"
#include "support/temp_database.hpp"
#include "chat_fixture.hpp"

namespace kalvoro::testing {

// A folder of its own per device (mkdtemp), so several devices live in one test.
class DeviceFolder {
 public:
  DeviceFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kalvoro-chat-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~DeviceFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  DeviceFolder(const DeviceFolder&) = delete;
  DeviceFolder& operator=(const DeviceFolder&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class ChatSide {
 public:
  ChatSide(std::string device_id, std::string user_id) : device(std::move(device_id)), user(std::move(user_id)) {
    const auto path = dir / "practice.db";
    {
      auto c = db::Connection::open(path.string());
      EXPECT_TRUE(c.has_value());
      EXPECT_TRUE(c->exec(std::string("PRAGMA key = ") + TempDatabase::kKeyText +
                          "; PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000")
                      .has_value());
      auto migrated = db::migrations::run_migrations(*c, nullptr, db::migrations::default_capture_hooks());
      EXPECT_TRUE(migrated.has_value()) << migrated.error();
      held = std::move(*c);
    }
    ctx = AppContext::for_tests(dir / "app", device);
    keyring = std::make_shared<ScopedKeyring>();
    ctx->keyring = keyring;
    auto opened = db::Pool::open(db::ConnectOptions{path, db::OpenMode::ReadWrite, TempDatabase::kKeyText},
                                 db::active_pool_options());
    EXPECT_TRUE(opened.has_value()) << opened.error();
    pool = *opened;
    lan.device_id = device;
  }
  ~ChatSide() {
    pool->close();
    held.close();
  }

  chat::ChatCall call() { return chat::ChatCall{*ctx, pool, lan, user}; }
  std::string public_b64() const { return crypto::x25519_public_key_b64(secret.view()); }

  void sql(const std::string& q) {
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    auto r = c->get().exec(q);
    ASSERT_TRUE(r.has_value()) << r.error() << "\n" << q;
  }
  Rows rows(const std::string& q) {
    auto c = pool->acquire();
    return query_rows(c->get(), q);
  }
  std::string one(const std::string& q) {
    auto r = rows(q);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }
  // Takes a received envelope in; true when it changed this device's rows (one held already, or
  // ignored, is false).
  Result<bool> applies(const local_sync::ChatEnvelopePayload& e) {
    ASSIGN_OR_RETURN(auto taken, chat::take_chat_envelope(*ctx, pool, e, device));
    return taken == local_sync::EnvelopeTaken::Changed;
  }
  // Lists another device in this folder's directory.
  void knows(const ChatSide& other, bool verified = true) {
    sql("INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified) VALUES ('" + other.device +
        "', '" + other.user + "', '" + other.public_b64() + "', " + (verified ? "1" : "0") + ")");
  }
  // The room key of an epoch, handed over the way a ChatRoomKey frame carries it.
  void give_key(ChatSide& to, const std::string& room, std::uint64_t epoch) {
    auto key = chat::load_room_key(*keyring, room, epoch);
    ASSERT_TRUE(key);
    auto sealed = chat::seal_room_key(to.public_b64(), key->view());
    ASSERT_TRUE(sealed) << sealed.error();
    auto opened = chat::open_room_key(to.secret.view(), *sealed);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(chat::store_room_key_once(*to.keyring, room, epoch, opened->view()));
  }

  DeviceFolder dir;
  db::Connection held;  // open for the folder's life, as a running program keeps one
  std::string device, user;
  crypto::Key32 secret = crypto::generate_random_key();
  std::shared_ptr<AppContext> ctx;
  std::shared_ptr<ScopedKeyring> keyring;
  db::PoolHandle pool;
  RecordingLan lan;
};

}  // namespace kalvoro::testing
