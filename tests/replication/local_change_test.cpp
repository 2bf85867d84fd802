// A change made on one device reaching the others while they are connected: the message each
// operation builds from the stored row, the coordinator's sends and their refusals, and three
// devices in one process over loopback (a real hosting server, real follower clients with the
// program's bridge, a database each) with the program's change sender on every device.
#include "replication/local_change.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "app/modules.hpp"
#include "core/codec.hpp"
#include "domains/peers/removal_authority.hpp"
#include "replication/active_db.hpp"
#include "replication/follower_bridge.hpp"
#include "replication/leader_work.hpp"
#include "replication/org_channel_key.hpp"
#include "replication/peer_secret.hpp"
#include "replication/routing.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/sync_client.hpp"
#include "support/lan_device.hpp"
#include "support/replica_fixture.hpp"
#include "support/temp_dir.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::local_sync {
namespace {

using namespace std::chrono_literals;
using testing::LanDevice;
using tcp = asio::ip::tcp;

// ---- the message of each operation -------------------------------------------------------------

class LocalChangeMessage : public kalvoro::testing::ReplicaFixture {
 protected:
  CatchUpSource source() { return CatchUpSource{pool, &replica->bridges(), ctx->clock.get()}; }
  void operatory(const std::string& id, int deleted) {
    auto r = t.db.execute("INSERT INTO operatories (id, name, is_deleted, sync_version, last_modified_device, "
                          "updated_at) VALUES (?, 'Sala', ?, 7, 'dev-x', '2026-12-19T11:00:00+00:00')",
                          id, deleted);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto s = t.db.execute("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) "
                          "VALUES ('operatory', ?, 'name', '2026-12-19T11:00:00.000000000Z', 'dev-x')",
                          id);
    ASSERT_TRUE(s.has_value()) << s.error();
  }
  Result<std::optional<SyncMessage>> build(const std::string& type, const std::string& id, const std::string& op,
                                           const std::string& data = "{}") {
    auto conn = pool->acquire();
    EXPECT_TRUE(conn.has_value());
    return build_local_change_message(source(), **conn, SyncChangeInput{type, id, op, data, 99}, "me",
                                      "2026-12-19T12:00:00+00:00");
  }
};

TEST_F(LocalChangeMessage, EachOperationTravelsAsTheDatabaseHoldsItNow) {
  operatory("o-live", 0);
  operatory("o-gone", 1);
  struct Case {
    std::string type, id, op, data;
    std::string kind;  // "" when nothing is sent
    std::int64_t version = 0;
    bool is_new = false;
    bool body = false;
    std::string entity_data;  // for rows not stored
  };
  const std::vector<Case> cases{
      {"operatory", "o-live", "update", "{}", "EntitySync", 7, false},
      {"operatories", "o-live", "create", "{}", "EntitySync", 7, true},
      {"operatory", "o-live", "touch", "{}", "EntitySync", 7, false},
      {"operatory", "o-live", "delete", "{}", "EntityDelete", 99, false, false},
      {"operatory", "o-gone", "delete", "{}", "EntityDelete", 99, false, true},
      {"operatory", "o-nowhere", "delete", "{}", "EntityDelete", 99, false, false},
      {"operatory", "o-gone", "update", "{}", "EntityDelete", 99, false, true},
      {"operatory", "o-nowhere", "create", "{}", ""},
      {"no_such_thing", "x", "restore", "{}", "EntityRestore", 99},
      {"no_such_thing", "x", "create", R"({"a":1})", "EntitySync", 99, true, false, R"({"a":1})"},
      {"no_such_thing", "x", "update", "not json", "EntitySync", 99, false, false, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.id + " " + c.op);
    auto built = build(c.type, c.id, c.op, c.data);
    ASSERT_TRUE(built.has_value()) << built.error();
    if (c.kind.empty()) {
      EXPECT_FALSE(built->has_value()) << "nothing to send";
      continue;
    }
    ASSERT_TRUE(built->has_value());
    const SyncMessage& m = **built;
    EXPECT_EQ(m.kind_name(), c.kind);
    if (auto* s = m.get<MessageKind::EntitySync>()) {
      EXPECT_EQ(s->sync_version, c.version) << "the stored version, not the page's";
      EXPECT_EQ(s->is_new, c.is_new);
      if (!c.entity_data.empty()) EXPECT_EQ(s->entity_data.value.dump(), c.entity_data);
      else {
        EXPECT_EQ(s->entity_data.value.value("name", ""), "Sala");
        EXPECT_TRUE(s->field_timestamps.find("name"));
      }
    }
    if (auto* d = m.get<MessageKind::EntityDelete>()) {
      EXPECT_EQ(d->sync_version, c.version);
      EXPECT_EQ(d->device_id, "me");
      EXPECT_EQ(d->deleted_at, "2026-12-19T12:00:00+00:00");
      EXPECT_EQ(d->body.has_value(), c.body);
      if (d->body) {
        EXPECT_TRUE(d->body->field_timestamps.find("name"));
      }
      EXPECT_FALSE(d->authority) << "only directory rows carry one";
    }
    if (auto* r = m.get<MessageKind::EntityRestore>()) {
      EXPECT_EQ(r->sync_version, 99);
      EXPECT_EQ(r->restored_at, "2026-12-19T12:00:00+00:00");
    }
  }

  // A directory row's deletion carries the token logged with its newest delete.
  auto logged = t.db.execute("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, "
                             "device_id, created_at) VALUES ('c1', 'org_device_key', 'dev-q', 'delete', "
                             "'{\"authority\":\"tok-1\"}', 2, 'dev', '2026-12-19T10:00:00+00:00')");
  ASSERT_TRUE(logged.has_value()) << logged.error();
  auto removal = build("org_device_keys", "dev-q", "delete");
  ASSERT_TRUE(removal && *removal && (**removal).get<MessageKind::EntityDelete>());
  EXPECT_EQ((**removal).get<MessageKind::EntityDelete>()->authority, "tok-1");

  // Stamps that cannot be read fail every operation, a restore included.
  ASSERT_TRUE(t.db.execute("ALTER TABLE field_timestamps RENAME TO field_timestamps_away").has_value());
  for (const std::string op : {"update", "delete", "restore"}) {
    auto failed = build("operatory", "o-live", op);
    ASSERT_FALSE(failed.has_value()) << op;
    EXPECT_TRUE(failed.error().starts_with("Failed to read field stamps of operatory o-live: ")) << failed.error();
  }
}

// A delete sent after a restore reached this device (or after one made here before either was sent)
// goes out as the row stands now: a restore with the stamp of the removal state held here, which a
// receiver that never saw the delete takes, and one that holds it already keeps. A delete carrying
// the restore's stamp would be taken first, and the restore then held as seen already. A row that
// stands removed goes out as its delete, whichever entry is sent.
TEST_F(LocalChangeMessage, ARemovalEntryTravelsAsTheRowsRemovalStateWithItsStamp) {
  const auto stamp = [&](const char* id) {
    auto s = t.db.execute("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) "
                          "VALUES ('operatory', ?, 'is_deleted', '2026-12-19T11:30:00.000000005Z', 'dev-r')",
                          id);
    ASSERT_TRUE(s.has_value()) << s.error();
  };
  operatory("o-back", 0);
  stamp("o-back");
  operatory("o-gone", 1);
  stamp("o-gone");
  for (const std::string op : {"delete", "restore"}) {
    SCOPED_TRACE(op);
    auto live = build("operatory", "o-back", op);
    ASSERT_TRUE(live.has_value() && live->has_value());
    const auto* r = (*live)->get<MessageKind::EntityRestore>();
    ASSERT_NE(r, nullptr) << "the live row built " << (*live)->kind_name();
    EXPECT_EQ(r->restored_at, "2026-12-19T11:30:00.000000005Z");
    EXPECT_EQ(r->device_id, "dev-r");
    auto removed = build("operatory", "o-gone", op);
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    const auto* d = (*removed)->get<MessageKind::EntityDelete>();
    ASSERT_NE(d, nullptr) << "the removed row built " << (*removed)->kind_name();
    EXPECT_EQ(d->deleted_at, "2026-12-19T11:30:00.000000005Z");
    EXPECT_EQ(d->device_id, "dev-r");
  }
}

TEST_F(LocalChangeMessage, PendingChangesAreListedOldestFirstAndEqualTimesInTheOrderWritten) {
  auto conn = pool->acquire();
  ASSERT_TRUE(conn.has_value());
  auto none = read_pending_changes(**conn);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());
  for (auto [id, at, synced] : std::vector<std::tuple<std::string, std::string, int>>{
           {"late", "2026-12-19T10:00:02+00:00", 0},
           {"same-1", "2026-12-19T10:00:01+00:00", 0},
           {"done", "2026-12-19T10:00:00+00:00", 1},
           {"same-2", "2026-12-19T10:00:01+00:00", 0}}) {
    auto r = t.db.execute("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, "
                          "device_id, created_at, is_synced) VALUES (?, 'patient', 'p', 'update', '{\"x\":1}', 3, "
                          "'dev', ?, ?)",
                          id, at, synced);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  auto listed = read_pending_changes(**conn);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> ids;
  for (const auto& c : *listed) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"same-1", "same-2", "late"}));
  EXPECT_EQ((*listed)[0].data, "{\"x\":1}") << "passed on unparsed";
  EXPECT_EQ(json::encode(full_sync_request({})).dump(),
            R"({"since_version":0,"entity_types":[],"retry_pass":false,"since_change_id":""})");
}

// ---- the coordinator's sends and their refusals --------------------------------------------------

class CoordinatorSends : public ::testing::Test {
 protected:
  void SetUp() override {
    d.open_database("org-1");
    ASSERT_FALSE(HasFatalFailure());
  }
  Status send(SyncMessage m, QueueWait wait = QueueWait::ForRoom, std::chrono::milliseconds deadline = kSendDeadline) {
    return d.run(send_sync_message(d.coordinator_state(), std::move(m), wait, deadline));
  }
  void configure(const std::string& organization) {
    CoordinatorConfig config;
    config.app = d.host;
    config.device_id = "me";
    config.organization_id = organization;
    d.edit_coordinator([config](CoordinatorState& cs) { cs.config = config; });
  }
  static SyncMessage patient() {
    const nlohmann::json row{{"first_name", "Ana"}};
    return kalvoro::testing::entity_sync("patient", "p-1", row,
                                         kalvoro::testing::stamps_of(row, kalvoro::testing::stamp_at(1000), "me"));
  }
  static SyncMessage ask() { return SyncMessage::make<MessageKind::SyncRequest>(full_sync_request({})); }
  static std::string text_of(const Status& s) { return s ? std::string("<ok>") : std::string(s.error()); }

  ::kalvoro::testing::TempDir dir;
  LanDevice d{dir.path()};
};

TEST_F(CoordinatorSends, EachRoadAndItsRefusals) {
  EXPECT_EQ(text_of(send(patient())), kNotConnectedError) << "before any start: no check, no road";
  configure("org-2");
  EXPECT_EQ(text_of(send(patient())), kOrganizationMismatchError);
  configure("org-1");
  EXPECT_EQ(text_of(send(patient())), kNotConnectedError);

  // Hosting: sealed with the key to every subscriber; without one patient data stays here.
  auto server = std::make_shared<RwLocked<SyncServerState>>();
  {
    auto s = server->try_write();
    (*s)->org_hash = compute_org_hash("org-1");
  }
  auto [stop_tx, stop_rx] = make_stop_channel();
  d.edit_coordinator([&](CoordinatorState& cs) { cs.server = SyncServerHandle{stop_tx, server, 0}; });
  EXPECT_EQ(text_of(send(patient())), "refusing to broadcast patient data before the org channel key is established");
  EXPECT_EQ(text_of(send(ask())), kNoDeviceReceivedError) << "plain without a key, but nobody listens";
  {
    auto s = server->try_write();
    (*s)->keys = org_key_store(*d.context);
  }
  ASSERT_TRUE(org_key_store(*d.context).load_or_create_org_channel_key(compute_org_hash("org-1")).has_value());
  EXPECT_EQ(text_of(send(patient())), kNoDeviceReceivedError);
  auto listener = server->try_read().value()->relay.subscribe();
  EXPECT_EQ(text_of(send(patient())), "<ok>");
  auto got = listener.try_recv();
  ASSERT_TRUE(got && std::holds_alternative<std::string>(*got));
  auto framed = parse_sync_message(std::get<std::string>(*got));
  ASSERT_TRUE(framed.has_value());
  EXPECT_EQ(framed->kind_name(), "Encrypted") << "sealed, whatever its kind";
  EXPECT_EQ(d.run(send_directed_sync_message(d.coordinator_state(), {"dev-x"}, ask())),
            std::vector<std::string>{"dev-x"})
      << "a device that is not connected does not get it";

  // Following: the message waits whole on the session's queue.
  d.edit_coordinator([&](CoordinatorState& cs) { cs.server.reset(); });
  auto [out_tx, out_rx] = make_channel<SyncMessage>(1);
  auto client_state = std::make_shared<RwLocked<SyncClientState>>();
  d.edit_coordinator([&](CoordinatorState& cs) { cs.client = SyncClientHandle{stop_tx, out_tx, client_state}; });
  EXPECT_EQ(text_of(send(patient())), "<ok>");
  EXPECT_EQ(out_rx.queued(), 1u);
  EXPECT_EQ(text_of(send(ask(), QueueWait::Never)), kOutgoingQueueFullError);
  EXPECT_EQ(text_of(send(ask(), QueueWait::ForRoom, 50ms)), kSendTimedOutError);
  EXPECT_EQ(out_rx.queued(), 1u) << "a send that timed out is not queued later";
  EXPECT_EQ(d.run(send_directed_sync_message(d.coordinator_state(), {"dev-x"}, ask())),
            std::vector<std::string>{"dev-x"})
      << "a follower has no directed road";
  { auto gone = std::move(out_rx); }
  EXPECT_EQ(text_of(send(patient())), "Failed to queue message: channel closed");
  EXPECT_EQ(text_of(d.run(post_sync_message(d.coordinator_state(), ask()))), "Failed to queue message: channel closed")
      << "an ask that reached nobody says so, for its caller to ask again";
  d.edit_coordinator([&](CoordinatorState& cs) { cs.client.reset(); });
}

// ---- three devices over loopback -------------------------------------------------------------

constexpr std::string_view kHostId = "host-device";

// The frames of the host's server and the followers' sessions all move only while every device's
// io_context runs, so the waits here turn all three.
class LiveChanges : public ::testing::Test {
 protected:
  struct Follower {
    std::unique_ptr<LanDevice> device;
    std::string id;
    db::PoolHandle pool;
    std::optional<StopSender> stop;
    std::optional<Sender<SyncMessage>> outgoing;
    SharedClientState client_state;
    bool ended = false;
  };

  void SetUp() override {
    host.open_database("org-1");
    ASSERT_FALSE(HasFatalFailure());
    org_hash = compute_org_hash("org-1");
    auto opened = open_active_db_pool(*host.host);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    host_pool = *opened;
    host.host->bridges = &main::program_modules().bridges();
    std::shared_ptr<const Clock> clock = host.context->clock;
    host.host->judge_device_removal = [clock](SharedServerState server, std::optional<std::string> token,
                                              std::string sender, std::string target, DirectedFrameSender send) {
      return judge_device_removal(std::move(server), clock, std::move(token), std::move(sender), std::move(target),
                                  std::move(send));
    };
    host.host->read_peer_cursor = [](const db::PoolHandle& p, const std::string& peer) {
      return PeerCursor{read_peer_cursor(p, peer), read_cursor_change_id(p, peer)};
    };
    server_state = std::make_shared<RwLocked<SyncServerState>>();
    {
      auto s = server_state->try_write();
      (*s)->pool = host_pool;
      (*s)->org_hash = org_hash;
      (*s)->organization_id = "org-1";
      (*s)->keys = org_key_store(*host.context);
      (*s)->log = host.host->log;
    }
    tcp::acceptor listener(host.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = listener.local_endpoint().port();
    auto [stop_tx, stop_rx] = make_stop_channel();
    server_stop = stop_tx;
    ServerStart start{host.host, std::move(listener), std::move(stop_rx), server_state, host.sync_state(),
                      std::string(kHostId), org_hash, nullptr};
    asio::co_spawn(host.io, run_hosting_server(std::move(start), nullptr), [this](std::exception_ptr) { server_ended = true; });
    configure(host, std::string(kHostId));
    host.edit_coordinator([&](CoordinatorState& cs) { cs.server = SyncServerHandle{stop_tx, server_state, port}; });
    start_sender(host, host_pool, std::string(kHostId), server_state, nullptr);
  }

  void TearDown() override {
    host.edit_coordinator([](CoordinatorState& cs) { cs.server.reset(); });
    for (auto& f : followers) {
      f->device->edit_coordinator([](CoordinatorState& cs) { cs.client.reset(); });
      if (f->stop) f->stop->offer(Unit{});
      // The last stop sender gone ends the session's wait too.
      f->stop.reset();
    }
    if (server_stop) server_stop->offer(Unit{});
    pump_until([&] {
      bool all = server_ended && senders_ended == senders_started;
      for (auto& f : followers) all = all && f->ended;
      auto s = server_state->try_read();
      return all && s && (*s)->connected.empty() && (*s)->current.empty();
    }, 30s);
    for (auto& f : followers) {
      (void)f->device->drains_within(10s);
      if (f->pool) f->pool->close();
    }
    (void)host.drains_within(10s);
    if (host_pool) host_pool->close();
  }

  static void configure(LanDevice& d, const std::string& id) {
    CoordinatorConfig config;
    config.app = d.host;
    config.device_id = id;
    config.organization_id = "org-1";
    d.edit_coordinator([config](CoordinatorState& cs) { cs.config = config; });
  }
  void start_sender(LanDevice& d, db::PoolHandle pool, std::string id, SharedServerState server,
                    SharedClientState client) {
    ++senders_started;
    asio::co_spawn(d.io,
                   run_local_change_sender(LocalChangeSender{d.host, std::move(pool), d.coordinator_state(),
                                                             std::move(id), std::move(server), std::move(client)}),
                   [this](std::exception_ptr) { ++senders_ended; });
  }

  // A follower the host knows by a used invitation, with its own database, signed in, its session
  // running with the program's bridge and its change sender started.
  Follower& follower(const std::string& id, std::uint8_t fill, const std::string& root_name) {
    auto f = std::make_unique<Follower>();
    f->id = id;
    f->device = std::make_unique<LanDevice>(dir.path() / root_name, std::string(32, static_cast<char>('a' + followers.size())));
    LanDevice& d = *f->device;
    d.open_database("org-1");
    auto opened = open_active_db_pool(*d.host);
    EXPECT_TRUE(opened.has_value());
    f->pool = *opened;
    crypto::Key32 secret{};
    secret.fill(fill);
    const std::string secret_b64 = base64_encode(std::span<const std::uint8_t>(secret.data(), secret.size()));
    host_sql(fmt::format("INSERT INTO sync_invitations (id, code, created_by_device, expires_at, created_at, is_used, "
                         "used_by_device, used_at, auth_secret_b64) VALUES ('inv-{0}', 'U-{0}', 'host', "
                         "'2099-01-01T00:00:00+00:00', '2023-01-01T00:00:00+00:00', 1, '{0}', "
                         "'2023-01-02T00:00:00+00:00', '{1}')",
                         id, secret_b64));
    PeerSecretStore(d.context->keyring, process_peer_secret_cache()).store(org_hash, id, secret_b64, *d.host->log);
    followers.push_back(std::move(f));
    connect(*followers.back());
    return *followers.back();
  }
  void connect(Follower& f) {
    LanDevice& d = *f.device;
    auto [stop_tx, stop_rx] = make_stop_channel();
    auto [out_tx, out_rx] = make_channel<SyncMessage>(kOutgoingQueueSlots);
    f.stop = stop_tx;
    f.outgoing = out_tx;
    f.client_state = std::make_shared<RwLocked<SyncClientState>>();
    f.ended = false;
    FollowerBridgeSetup setup;
    setup.context = d.context;
    setup.bridges = &main::program_modules().bridges();
    setup.executor = d.io.get_executor();
    ClientStart c;
    c.app = d.host;
    c.leader_address = "127.0.0.1";
    c.leader_port = port;
    c.device_id = f.id;
    c.org_hash = org_hash;
    c.pool = f.pool;
    c.bridge = SyncBridgeSpawner{f.id, org_hash, std::make_shared<AsyncMutex>(), f.pool, d.coordinator_state(),
                                 make_follower_bridge(setup), out_tx, std::string(kHostId), std::nullopt};
    c.sync_state = d.sync_state();
    c.client_state = f.client_state;
    c.shutdown = std::move(stop_rx);
    c.outgoing = std::move(out_rx);
    asio::co_spawn(d.io, run_sync_client(std::move(c)), [&f](std::exception_ptr) { f.ended = true; });
    configure(d, f.id);
    auto client_state = f.client_state;
    d.edit_coordinator([&](CoordinatorState& cs) { cs.client = SyncClientHandle{stop_tx, out_tx, client_state}; });
    start_sender(d, f.pool, f.id, nullptr, f.client_state);
  }
  bool admitted(const std::string& id) {
    auto s = server_state->try_read();
    return s && (*s)->connected.contains(id);
  }

  // Runs every device's tasks until `ready` holds or `limit` passed.
  template <class Ready>
  bool pump_until(Ready ready, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready() && std::chrono::steady_clock::now() < until) {
      for (LanDevice* d : devices()) {
        if (d->io.stopped()) d->io.restart();
        d->io.run_for(std::chrono::milliseconds(2));
      }
    }
    return ready();
  }
  std::vector<LanDevice*> devices() {
    std::vector<LanDevice*> out{&host};
    for (auto& f : followers) out.push_back(f->device.get());
    return out;
  }

  void host_sql(const std::string& text) {
    auto conn = host_pool->acquire();
    ASSERT_TRUE(conn.has_value());
    auto r = (*conn)->exec(text);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // A patient written through the write path on `d`, as a command writes it.
  static void write_patient(LanDevice& d, const db::PoolHandle& pool, const std::string& id, const std::string& last) {
    auto tx = db::WriteTransaction::begin(*d.context, pool);
    ASSERT_TRUE(tx.has_value()) << tx.error();
    auto ins = tx->db().execute("INSERT INTO patients (id, first_name, last_name) VALUES (?, 'Ana', ?)", id, last);
    ASSERT_TRUE(ins.has_value()) << ins.error();
    ASSERT_TRUE(tx->created("patients", id, nlohmann::json{{"id", id}, {"first_name", "Ana"}, {"last_name", last}}));
    ASSERT_TRUE(tx->commit());
  }
  static std::string one(const db::PoolHandle& pool, const std::string& query) {
    auto conn = pool->acquire();
    if (!conn) return "<no connection>";
    auto v = db::query_scalar<std::optional<std::string>>(conn->get(), query, std::optional<std::string>());
    return v && *v ? **v : std::string("<none>");
  }
  static std::string last_name(const db::PoolHandle& pool, const std::string& id) {
    return one(pool, "SELECT last_name FROM patients WHERE id = '" + id + "'");
  }
  static std::string synced(const db::PoolHandle& pool, const std::string& id) {
    return one(pool, "SELECT group_concat(is_synced) FROM sync_changelog WHERE entity_type = 'patient' AND entity_id = '" +
                         id + "' AND operation = 'create'");
  }
  static std::size_t count_of(const std::ostringstream& s, std::string_view line) {
    const std::string text = s.str();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  std::string all_lines() {
    std::string out = "host:\n" + host.out.str() + host.err.str();
    for (auto& f : followers) out += "\n" + f->id + ":\n" + f->device->out.str() + f->device->err.str();
    return out;
  }

  ::kalvoro::testing::TempDir dir;
  LanDevice host{dir.path() / "host", "00000000000000000000000000000001"};
  std::string org_hash;
  db::PoolHandle host_pool;
  SharedServerState server_state;
  std::uint16_t port = 0;
  std::optional<StopSender> server_stop;
  bool server_ended = false;
  std::vector<std::unique_ptr<Follower>> followers;
  int senders_started = 0;
  int senders_ended = 0;
};

TEST_F(LiveChanges, AWriteOnAnyDeviceReachesTheOthersWhileTheyStayConnected) {
  Follower& a = follower("live-a", 0x31, "a");
  Follower& b = follower("live-b", 0x32, "b");
  ASSERT_TRUE(pump_until([&] { return admitted("live-a") && admitted("live-b"); }, 10s)) << all_lines();
  // The catch-up of each admission is done before anything is written: what follows can only travel
  // as it is made.
  ASSERT_TRUE(pump_until([&] {
    return count_of(host.out, "[LocalSync] Received sync request from live-") == 2 &&
           count_of(host.out, "[LocalSync] page from live-") == 2;
  }, 10s)) << all_lines();
  const std::size_t admissions = count_of(host.out, "[LocalSync] Client registered: ");

  // The host's write goes to both followers at once, and its log row is marked delivered.
  write_patient(host, host_pool, "p-host", "Host");
  ASSERT_TRUE(pump_until([&] { return last_name(a.pool, "p-host") == "Host" && last_name(b.pool, "p-host") == "Host"; },
                         10s))
      << all_lines();
  EXPECT_TRUE(pump_until([&] { return synced(host_pool, "p-host") == "1"; }, 5s));
  EXPECT_EQ(count_of(host.out, "[LocalSync] sent 1 local change at once"), 1u) << all_lines();

  // A follower's write goes up, is applied on the host and relayed to the other follower.
  write_patient(*a.device, a.pool, "p-a", "FromA");
  ASSERT_TRUE(pump_until([&] { return last_name(host_pool, "p-a") == "FromA" && last_name(b.pool, "p-a") == "FromA"; },
                         10s))
      << all_lines();
  EXPECT_TRUE(pump_until([&] { return synced(a.pool, "p-a") == "1"; }, 5s));
  EXPECT_EQ(count_of(a.device->out, "[LocalSync] sent 1 local change at once"), 1u) << all_lines();
  EXPECT_EQ(one(b.pool, "SELECT CAST(count(*) AS TEXT) FROM sync_changelog WHERE entity_id = 'p-a' AND is_synced = 0"), "0")
      << "what a device applied is not a change of its own to send";
  EXPECT_EQ(count_of(host.out, "[LocalSync] Client registered: "), admissions) << "no new admission carried them";
  EXPECT_EQ(host.err.str().find("refusing plaintext"), std::string::npos) << all_lines();
}

TEST_F(LiveChanges, AChangeThatCannotBeHandedOverStaysPendingAndArrivesLater) {
  Follower& a = follower("live-c", 0x33, "c");
  ASSERT_TRUE(pump_until([&] { return admitted("live-c"); }, 10s)) << all_lines();

  // The session's queue is full: the change stays pending with its line and goes on a later try.
  auto [full_tx, full_rx] = make_channel<SyncMessage>(1);
  ASSERT_EQ(full_tx.offer(SyncMessage::make<MessageKind::SyncRequest>(full_sync_request({}))), OfferResult::Sent);
  auto real = *a.outgoing;
  auto client_state = a.client_state;
  auto stop = *a.stop;
  a.device->edit_coordinator([&](CoordinatorState& cs) { cs.client = SyncClientHandle{stop, full_tx, client_state}; });
  write_patient(*a.device, a.pool, "p-full", "Full");
  ASSERT_TRUE(pump_until([&] { return count_of(a.device->err, "[LocalSync] local change patient p-full not handed over") > 0; },
                         5s))
      << all_lines();
  EXPECT_NE(a.device->err.str().find("(Failed to queue message: no available capacity); trying again in 1000 ms"),
            std::string::npos)
      << a.device->err.str();
  EXPECT_EQ(synced(a.pool, "p-full"), "0");
  // Closed is the same.
  { auto gone = std::move(full_rx); }
  ASSERT_TRUE(pump_until([&] { return a.device->err.str().find("(Failed to queue message: channel closed)") != std::string::npos; },
                         5s))
      << all_lines();
  EXPECT_EQ(synced(a.pool, "p-full"), "0");
  a.device->edit_coordinator([&](CoordinatorState& cs) { cs.client = SyncClientHandle{stop, real, client_state}; });
  ASSERT_TRUE(pump_until([&] { return last_name(host_pool, "p-full") == "Full"; }, 15s)) << all_lines();
  EXPECT_TRUE(pump_until([&] { return synced(a.pool, "p-full") == "1"; }, 5s));

  // A device that is not connected when the host writes gets the change by its catch-up.
  // Not yet admitted when the write happens: only its catch-up can bring it.
  Follower& late = follower("live-d", 0x34, "d");
  write_patient(host, host_pool, "p-before-d", "BeforeD");
  ASSERT_TRUE(pump_until([&] { return last_name(late.pool, "p-before-d") == "BeforeD"; }, 10s)) << all_lines();
}

}  // namespace
}  // namespace kalvoro::local_sync
