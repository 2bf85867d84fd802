// The hosting device's sync server on loopback, timed against bare Boost.Beast and TCP doing the same
// moving in the same run:
//
//  - relay: two followers admitted on their used invitations (signed handshakes); A sends change
//    frames (patients as the write path stamps them, sealed with the practice's channel key), the
//    host takes each (checks, apply on its own database under the apply lock) and relays it to B;
//    timed until B has opened every one. Baseline: a bare Beast WebSocket server forwarding the same
//    texts from one client to the other; and the same changes applied alone (the same apply on a
//    second database of the host's, no wire, no checks), so that the apply's share shows.
//  - onboarding: a practice generated to near the 100 MiB snapshot cap, served to the real joining
//    client with an invite code (export, seal to the joiner's key, pieces, reassembly, opening,
//    import into the joiner's own empty database), timed until the joiner has imported it. Baselines:
//    a raw TCP copy of as many bytes as the host sent, and the export, seal, opening and import alone
//    without any wire.
//  - attachment: a file in the host's store, named by a document on both devices, pulled by an
//    admitted device that lacks it (its request, the host's sealed chunks, each opened and taken by
//    the connection's inbox, the joined bytes checked against the device's own row and stored).
//    Baselines: a raw TCP copy of the file and of the wire bytes, and the same serving, taking and
//    storing without frames or wire.
//
//   lan_sync_bench [relay|onboarding|attachment]   every part when none is named.
//   KALVORO_BENCH_LAN_FRAMES (default 1,000) and KALVORO_BENCH_LAN_ROUNDS (default 5, at least 5)
//   for the relay; KALVORO_BENCH_LAN_SNAPSHOT_SCALE (default 0.16 of the bench practice: 97 MiB) and
//   KALVORO_BENCH_LAN_SNAPSHOT_ROUNDS (default 3) for the onboarding; KALVORO_BENCH_LAN_ATTACHMENT_MIB
//   (default 100) and KALVORO_BENCH_LAN_ATTACHMENT_ROUNDS (default 5, at least 3) for the attachment.
//
// The devices' keyrings are the environment's (the Secret Service under dbus-run-session and
// tests/support/with-keyring.sh, or KALVORO_KEYRING_MEMORY=1); the onboarding host keeps the bench
// practice's own keyring, which holds its database key.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/modules.hpp"
#include "core/app_context.hpp"
#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/ids.hpp"
#include "core/keyring.hpp"
#include "crypto/cipher.hpp"
#include "database/active_database.hpp"
#include "database/attachments.hpp"
#include "database/open.hpp"
#include "replication/active_db.hpp"
#include "replication/attachment_transfer.hpp"
#include "replication/frames.hpp"
#include "replication/handshake.hpp"
#include "replication/invitations.hpp"
#include "replication/lan_host.hpp"
#include "replication/leader_work.hpp"
#include "replication/org_channel_key.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/snapshot_document.hpp"
#include "replication/snapshot_export.hpp"
#include "replication/snapshot_import.hpp"
#include "replication/sync_client.hpp"
#include "replication/sync_server.hpp"
#include "replication/wire_messages.hpp"
#include "store/record.hpp"
#include "store/sqlite.hpp"
#include "support/gateway_host.hpp"
#include "support/practice_file.hpp"
#include "support/side_by_side.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::local_sync;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;
// Runs both ends of each connection as coroutines on one io_context per part, so nothing moves
// unless the part pumps it through pump_until or run. A Device carries a database and its log,
// Hosting starts the server on such a device, and the peers come in through join_signed or the
// real client. A device has to be opened before it hosts or joins, and the server is shut before
// its pools are closed and its folders removed. Each part alternates the measured path with its
// baselines round by round and prints medians. With this token an await returns its error code
// instead of throwing.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

constexpr std::string_view kHostId = "host-device";
// This is 2023-11-14T22:13:20 UTC. Handshake times and write stamps are derived from it and not
// from the wall clock, and the seeded invitations are dated around it: created before, expiring in
// 2099.
constexpr std::int64_t kNowMillis = 1'700'000'000'000;  // the manual clocks' start

using testing::exit_with;
using testing::or_exit;

// Text that is not a number becomes 0 through atoi. The callers clamp the result with std::max, so
// a mistyped round count of the relay ends as 5 and not as an empty run.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}
// The field has to include its colon, as in "VmHWM:", since the number is read right after it;
// atol skips the blanks and stops at the unit. A field that is not there gives -1.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return -1;
}
// mkdtemp writes the final name over the X's in place, so it needs a mutable string, and that same
// string is then the path to return.
fs::path temp_root(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) exit_with("cannot make a temporary folder");
  return tmpl;
}

// Runs the context until `ready` holds; false when `limit` passed first.
template <class Ready>
bool pump_until(net::io_context& io, Ready ready, std::chrono::milliseconds limit) {
  // A condition that never holds turns this into a plain wait: callers pass one returning false to
  // let loose coroutines run for `limit`, and ignore the result.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready() && std::chrono::steady_clock::now() < until) {
    // An io_context that ran out of work stays stopped, and run_for would then return at once
    // without running anything spawned later. The restart makes it usable again.
    if (io.stopped()) io.restart();
    // The condition is checked between slices of up to 2 ms, so a timed wait can end about that
    // much after the event it waits for.
    io.run_for(2ms);
  }
  return ready();
}
template <class T>
T run(net::io_context& io, net::awaitable<T> task, std::chrono::milliseconds limit = 60s) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  // On an exception v is merely a default-made value, so the result is filled only when there is
  // no error.
  net::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
    done = true;
  });
  // The completion handler refers to locals of this function. Returning with the task still
  // pending would leave it writing to a dead stack frame, so a timeout ends the program instead.
  if (!pump_until(io, [&] { return done; }, limit)) exit_with("a task did not end in time");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}
// A separate overload because a void task hands its handler no value and there is nothing to keep
// in an optional.
void run(net::io_context& io, net::awaitable<void> task, std::chrono::milliseconds limit = 60s) {
  std::exception_ptr error;
  bool done = false;
  net::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  if (!pump_until(io, [&] { return done; }, limit)) exit_with("a task did not end in time");
  if (error) std::rethrow_exception(error);
}

// One device of the practice inside this process: folders, clock, keyring, its database opened as
// the program opens it, and what LAN sync reaches of the program, on the bench's one io_context.
struct Device {
  // The log writes into this object's own streams, so a Device has to stay at its address while
  // anything logs through its host. `active` is shared with the host and later filled by open(),
  // which is how the LAN code reaches the database.
  Device(net::io_context& io, std::shared_ptr<AppContext> ctx) : context(std::move(ctx)) {
    host->context = context;
    host->active_database = active;
    host->executor = io.get_executor();
    host->log = std::make_shared<LanLog>(out, err);
    host->bridges = &main::program_modules().bridges();
  }
  // Has to run before a Hosting is built on the device or a client started with its pool; until
  // then `pool` is empty.
  void open(const std::string& organization_id) {
    pool = or_exit(db::open_and_initialize_database(*context, *active, *pools, organization_id, db::OpeningServices{}));
  }
  // The lines so far, forgotten between rounds so that a long run does not keep them all.
  void forget_lines() {
    // Empties the streams in place, because the log keeps writing to these same objects.
    out.str("");
    err.str("");
  }

  std::shared_ptr<AppContext> context;
  std::shared_ptr<db::ActiveDatabase> active = std::make_shared<db::ActiveDatabase>();
  std::shared_ptr<db::DatabasePool> pools = std::make_shared<db::DatabasePool>();
  db::PoolHandle pool;
  std::ostringstream out, err;
  std::shared_ptr<LanSyncHost> host = std::make_shared<LanSyncHost>();
  std::shared_ptr<RwLocked<LocalSyncState>> sync_state = std::make_shared<RwLocked<LocalSyncState>>();
};

// Replaces the keyring of the test context with the one the environment selects. The onboarding
// host does not come through here and keeps the context of its practice file.
std::shared_ptr<AppContext> device_context(const fs::path& root, std::string device_id) {
  auto ctx = AppContext::for_tests(root, std::move(device_id));
  ctx->keyring = crypto::keyring_from_environment();
  return ctx;
}

// The hosting device's server as the program runs it, on an ephemeral loopback port.
struct Hosting {
  SharedServerState state = std::make_shared<RwLocked<SyncServerState>>();
  std::uint16_t port = 0;
  std::optional<StopSender> stop;
  // Shared with the server's completion handler, which may run after this object is gone.
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
  db::PoolHandle pool;

  // Nothing is served when this returns: the server coroutine is only queued and starts with the
  // next pump. Without an `attachments` function the server gets a null store, as in the relay and
  // onboarding parts.
  Hosting(net::io_context& io, Device& d, const std::string& organization_id,
          const std::function<std::shared_ptr<db::SqlAttachmentStore>(const db::PoolHandle&)>& attachments = {}) {
    pool = or_exit(open_active_db_pool(*d.host));
    {
      // Nobody else holds the state yet, so the lock must be free and a refusal can only be a
      // mistake in the set-up. The inner block releases it before the server is spawned.
      auto s = state->try_write();
      if (!s) exit_with("the fresh server state is locked");
      (*s)->pool = pool;
      (*s)->org_hash = compute_org_hash(organization_id);
      (*s)->keys = org_key_store(*d.context);
      (*s)->log = d.host->log;
      (*s)->organization_id = organization_id;
    }
    // Port 0 lets the system choose a free port, which is read back before the listener moves into
    // the server. The acceptor already listens here, so a client connecting before the server's
    // first step waits in the backlog.
    tcp::acceptor listener(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    port = listener.local_endpoint().port();
    auto [stop_tx, stop_rx] = make_stop_channel();
    stop = std::move(stop_tx);
    ServerStart start{d.host, std::move(listener), std::move(stop_rx), state, d.sync_state, std::string(kHostId),
                      compute_org_hash(organization_id), attachments ? attachments(pool) : nullptr};
    net::co_spawn(io, run_hosting_server(std::move(start), nullptr), [e = ended](std::exception_ptr) { *e = true; });
  }
  // A second call does nothing, as `stop` is reset by the first. It waits first for the server
  // coroutine to end and then for its connections to leave the shared state, because callers close
  // the pool right after. A failed try_read counts as not yet empty and is tried again, and after
  // 30 seconds either wait gives up silently.
  void shut(net::io_context& io) {
    if (!stop) return;
    stop->offer(Unit{});
    stop.reset();
    pump_until(io, [&] { return *ended; }, 30s);
    pump_until(
        io,
        [&] {
          auto s = state->try_read();
          return s && (*s)->connected.empty() && (*s)->current.empty();
        },
        30s);
  }
};

net::awaitable<std::unique_ptr<Ws>> connect_ws(std::uint16_t port) {
  // Held by pointer so that the stream keeps its address while the reading and writing coroutines,
  // which take it by reference, are suspended.
  auto ws = std::make_unique<Ws>(co_await net::this_coro::executor);
  auto [cec] = co_await beast::get_lowest_layer(*ws).async_connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) exit_with("connect: " + cec.message());
  beast::get_lowest_layer(*ws).expires_never();
  auto [hec] = co_await ws->async_handshake("127.0.0.1", "/", kTuple);
  if (hec) exit_with("WebSocket handshake: " + hec.message());
  // Beast's own limit on an incoming message is 16 MiB; this replaces it with the protocol's
  // limit.
  ws->read_message_max(kMaxWsMessageBytes);
  ws->text(true);
  co_return ws;
}

// A follower admitted on its used invitation with a signed handshake, as a device that joined
// before comes back.
net::awaitable<std::unique_ptr<Ws>> join_signed(std::uint16_t port, std::string device, std::string org_hash,
                                                crypto::Key32 secret) {
  // The parameters are taken by value because a coroutine outlives the full expression that starts
  // it, and references to temporaries would dangle across its waits. The host speaks first: its
  // challenge has to be read before anything can be signed.
  auto ws = co_await connect_ws(port);
  beast::flat_buffer buf;
  auto [rec, rn] = co_await ws->async_read(buf, kTuple);
  if (rec) exit_with("reading the challenge: " + rec.message());
  auto hello = or_exit(parse_sync_message(beast::buffers_to_string(buf.data())));
  const auto* challenge = hello.get<MessageKind::HandshakeChallenge>();
  if (!challenge) exit_with("the host's first frame is not its challenge");
  HandshakePayload hs;
  hs.device_id = device;
  hs.org_hash = org_hash;
  hs.protocol_version = "1.0";
  // Seconds of the manual clock's start, 1,700,000,000, to agree with the host's clock and not
  // with the real date.
  hs.auth_timestamp = kNowMillis / 1000;
  hs.supports_encryption = true;
  hs.device_name = "Recepción " + device;
  // Signed last, because the signature covers the fields set above together with the host's
  // challenge. A field changed after this line would no longer match what was signed.
  hs.auth_signature_b64 = sign_handshake(secret.view(), transcript_inputs(hs, challenge->challenge_b64));
  const std::string text = serialize_sync_message(SyncMessage::make<MessageKind::Handshake>(hs));
  auto [wec, wn] = co_await ws->async_write(net::buffer(text), kTuple);
  if (wec) exit_with("sending the handshake: " + wec.message());
  // Beast appends to the buffer it is given; without this the answer would be parsed with the
  // challenge still in front of it.
  buf.clear();
  auto [aec, an] = co_await ws->async_read(buf, kTuple);
  if (aec) exit_with(device + " was not admitted: " + aec.message());
  auto ack = or_exit(parse_sync_message(beast::buffers_to_string(buf.data())));
  // Any other message at this point counts as a refusal, and its text is shown because it may say
  // why.
  if (!ack.get<MessageKind::HandshakeAck>()) exit_with(device + " was not admitted: " + beast::buffers_to_string(buf.data()));
  co_return ws;
}

// Reads every text until the connection ends, handing each to `seen`.
net::awaitable<void> read_all(Ws& ws, std::function<void(std::string&&)> seen) {
  // Any read error ends the loop quietly, a normal close included, so a lost connection shows up
  // as a round that does not finish. The stream is held by reference and must outlive this
  // coroutine.
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    if (ec) co_return;
    seen(beast::buffers_to_string(buf.data()));
  }
}
// Texts and counter belong to the caller, which has to keep them until the writes are through. The
// size added is the message text without WebSocket framing.
net::awaitable<void> write_all(Ws& ws, const std::vector<std::string>& texts, std::size_t& written) {
  for (const auto& t : texts) {
    auto [ec, n] = co_await ws.async_write(net::buffer(t), kTuple);
    if (ec) exit_with("sending a change: " + ec.message());
    written += t.size();
  }
}
net::awaitable<void> close_ws(Ws& ws) {
  co_await ws.async_close(websocket::close_code::normal, kTuple);
}

// What B counts: the round's changes among everything it receives, each opened.
struct Receiving {
  std::string org_hash;
  crypto::Key32 key{};
  // Ends in a dash, as in "r1-", so that the changes of round 10 are not counted for round 1.
  std::string round_prefix;
  std::size_t wanted = 0;
  std::size_t got = 0;
  std::size_t bytes = 0;
  std::size_t unopened = 0;

  // Adds the size of any text that arrives, but counts a change only once it is parsed, opened if
  // sealed, and its id carries the round's prefix. Rosters and other traffic thus add to the bytes
  // without finishing a round early. Both the host's side and the bare server's side use it, so
  // the cost of opening is in both times.
  void take(std::string&& text) {
    bytes += text.size();
    auto parsed = parse_sync_message(text);
    if (!parsed) {
      ++unopened;
      return;
    }
    if (const auto* sealed = parsed->get<MessageKind::Encrypted>()) {
      auto inner = decrypt_sync_message(key.view(), org_hash, *sealed);
      if (!inner) {
        ++unopened;
        return;
      }
      parsed = std::move(inner);
    }
    if (const auto* change = parsed->get<MessageKind::EntitySync>())
      if (change->entity_id.starts_with(round_prefix)) ++got;
  }
};

// Round `round`'s N patients as their writer's device sends them: every field stamped, sealed; and
// the same changes unsealed.
struct Changes {
  // The i-th text is the i-th message of `plain` sealed, so the wire and the apply alone handle
  // the same changes in the same order.
  std::vector<std::string> texts;
  std::vector<SyncMessage> plain;
};
Changes change_frames(int round, int n, const std::string& org_hash, const crypto::Key32& key) {
  static constexpr const char* kFirst[] = {"María", "José", "Lucía", "Juan", "Sofía", "Luis", "Valentina", "Carlos"};
  static constexpr const char* kLast[] = {"González", "Hernández", "López", "Martínez", "Pérez", "Ramírez"};
  Changes out;
  for (int i = 0; i < n; ++i) {
    // Round and number make the id unique over the whole run, so each change lands as a new
    // patient. For round 0 and i = 42 it is r0-p000042: Lucía González Hernández, born 1982-07-15.
    const std::string id = fmt::format("r{}-p{:06d}", round, i);
    nlohmann::json row{{"first_name", kFirst[i % 8]},
                       {"last_name", fmt::format("{} {}", kLast[i % 6], kLast[(i / 6) % 6])},
                       {"email", fmt::format("paciente{}.{}@correo.test", round, i)},
                       {"phone", fmt::format("55 {:04d} {:04d}", 1000 + i % 9000, (i * 7919) % 10000)},
                       {"date_of_birth", fmt::format("19{}-{:02d}-{:02d}", 40 + i % 60, 1 + i % 12, 1 + i % 28)},
                       {"address", fmt::format("Calle {} #{}, Col. Centro", 1 + i % 300, 1 + i % 90)},
                       {"notes", "paciente estable, control en seis meses; alergia a penicilina"}};
    EntitySyncPayload p;
    p.entity_type = "patient";
    p.entity_id = id;
    p.entity_data.value = json::Json::parse(row.dump());
    // The stamps start an hour before the clock and grow by one millisecond per change and 100,000
    // per round; round 2, change 5 lies 3,399,995 ms back. Rounds keep apart as long as one has no
    // more than 100,000 changes, and the stamps reach the clock's start at round 36.
    const std::string stamp = format_write_stamp(kNowMillis - 3'600'000 + round * 100'000 + i, 0, kNowMillis);
    // Each field gets the same stamp and names dev-a as its writer, the device that also sends the
    // frame.
    for (const auto& [k, _] : row.items()) p.field_timestamps.entries.emplace_back(k, FieldTimestamp{stamp, "dev-a"});
    p.sync_version = 1;
    out.plain.push_back(SyncMessage::make<MessageKind::EntitySync>(std::move(p)));
    out.texts.push_back(serialize_sync_message(or_exit(encrypt_sync_message(key.view(), org_hash, out.plain.back()))));
  }
  return out;
}

// The baseline's server: the first client's texts written to the second as they come.
net::awaitable<void> bare_forwarder(tcp::acceptor listener) {
  // The order of connecting decides the roles: the first client is the sender and the second the
  // receiver. The second is accepted only after the first one's WebSocket handshake, so the caller
  // connects them one after the other.
  auto [aec, a_socket] = co_await listener.async_accept(kTuple);
  if (aec) co_return;
  Ws a(std::move(a_socket));
  a.read_message_max(kMaxWsMessageBytes);
  if (auto [ec] = co_await a.async_accept(kTuple); ec) co_return;
  auto [bec, b_socket] = co_await listener.async_accept(kTuple);
  if (bec) co_return;
  Ws b(std::move(b_socket));
  if (auto [ec] = co_await b.async_accept(kTuple); ec) co_return;
  b.text(true);
  for (;;) {
    // The received buffer is written on directly, without parsing or opening it, which keeps this
    // side to the bare cost of moving the text.
    beast::flat_buffer buf;
    auto [ec, n] = co_await a.async_read(buf, kTuple);
    if (ec) break;
    auto [wec, wn] = co_await b.async_write(buf.data(), kTuple);
    if (wec) break;
  }
  // When the sender closes, the read fails, the loop ends and the receiver is closed in turn,
  // which also ends its reading coroutine.
  co_await b.async_close(websocket::close_code::normal, kTuple);
}

// One time per round goes into `ms`, while `peak` keeps the largest growth seen in any round.
struct Side {
  std::vector<double> ms;
  std::size_t sent = 0, received = 0;  // bytes of the last round
  std::size_t peak = 0;
};

void relay_part() {
  const int frames = std::max(1, env_int("KALVORO_BENCH_LAN_FRAMES", 1000));
  const int rounds = std::max(5, env_int("KALVORO_BENCH_LAN_ROUNDS", 5));
  const std::string load_before = load_average();
  const fs::path root = temp_root("kalvoro-lan-relay-bench");
  net::io_context io;
  const std::string organization_id = "org-relay-bench";
  const std::string org_hash = compute_org_hash(organization_id);

  Device host(io, device_context(root / "host", std::string(kHostId)));
  host.open(organization_id);
  Hosting hosting(io, host, organization_id);
  // A and B joined before: their invitations are used and hold the secrets they sign with.
  std::map<std::string, crypto::Key32> secrets{{"dev-a", crypto::generate_random_key()},
                                               {"dev-b", crypto::generate_random_key()}};
  {
    // The invitations must be stored before the devices connect, since the host needs the secret
    // to check a signature. The block gives the connection back to the pool before the admissions
    // start.
    auto c = or_exit(hosting.pool->acquire());
    for (const auto& [device, secret] : secrets) {
      or_exit(c->exec(fmt::format(
          "INSERT INTO sync_invitations (id, code, created_by_device, expires_at, created_at, is_used, used_by_device, "
          "used_at, auth_secret_b64) VALUES ('inv-{0}', 'U-{0}', '{1}', '2099-01-01T00:00:00+00:00', "
          "'2023-01-01T00:00:00+00:00', 1, '{0}', '2023-01-02T00:00:00+00:00', '{2}')",
          device, kHostId, base64_encode(std::span<const std::uint8_t>(secret.data(), secret.size())))));
    }
  }
  auto a = run(io, join_signed(hosting.port, "dev-a", org_hash, secrets["dev-a"]));
  auto b = run(io, join_signed(hosting.port, "dev-b", org_hash, secrets["dev-b"]));
  // Read only after both admissions, because the host makes the channel key while admitting;
  // earlier there may be none to load.
  const auto key_load = org_key_store(*host.context).load_org_channel_key(org_hash);
  if (!key_load.found()) exit_with("the host made no channel key at the admissions");
  const crypto::Key32 key = key_load.key;

  Receiving at_b{org_hash, key, ""};
  std::size_t at_a = 0;
  // A's incoming frames are read though nothing is done with them: left unread they would fill the
  // socket, and Beast answers pings and closes only while a read is running.
  net::co_spawn(io, read_all(*a, [&](std::string&& t) { at_a += t.size(); }), net::detached);
  net::co_spawn(io, read_all(*b, [&](std::string&& t) { at_b.take(std::move(t)); }), net::detached);
  // Both registered (rosters, the host's asks) before anything is timed.
  pump_until(io, [&] { return at_b.bytes > 0 && at_a > 0; }, 10s);
  // The first frames do not mean that the last have come, so a further fixed wait lets the
  // admission traffic run out.
  pump_until(io, [] { return false; }, 300ms);

  // The baseline's two clients stay connected over every round, as A and B do.
  tcp::acceptor bare_listener(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t bare_port = bare_listener.local_endpoint().port();
  net::co_spawn(io, bare_forwarder(std::move(bare_listener)), net::detached);
  // The sender has to connect first, as the forwarder gives the roles by order of arrival.
  auto bare_a = run(io, connect_ws(bare_port));
  auto bare_b = run(io, connect_ws(bare_port));
  Receiving at_bare_b{org_hash, key, ""};
  net::co_spawn(io, read_all(*bare_b, [&](std::string&& t) { at_bare_b.take(std::move(t)); }), net::detached);

  // The host's apply alone: the same changes through the same apply, on a second database of the
  // host's, on this thread, with neither wire nor checks.
  Device apart(io, host.context);
  // The same context with another organization id opens a separate database, so applying the
  // changes here does not meet the rows the relay already wrote.
  apart.open("org-relay-apply");
  auto replica = std::make_shared<Replica>(apart.context, apart.pool, main::program_modules().bridges());
  std::vector<double> applies;
  Side real, bare;
  for (int round = 0; round < rounds; ++round) {
    const auto changes = change_frames(round, frames, org_hash, key);
    const auto& texts = changes.texts;
    const std::string prefix = fmt::format("r{}-", round);
    // Times one round on one side. The counters are reset before the first write, since the
    // reading coroutine shares them and adds to them as soon as frames arrive.
    auto one = [&](Side& side, Ws& sender, Receiving& receiving, std::size_t* sender_reads) {
      receiving.round_prefix = prefix;
      receiving.wanted = static_cast<std::size_t>(frames);
      receiving.got = 0;
      receiving.bytes = 0;
      if (sender_reads) *sender_reads = 0;
      std::size_t written = 0;
      bool delivered = false;
      double ms = 0;
      // The clock is read inside the measured function, so whatever peak_growth does before and
      // after it is not part of the time.
      side.peak = std::max(side.peak, bench::peak_growth([&] {
        const auto t = bench::Steady::now();
        net::co_spawn(io, write_all(sender, texts, written), net::detached);
        // The round ends when the receiver has opened the last change, not when the sender has
        // written it.
        delivered = pump_until(io, [&] { return receiving.got >= receiving.wanted; }, 180s);
        ms = bench::ms_since(t);
      }));
      if (!delivered)
        exit_with(fmt::format("round {}: {} of {} changes arrived\n{}", round, receiving.got, frames,
                        host.err.str().substr(0, 4000)));
      side.ms.push_back(ms);
      side.sent = written;
      side.received = receiving.bytes;
    };
    // Both sides run in the same round, one after the other, so a change in the machine's load
    // falls on both and not on one alone.
    one(real, *a, at_b, &at_a);
    one(bare, *bare_a, at_bare_b, nullptr);
    const auto t = bench::Steady::now();
    // A change that is not applied ends the program, since skipping it would make the apply look
    // cheaper than it is.
    for (const auto& m : changes.plain)
      if (!or_exit(handle_sync_message(*replica, kHostId, m))) exit_with("the apply alone did not land a change");
    applies.push_back(bench::ms_since(t));
    host.forget_lines();
  }
  std::size_t applied = 0;
  {
    auto c = or_exit(hosting.pool->acquire());
    // The pattern matches ids such as r0-p000042. As ids do not repeat over the run, a full
    // delivery gives frames times rounds.
    applied = static_cast<std::size_t>(
        or_exit(db::query_scalar<std::int64_t>(*c, "SELECT COUNT(*) FROM patients WHERE id LIKE 'r%-p%'", std::int64_t{0})));
  }

  // Clients leave first, then the server stops, and only then are the pools closed, so no
  // connection is still using them. The replica holds the second database's pool and is released
  // before that pool is closed.
  run(io, close_ws(*a));
  run(io, close_ws(*b));
  run(io, close_ws(*bare_a));
  hosting.shut(io);
  pump_until(io, [] { return false; }, 200ms);
  hosting.pool->close();
  host.pool->close();
  replica.reset();
  apart.pool->close();

  // `r` is the relay's median, `w` the bare server's and `ap` that of the apply alone, all in
  // milliseconds per round. With 1,000 frames, a median of 500 ms prints as 500 us a frame and
  // 2,000 frames/s.
  const double r = bench::median(real.ms), w = bench::median(bare.ms), ap = bench::median(applies);
  std::cout << fmt::format("== relay A -> host -> B: {} change frames a round, {} rounds; load average {} -> {}\n",
                           frames, rounds, load_before, load_average());
  std::cout << fmt::format("changes applied on the host: {} of {}\n", applied,
                           static_cast<std::size_t>(frames) * static_cast<std::size_t>(rounds));
  std::cout << fmt::format("median ms: host {:.1f}, bare Beast forwarding {:.1f}, ratio {:.2f}\n", r, w, r / w);
  std::cout << fmt::format("the apply alone (same changes, a second database, no wire, no checks): {:.1f} ms a round, "
                           "{:.1f} us a change = {:.0f} % of the host's round\n",
                           ap, ap * 1000 / frames, 100 * ap / r);
  std::cout << fmt::format("per frame: host {:.1f} us, bare {:.1f} us; throughput host {:.0f} frames/s, bare {:.0f} frames/s\n",
                           r * 1000 / frames, w * 1000 / frames, frames * 1000 / r, frames * 1000 / w);
  std::cout << fmt::format(
      "wire bytes a round (WebSocket texts): A sent {} ({:.0f} a frame); B received {} through the host, {} through "
      "the bare server\n",
      real.sent, static_cast<double>(real.sent) / frames, real.received, bare.received);
  std::cout << fmt::format("peak resident growth MiB over a round: host side {:.1f}, bare {:.1f}; process peak {:.1f} MiB\n",
                           real.peak / 1048576.0, bare.peak / 1048576.0, status_kib("VmHWM:") / 1024.0);
  fs::remove_all(root);
}

// ---- onboarding -------------------------------------------------------------------------------

// A loopback relay of bytes that counts both ways; used once, untimed, to learn the wire bytes.
struct Counted {
  // `up` counts the bytes from the joiner to the host and `down` those from the host to the
  // joiner.
  std::size_t up = 0, down = 0;
};
// Moves bytes in one direction until a read or write fails or the source ends.
net::awaitable<void> pipe(tcp::socket& from, tcp::socket& to, std::size_t& count) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(net::buffer(buf), kTuple);
    if (ec) break;
    count += n;
    auto [wec, wn] = co_await net::async_write(to, net::buffer(buf.data(), n), kTuple);
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Closes only the sending half, so the far end sees the end of the data while the opposite
  // direction can still finish.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}
net::awaitable<void> counting_proxy(tcp::acceptor listener, std::uint16_t upstream, std::shared_ptr<Counted> counted) {
  auto [aec, down] = co_await listener.async_accept(kTuple);
  if (aec) co_return;
  tcp::socket up(co_await net::this_coro::executor);
  if (auto [ec] = co_await up.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), upstream), kTuple); ec)
    co_return;
  auto ex = co_await net::this_coro::executor;
  // The spawned direction uses the two sockets in this coroutine's frame. The flag tells when it
  // has finished, and the loop below keeps the frame alive until then; returning earlier would
  // destroy sockets still in use.
  auto left = std::make_shared<bool>(false);
  net::co_spawn(ex, pipe(down, up, counted->up), [left](std::exception_ptr) { *left = true; });
  co_await pipe(up, down, counted->down);
  net::steady_timer t(ex);
  while (!*left) {
    t.expires_after(5ms);
    co_await t.async_wait(kTuple);
  }
}

// The raw baseline: `bytes` written by one loopback socket and read by another.
net::awaitable<void> raw_copy(std::size_t bytes) {
  auto ex = co_await net::this_coro::executor;
  tcp::acceptor listener(ex, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = listener.local_endpoint().port();
  // The listener and the total come in as parameters, not captures: parameters live in the
  // coroutine's own frame, while captures stay in the lambda object and die with it.
  auto sending = [](tcp::acceptor l, std::size_t total) -> net::awaitable<void> {
    auto [ec, s] = co_await l.async_accept(kTuple);
    if (ec) exit_with("raw accept: " + ec.message());
    const std::vector<char> chunk(256 * 1024, 'x');
    for (std::size_t sent = 0; sent < total;) {
      // The last piece is cut to what remains: 600 KiB goes out as 256, 256 and 88.
      const std::size_t n = std::min(chunk.size(), total - sent);
      auto [wec, wn] = co_await net::async_write(s, net::buffer(chunk.data(), n), kTuple);
      if (wec) exit_with("raw write: " + wec.message());
      sent += wn;
    }
  };
  net::co_spawn(ex, sending(std::move(listener), bytes), net::detached);
  tcp::socket s(ex);
  // This can succeed before the other coroutine accepts, as the listener is already open and
  // queues the connection.
  if (auto [ec] = co_await s.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), kTuple); ec)
    exit_with("raw connect: " + ec.message());
  std::vector<char> buf(256 * 1024);
  for (std::size_t got = 0; got < bytes;) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), kTuple);
    if (ec) exit_with("raw read: " + ec.message());
    got += n;
  }
}

struct Joiner {
  // A pointer, so that moving a Joiner out of fresh_joiner does not move the Device whose streams
  // its log writes to.
  std::unique_ptr<Device> device;
  SharedClientState state = std::make_shared<RwLocked<SyncClientState>>();
  std::optional<StopSender> stop;
  // The sending end of the client's outgoing queue, kept for as long as the joiner stays;
  // drop_joiner lets go of it after the client has ended.
  std::optional<Sender<SyncMessage>> outgoing;
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

void onboarding_part() {
  ::setenv("KALVORO_BENCH_LAN_SNAPSHOT_SCALE", "0.16", 0);
  const int rounds = std::max(1, env_int("KALVORO_BENCH_LAN_SNAPSHOT_ROUNDS", 3));
  const std::string load_before = load_average();
  const auto generating = bench::Steady::now();
  // Takes its scale from the named environment variable, so the default has to be set before this
  // line. It also keeps the value printed at the end from being null.
  bench::PracticeFile practice("lan_sync_bench", "kalvoro-lan-onboarding-bench", "KALVORO_BENCH_LAN_SNAPSHOT_SCALE");
  const double generated_s = bench::ms_since(generating) / 1000;
  const std::string org_hash = compute_org_hash(practice.org);
  net::io_context io;
  Device host(io, practice.ctx);
  host.open(practice.org);
  Hosting hosting(io, host, practice.org);
  auto& clock = *practice.ctx->manual_clock();
  const auto& bridges = main::program_modules().bridges();

  // Gives each joiner its own id and folder. Three rounds use seven: one for counting the bytes,
  // then a served one and one without the wire per round.
  int made = 0;
  auto fresh_joiner = [&] {
    Joiner j;
    const std::string id = fmt::format("joiner-{:02d}-0000000000000000000000", made++);
    j.device = std::make_unique<Device>(io, device_context(practice.root / id, id));
    j.device->open(practice.org);
    return j;
  };
  // The client is stopped and waited for before its pool is closed. The folder's path is copied
  // out before the device and its context go, and the folder is deleted last. A joiner that never
  // ran the client has no `stop` and skips the wait.
  auto drop_joiner = [&](Joiner& j) {
    if (j.stop) {
      j.stop->offer(Unit{});
      j.stop.reset();
      pump_until(io, [&] { return *j.ended; }, 60s);
    }
    j.outgoing.reset();
    j.device->pool->close();
    const fs::path folder = j.device->context->paths.data_dir.parent_path();
    j.device.reset();
    fs::remove_all(folder);
  };
  // The real client with a fresh invite code; true once the snapshot is imported.
  auto serve = [&](Joiner& j, std::uint16_t port) {
    // A new invitation for each join, so no joiner comes with a code that another has used.
    auto inv = or_exit(create_invitation(hosting.pool, clock, std::string(kHostId)));
    auto [stop_tx, stop_rx] = make_stop_channel();
    auto [out_tx, out_rx] = make_channel<SyncMessage>(kOutgoingQueueSlots);
    j.stop = std::move(stop_tx);
    j.outgoing = std::move(out_tx);
    ClientStart c;
    c.app = j.device->host;
    c.leader_address = "127.0.0.1";
    c.leader_port = port;
    c.device_id = j.device->context->device_id;
    c.org_hash = org_hash;
    c.device_name = "Consultorio 2";
    c.invite_code = inv.code;
    c.pool = j.device->pool;
    c.bridge.start = [](const SyncBridgeSpawner&, SyncMessage) {};
    c.sync_state = j.device->sync_state;
    c.client_state = j.state;
    c.shutdown = std::move(stop_rx);
    c.outgoing = std::move(out_rx);
    net::co_spawn(io, run_sync_client(std::move(c)), [e = j.ended](std::exception_ptr) { *e = true; });
    // Watches for the import flag or for one of the client's failure lines in the joiner's log.
    // The latter ends the wait at once instead of after ten minutes, at the price of depending on
    // the exact wording of those lines.
    const bool imported = pump_until(
        io,
        [&] {
          auto s = j.state->try_read();
          if (s && (*s)->snapshot_imported) return true;
          const std::string err = j.device->err.str();
          for (const char* stop : {"[LocalSync] Snapshot assembly failed", "[LocalSync] Failed to open sealed snapshot",
                                   "[LocalSync] Snapshot import failed", "[LocalSync] Failed to send snapshot request"})
            if (err.find(stop) != std::string::npos) return true;
          return false;
        },
        600s);
    // The wait also returns true on a failure line, so the flag is read again here to tell a real
    // import from a failed one.
    auto s = j.state->try_read();
    return imported && s && (*s)->snapshot_imported;
  };
  auto failed = [&](Joiner& j, const std::string& what) {
    exit_with(fmt::format("{}\nhost: {}\n{}\njoiner: {}\n{}", what, host.out.str().substr(0, 3000),
                    host.err.str().substr(0, 3000), j.device->out.str().substr(0, 3000),
                    j.device->err.str().substr(0, 3000)));
  };

  // The wire bytes, once through a counting relay (untimed).
  const auto counted = std::make_shared<Counted>();
  std::size_t document_bytes = 0, rows = 0, down_at_import = 0, up_at_import = 0;
  {
    Joiner j = fresh_joiner();
    tcp::acceptor proxy(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t proxy_port = proxy.local_endpoint().port();
    net::co_spawn(io, counting_proxy(std::move(proxy), hosting.port, counted), net::detached);
    if (!serve(j, proxy_port)) failed(j, "the joiner did not import the snapshot");
    // What came before the import is the onboarding; the catch-up ask after it is not.
    down_at_import = counted->down;
    up_at_import = counted->up;
    {
      auto c = or_exit(j.device->pool->acquire());
      rows = static_cast<std::size_t>(or_exit(db::query_scalar<std::int64_t>(
          *c, "SELECT (SELECT COUNT(*) FROM patients) + (SELECT COUNT(*) FROM appointments)", std::int64_t{0})));
    }
    const auto line = host.out.str().find("[LocalSync] Snapshot exported: ");
    // 31 is the length of the searched text, so the conversion starts at the number after it and
    // stops at the first character that is no digit. A change of that log line must be followed
    // here; if it is not found, the size stays 0.
    if (line != std::string::npos) document_bytes = std::strtoull(host.out.str().c_str() + line + 31, nullptr, 10);
    drop_joiner(j);
    host.forget_lines();
  }

  Side served, raw, alone;
  std::vector<double> exports, seals, opens, imports;
  for (int round = 0; round < rounds; ++round) {
    // The host's clock is a manual one, so the time between joins has to be given: each round
    // starts 31 seconds after the last on that clock.
    clock.advance(31s);
    Joiner j = fresh_joiner();
    double ms = 0;
    bool ok_served = false;
    served.peak = std::max(served.peak, bench::peak_growth([&] {
      const auto t = bench::Steady::now();
      ok_served = serve(j, hosting.port);
      ms = bench::ms_since(t);
    }));
    if (!ok_served) failed(j, fmt::format("round {}: the joiner did not import the snapshot", round));
    served.ms.push_back(ms);
    drop_joiner(j);
    host.forget_lines();

    auto t = bench::Steady::now();
    // Copies as many bytes as the host sent up to the import in the counted run. The small
    // opposite direction is left out.
    run(io, raw_copy(down_at_import), 600s);
    raw.ms.push_back(bench::ms_since(t));

    // The same work without the wire: export, seal to a joiner's key, open, import.
    Joiner k = fresh_joiner();
    // Stands for the key pair of a joiner: the public half seals the document and the secret half
    // opens it.
    const crypto::Key32 secret = crypto::generate_random_key();
    const crypto::Key32 recipient = crypto::x25519_public_key(secret.view());
    double e = 0, s = 0, o = 0, im = 0;
    alone.peak = std::max(alone.peak, bench::peak_growth([&] {
      auto t0 = bench::Steady::now();
      auto exported = or_exit(export_snapshot(hosting.pool, clock, kHostId, practice.org));
      e = bench::ms_since(t0);
      t0 = bench::Steady::now();
      auto sealed = crypto::seal_for_public_key(recipient.view(), as_bytes(exported.document));
      if (!sealed) exit_with("sealing the snapshot failed");
      // Turning the envelope into text counts as sealing, and reading it back below as opening,
      // since the real path has to do both as well.
      const std::string sealed_text = crypto::serialize_sealed_envelope(*sealed);
      s = bench::ms_since(t0);
      // Frees the exported text before the opened copy is made, so the peak does not hold the
      // document twice for no reason. It falls between two readings of the clock and is in none of
      // the four times.
      exported.document.clear();
      exported.document.shrink_to_fit();
      t0 = bench::Steady::now();
      auto envelope = or_exit(crypto::deserialize_sealed_envelope(sealed_text));
      auto plain = crypto::open_sealed_envelope(secret.view(), envelope);
      if (!plain) exit_with("opening the snapshot failed");
      const std::string document(plain->begin(), plain->end());
      o = bench::ms_since(t0);
      t0 = bench::Steady::now();
      SnapshotImportOptions options;
      options.expected_org_hash = org_hash;
      (void)or_exit(import_snapshot(k.device->pool, *k.device->context, bridges, document, options));
      im = bench::ms_since(t0);
    }));
    exports.push_back(e);
    seals.push_back(s);
    opens.push_back(o);
    imports.push_back(im);
    // The sum of the four stages, so the freeing between them is not counted.
    alone.ms.push_back(e + s + o + im);
    drop_joiner(k);
  }

  hosting.shut(io);
  pump_until(io, [] { return false; }, 200ms);
  hosting.pool->close();
  host.pool->close();

  // `al` is the median of the rounds' sums, not the sum of the stages' medians, so the four stages
  // printed beside it need not add up to it.
  const double sv = bench::median(served.ms), rw = bench::median(raw.ms), al = bench::median(alone.ms);
  std::error_code ec;
  std::cout << fmt::format("== onboarding by snapshot: scale {}, generated in {:.0f} s; {} rounds; load average {} -> {}\n",
                           std::getenv("KALVORO_BENCH_LAN_SNAPSHOT_SCALE"), generated_s, rounds, load_before,
                           load_average());
  std::cout << fmt::format("database file {:.1f} MiB; document {:.1f} MiB = {:.2f} of the {:.0f} MiB cap; {} patients "
                           "and appointments landed on the joiner\n",
                           static_cast<double>(fs::file_size(practice.file, ec)) / 1048576.0,
                           static_cast<double>(document_bytes) / 1048576.0,
                           static_cast<double>(document_bytes) / static_cast<double>(kMaxSnapshotBytes),
                           kMaxSnapshotBytes / 1048576.0, rows);
  std::cout << fmt::format("wire bytes up to the import: host to joiner {} ({:.2f}x the document), joiner to host {}; "
                           "with the catch-up after it until the joiner left: {} and {}\n",
                           down_at_import,
                           static_cast<double>(down_at_import) / static_cast<double>(std::max<std::size_t>(1, document_bytes)),
                           up_at_import, counted->down, counted->up);
  std::cout << fmt::format("median ms: served and imported {:.0f}; raw TCP copy of {} bytes {:.0f} ({:.1f}x); without "
                           "the wire {:.0f} (export {:.0f}, seal {:.0f}, open {:.0f}, import {:.0f})\n",
                           sv, down_at_import, rw, sv / rw, al, bench::median(exports), bench::median(seals),
                           bench::median(opens), bench::median(imports));
  // With 3,000 ms served, 2,000 without the wire and 100 for the raw copy this gives 3,000 / 2,100
  // = 1.43, and the line below shows the wire's share as 1,000 ms, or 33 %.
  std::cout << fmt::format("served / (without the wire + raw copy) = {:.2f}; per document MiB: served {:.0f} ms, "
                           "without the wire {:.0f} ms\n",
                           sv / (al + rw), sv / (static_cast<double>(document_bytes) / 1048576.0),
                           al / (static_cast<double>(document_bytes) / 1048576.0));
  std::cout << fmt::format("the wire's share: {:.0f} ms = {:.0f} % of the served onboarding\n", sv - al,
                           100.0 * (sv - al) / sv);
  std::cout << fmt::format("peak resident growth MiB: served {:.1f}, without the wire {:.1f}; process peak {:.1f} MiB\n",
                           served.peak / 1048576.0, alone.peak / 1048576.0, status_kib("VmHWM:") / 1024.0);
}


// ---- attachment -------------------------------------------------------------------------------

// What the receiving device does with the host's answer to its request: every frame opened, each
// chunk taken by the connection's inbox, and the complete transfer checked and stored.
struct Pulling {
  std::string org_hash;
  crypto::Key32 key{};
  AttachmentInbox inbox;
  db::PoolHandle clinical;
  db::SqlAttachmentStore* store = nullptr;
  // Sizes of the sealed texts as received, so the figure includes encoding and encryption and not
  // just the file's content.
  std::size_t chunk_bytes = 0;  // the chunk frames' texts as they came
  bool done = false;
  std::string error;

  // Frames that cannot be read or opened, and those that are not chunks, are passed over without
  // an error; if the transfer depended on one, the round runs into its time limit.
  void take(std::string&& text) {
    auto parsed = parse_sync_message(text);
    if (!parsed) return;
    if (const auto* sealed = parsed->get<MessageKind::Encrypted>()) {
      auto inner = decrypt_sync_message(key.view(), org_hash, *sealed);
      if (!inner) return;
      parsed = std::move(*inner);
    }
    const auto* chunk = parsed->get<MessageKind::AttachmentChunk>();
    if (!chunk) return;
    chunk_bytes += text.size();
    auto taken = inbox.take(*chunk);
    // A complete transfer is stored on the spot, so storing is part of the timed round. `done` is
    // set on failure as well, which ends the wait at once; the round then looks at `error` to tell
    // the two apart.
    if (taken.outcome == AttachmentInbox::Outcome::Complete) {
      if (auto stored = store_received_attachment(*taken.transfer, clinical, *store); !stored)
        error = std::string(stored.error());
      done = true;
    } else if (taken.outcome != AttachmentInbox::Outcome::Partial) {
      error = fmt::format("chunk {} not taken: {}", chunk->chunk_index, taken.error);
      done = true;
    }
  }
};

// The text is taken by value so that it stays alive in the coroutine while the write refers to it.
net::awaitable<void> send_text(Ws& ws, std::string text) {
  auto [ec, n] = co_await ws.async_write(net::buffer(text), kTuple);
  if (ec) exit_with("sending a request: " + ec.message());
}

void attachment_part() {
  const std::size_t mib = static_cast<std::size_t>(std::max(1, env_int("KALVORO_BENCH_LAN_ATTACHMENT_MIB", 100)));
  const int rounds = std::max(3, env_int("KALVORO_BENCH_LAN_ATTACHMENT_ROUNDS", 5));
  const std::string load_before = load_average();
  const fs::path root = temp_root("kalvoro-lan-attachment-bench");
  net::io_context io;
  const std::string organization_id = "org-attachment-bench";
  const std::string org_hash = compute_org_hash(organization_id);

  // The host holds the file (a scanned record: bytes that do not compress) and a document naming it.
  Device host(io, device_context(root / "host", std::string(kHostId)));
  host.open(organization_id);
  std::shared_ptr<db::SqlAttachmentStore> host_store;
  // Called while Hosting is being built, so host_store is set when the constructor returns.
  // Keeping the pointer lets the bench store the file and serve it directly through the very store
  // the server uses.
  Hosting hosting(io, host, organization_id, [&](const db::PoolHandle& pool) {
    host_store = std::shared_ptr<db::SqlAttachmentStore>(or_exit(db::open_attachment_store(*host.context, pool)));
    return host_store;
  });
  // Shifting by 20 turns MiB into bytes: 100 becomes 104,857,600. Such a size divides by 8, so the
  // loop below leaves no byte unfilled.
  std::vector<std::uint8_t> bytes(mib << 20);
  // The fixed seed makes the same file in each run of the same size.
  std::mt19937_64 rng(20261220);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  const auto held = or_exit(host_store->store(bytes, std::string("application/pdf")), "the host's file");
  // Writes the same document row on either device. The follower needs it because a received file
  // is checked against its own row, and the hash there is the one the host's store returned.
  auto refer = [&](const db::PoolHandle& pool) {
    auto c = or_exit(pool->acquire());
    or_exit(c->execute("INSERT INTO documents (id, filename, original_filename, file_type, file_size, attachment_id, "
                       "sha256) VALUES ('doc-scan', 'scan.pdf', 'scan.pdf', 'pdf', ?, ?, ?)",
                       static_cast<std::int64_t>(bytes.size()), held.id, held.sha256),
            "the document row");
  };
  refer(hosting.pool);

  // B joined before; its own database names the same document, its store lacks the file.
  const crypto::Key32 secret = crypto::generate_random_key();
  {
    auto c = or_exit(hosting.pool->acquire());
    or_exit(c->exec(fmt::format(
        "INSERT INTO sync_invitations (id, code, created_by_device, expires_at, created_at, is_used, used_by_device, "
        "used_at, auth_secret_b64) VALUES ('inv-dev-b', 'U-dev-b', '{0}', '2099-01-01T00:00:00+00:00', "
        "'2023-01-01T00:00:00+00:00', 1, 'dev-b', '2023-01-02T00:00:00+00:00', '{1}')",
        kHostId, base64_encode(std::span<const std::uint8_t>(secret.data(), secret.size())))));
  }
  Device follower(io, device_context(root / "dev-b", "dev-b"));
  follower.open(organization_id);
  refer(follower.pool);
  auto follower_store = or_exit(db::open_attachment_store(*follower.context, follower.pool), "the follower's store");
  // The file's bytes are let go before the memory is measured. This has to follow both calls of
  // refer, which read the size from this vector.
  bytes.clear();
  bytes.shrink_to_fit();

  auto b = run(io, join_signed(hosting.port, "dev-b", org_hash, secret));
  const auto key_load = org_key_store(*host.context).load_org_channel_key(org_hash);
  if (!key_load.found()) exit_with("the host made no channel key at the admission");
  Pulling pulling;
  pulling.org_hash = org_hash;
  pulling.key = key_load.key;
  pulling.clinical = follower.pool;
  pulling.store = follower_store.get();
  std::size_t other_bytes = 0;
  net::co_spawn(io, read_all(*b, [&](std::string&& t) {
                  // The size is noted before the text is moved away. If the chunk count did not
                  // change, the frame was something else and goes to other_bytes.
                  const std::size_t before = pulling.chunk_bytes, size = t.size();
                  pulling.take(std::move(t));
                  if (pulling.chunk_bytes == before) other_bytes += size;
                }),
                net::detached);
  pump_until(io, [] { return false; }, 500ms);  // the admission's own frames

  // Sealed once and sent unchanged in each round, so building the request is not part of the time.
  const std::string request = serialize_sync_message(or_exit(encrypt_sync_message(
      key_load.key.view(), org_hash,
      SyncMessage::make<MessageKind::AttachmentRequest>(AttachmentRequestPayload{held.id}))));
  // Deletes the stored row so that the follower lacks the file again; it runs before the pull and
  // again before the pass without the wire, as both have to store it anew.
  auto forget_copy = [&] {
    auto c = or_exit(follower_store->pool()->acquire());
    or_exit(c->execute("DELETE FROM attachments WHERE id = ?", held.id), "forget the follower's copy");
  };
  // Asks the store itself for a row with the right id and hash, so a round counts only if the file
  // has really landed.
  auto follower_holds = [&] {
    auto c = or_exit(follower_store->pool()->acquire());
    return or_exit(db::query_scalar<std::int64_t>(c.get(), "SELECT COUNT(*) FROM attachments WHERE id = ? AND sha256 = ?",
                                                  0, held.id, held.sha256)) == 1;
  };

  std::vector<double> pulled, raw, raw_wire, alone;
  std::size_t wire = 0, peak = 0, alone_peak = 0;
  for (int round = 0; round < rounds; ++round) {
    forget_copy();
    pulling.done = false;
    pulling.chunk_bytes = 0;
    // The inbox learns the id before the request goes out, so no chunk can arrive ahead of it.
    pulling.inbox.asked(held.id);
    bool arrived = false;
    double ms = 0;
    peak = std::max(peak, bench::peak_growth([&] {
      const auto t = bench::Steady::now();
      net::co_spawn(io, send_text(*b, request), net::detached);
      arrived = pump_until(io, [&] { return pulling.done; }, 600s);
      ms = bench::ms_since(t);
    }));
    if (!arrived || !pulling.error.empty() || !follower_holds())
      exit_with(fmt::format("round {}: the file was not pulled: {}\n{}", round, pulling.error, host.err.str().substr(0, 4000)));
    pulled.push_back(ms);
    wire = pulling.chunk_bytes;
    host.forget_lines();
    follower.forget_lines();

    auto t = bench::Steady::now();
    run(io, raw_copy(mib << 20), 600s);
    raw.push_back(bench::ms_since(t));
    t = bench::Steady::now();
    // The sealed frames are larger than the file, so a second copy of their size gives the
    // baseline for what really crossed the wire.
    run(io, raw_copy(wire), 600s);
    raw_wire.push_back(bench::ms_since(t));

    // The same serving, taking and storing with neither frames nor wire.
    forget_copy();
    alone_peak = std::max(alone_peak, bench::peak_growth([&] {
      t = bench::Steady::now();
      // The host's chunks go straight into a fresh inbox, without sealing, text or socket, and are
      // stored by the same function the pulled file goes through.
      auto chunks = or_exit(serve_attachment(*host_store, hosting.pool, held.id), "serve");
      if (!chunks) exit_with("the host does not serve its own file");
      AttachmentInbox inbox;
      inbox.asked(held.id);
      for (const auto& c : *chunks) {
        auto taken = inbox.take(c);
        if (taken.outcome == AttachmentInbox::Outcome::Complete)
          or_exit(store_received_attachment(*taken.transfer, follower.pool, *follower_store), "store alone");
      }
      alone.push_back(bench::ms_since(t));
    }));
    if (!follower_holds()) exit_with("the file was not stored without the wire");
  }
  // Compared below as pulled / (alone + raw_wire): a value near 1 means that framing, sealing and
  // opening add little. 100 MiB in 500 ms prints as 200 MiB/s.
  const double m_pulled = bench::median(pulled), m_raw = bench::median(raw), m_raw_wire = bench::median(raw_wire),
               m_alone = bench::median(alone);
  std::cout << fmt::format(
      "\n## attachment: a {} MiB file pulled from the host by a connected device ({} rounds, load {} -> {})\n\n",
      mib, rounds, load_before, load_average());
  std::cout << "| case | ms (median) |\n|---|---:|\n";
  std::cout << fmt::format("| requested, served, sealed, received, opened, checked and stored | {:.0f} |\n", m_pulled);
  std::cout << fmt::format("| raw TCP copy of the {} MiB | {:.0f} |\n", mib, m_raw);
  std::cout << fmt::format("| raw TCP copy of the {} wire bytes | {:.0f} |\n", wire, m_raw_wire);
  std::cout << fmt::format("| without the wire (serve, take, check, store) | {:.0f} |\n", m_alone);
  std::cout << fmt::format("| pulled / raw copy of the file | {:.1f} |\n", m_pulled / m_raw);
  std::cout << fmt::format("| pulled / (without the wire + raw copy of the wire bytes) | {:.2f} |\n",
                           m_pulled / (m_alone + m_raw_wire));
  std::cout << fmt::format(
      "\nwire bytes {} ({:.2f}x the file; other frames on the connection meanwhile {} bytes); {:.1f} MiB/s pulled against "
      "{:.1f} MiB/s raw; peak resident growth {:.1f} MiB pulled, {:.1f} MiB without the wire\n",
      wire, static_cast<double>(wire) / static_cast<double>(mib << 20), other_bytes, mib / (m_pulled / 1000.0),
      mib / (m_raw / 1000.0), peak / 1048576.0, alone_peak / 1048576.0);
  run(io, close_ws(*b));
  hosting.shut(io);
  std::error_code ec;
  // With an error code given, a folder that cannot be removed does not throw after the results are
  // printed.
  fs::remove_all(root, ec);
}

}  // namespace

// An unknown part name ends the program before anything is measured. Without a name the three
// parts run in turn, each with its own io_context, temporary folder and devices.
int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "";
  if (!part.empty() && part != "relay" && part != "onboarding" && part != "attachment")
    exit_with("usage: lan_sync_bench [relay|onboarding|attachment]");
  if (part.empty() || part == "relay") relay_part();
  if (part.empty() || part == "onboarding") onboarding_part();
  if (part.empty() || part == "attachment") attachment_part();
  return 0;
}
