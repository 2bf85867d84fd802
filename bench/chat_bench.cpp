// Team chat, each case against the plain way of doing the same work in the same run, on encrypted
// files, medians of --reps rounds (default 7, at least 5).
//
//   chat_bench [sending] [lists] [queues] [--reps=R] [--messages=N] [--rooms=N] [--history=N] [--queued=N]
//   (every part when none is named)
//
// sending: a private group of four members, one device each, so this device sends to three target
// devices; --messages=N a round (default 50):
//  - chat_send_message through the gateway (session, membership check, sealing, the write, the
//    envelope and its three outbox rows) against sealing the body and one raw INSERT;
//  - apply_chat_envelope on a receiving device (its own file, directory and keyring: the checks,
//    opening, the guarded writes) against a raw INSERT ... ON CONFLICT of the same opened rows;
//  - a 200-message page over three key epochs (every body opened) against the raw SELECT of the
//    same 200 rows, and against that SELECT with every body opened.
// lists: --rooms=N group rooms (default 50; one in ten without the signed-in user) holding
// --history=N messages (default 200,000) over ten years, sealed, each with its search entry, the
// busiest rooms taking most; chat_list_rooms and chat_search through the gateway against the same
// statements on a raw handle, warm and cold.
// queues: the hosting device relaying --messages=N envelopes a round to two connected devices and
// one away against raw INSERTs of the queue rows; and draining --queued=N queued envelopes
// (default 10,000) to the devices that return against a raw SELECT and DELETE of the same rows.

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <span>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_context.hpp"
#include "domains/chat/apply.hpp"
#include "domains/chat/device_queue_drain.hpp"
#include "domains/chat/lists.hpp"
#include "domains/chat/messages.hpp"
#include "domains/chat/outbox.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/relay.hpp"
#include "domains/chat/sealed_rows.hpp"
#include "domains/chat/search.hpp"
#include "replication/org_channel_key.hpp"
#include "replication/sealed_frame.hpp"
#include "session_state.hpp"
#include "store/connect.hpp"
#include "store/record.hpp"
#include "support/gateway_bench.hpp"
#include "support/gateway_host.hpp"
#include "support/side_by_side.hpp"

namespace {

using namespace kalvoro;
using bench::median;
using bench::ms_since;
using bench::Steady;

// The inner double quotes are part of the value, so the key text reaches the database layer
// already quoted around x'...' with its 64 hex digits. The sending, receiving and hosting files
// are opened with this same text, as are the raw handles on them; a handle given another key could
// not read the pages.
const std::string kKey = "\"x'" + std::string(64, '7') + "'\"";
const std::string kSenderDevice = "0123456789abcdef0123456789abcdef";  // the gateway host's device
// The receiver's directory entry, the outbox lookup in envelope_for and the device id set on the
// receiving context must agree on this value, otherwise no envelope is found for the receiver.
const std::string kReceiverDevice = "d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2";
// The program and the raw side both seal this one text, so the amount of encryption is equal on
// each side of the ratio.
const std::string kBody = "Can someone cover the front desk between two and three? The 14:30 patient is early.";

// Being noreturn, it lets callers dereference an optional or use a row count straight after the
// check that calls it.
[[noreturn]] void die(const std::string& e) { testing::exit_with(e); }

// Gives -1 when there is no row or the value is not an integer. A caller comparing with an
// expected count, 0 included, then fails its check instead of taking a broken query for an empty
// table.
std::int64_t count_of(db::Connection& c, const std::string& sql) {
  auto v = testing::or_exit(c.query_value(sql), sql);
  return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : -1;
}

// A directory entry to be. Each instance draws its own random secret when it is constructed, so
// the same vector has to be used for both files of a part; building the list twice would give the
// two directories different public keys for one device id.
struct Device {
  std::string id, user;
  crypto::Key32 secret = crypto::generate_random_key();
};

// Writes just the public half of the key and marks the identity as verified. The first row that
// fails ends the run, so later steps can count on a complete directory.
void list_devices(db::Connection& c, const std::vector<Device>& devices) {
  for (const auto& d : devices)
    testing::or_exit(c.execute("INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified) VALUES "
                               "(?, ?, ?, 1)",
                               d.id, d.user, crypto::x25519_public_key_b64(d.secret.view())),
                     "directory");
}

// The outbox holds a row per message and target device, so both ids are needed to pick one. The
// CAST makes the stored envelope come back as a string, which is the variant alternative tested
// below; a blob would end the run.
std::string envelope_for(db::Connection& c, const std::string& message_id) {
  auto v = testing::or_exit(c.query_value("SELECT CAST(sealed_envelope AS TEXT) FROM chat_outbox WHERE message_id = '" +
                                          message_id + "' AND target_device_id = '" + kReceiverDevice + "'"));
  if (!v || !std::holds_alternative<std::string>(*v)) die("no envelope for the receiver: " + message_id);
  return std::get<std::string>(*v);
}

// Every key of the sender's room handed to the receiver, as its ChatRoomKey frames would.
void share_keys(AppContext& from, AppContext& to, const std::string& room, std::int64_t up_to_epoch) {
  // The bound is inclusive: passing 0 hands over exactly one key, that of epoch 0. A gap in the
  // epochs ends the run here rather than later as an envelope that does not open.
  for (std::int64_t e = 0; e <= up_to_epoch; ++e) {
    auto key = chat::load_room_key(*from.keyring, room, static_cast<std::uint64_t>(e));
    if (!key) die(fmt::format("no key for epoch {}", e));
    testing::or_exit(chat::store_room_key_once(*to.keyring, room, static_cast<std::uint64_t>(e), key->view()), "key");
  }
}

// The vectors hold whole-round times, and the median is taken before dividing. Medians of 100 ms
// and 50 ms over 50 messages print 2.000, 1.000 and a ratio of 2.00; per_round changes the first
// two columns but not the ratio.
void print_row(std::string_view name, const std::vector<double>& g, const std::vector<double>& r, int per_round) {
  const double mg = median(g) / per_round, mr = median(r) / per_round;
  std::cout << fmt::format("| {} | {:.3f} | {:.3f} | {:.2f} |\n", name, mg, mr, mg / mr);
}

}  // namespace

// Runs in a fixed order because the steps feed each other: the room and its first message seed the
// receiver, the timed rounds then fill epoch 0, and the page case at the end needs those messages
// below the two newer epochs.
static void sending_part(int reps, int messages) {
  const std::vector<Device> devices = {
      {kSenderDevice, "u-1"}, {kReceiverDevice, "u-2"}, {std::string(32, 'e'), "u-3"}, {std::string(32, 'f'), "u-4"}};

  // The sending device: the gateway over its file, u-1 signed in.
  bench::GatewayBench s({.key = kKey, .fill = [&](db::Connection& c) {
                           // The directory has one device for each of the four users. Without the
                           // sending device that leaves three targets, which is where the three
                           // outbox rows of a message come from.
                           list_devices(c, devices);
                           return ok();
                         }});
  // The session is set directly, with no sign-in step. The room created next is made by this user,
  // and the raw rows below name the same sender.
  s.host->app->try_state<session_state::SessionState>()->set_session_value("u-1");
  auto& sender = *s.host->ctx;
  const auto room_answer =
      nlohmann::json::parse(s.call("chat_create_group_room", R"({"title":"Front desk","memberUserIds":["u-2","u-3","u-4"]})"));
  const std::string room = room_answer["id"].get<std::string>();
  // Built once, ahead of the rounds, so that making the JSON arguments is not part of the measured
  // send.
  const std::string send_args = nlohmann::json{{"roomId", room}, {"kind", "text"}, {"body", kBody}}.dump();

  // The receiving device: a file, directory and keyring of its own; the room made from its first envelope.
  auto receiver_host = testing::or_exit(testing::GatewayHost::create({.key = kKey}), "receiver");
  auto& receiver = *receiver_host->ctx;
  // A gateway host starts with the sending device's id, so the second host is given its own before
  // it handles an envelope; two contexts with one id could not play sender and receiver.
  receiver.device_id = kReceiverDevice;
  const auto rpool = receiver_host->pool();
  {
    auto c = testing::or_exit(rpool->acquire());
    list_devices(c.get(), devices);
  }
  // The receiver needs the room's key before the first envelope arrives, because the row inside is
  // sealed with it. The room has not been rotated yet, so epoch 0 is the whole set.
  share_keys(sender, receiver, room, 0);
  // A second handle on the sender's file beside the gateway's pool. It carries the raw statements
  // and also reads the outbox rows that the gateway has committed.
  auto sconn = testing::or_exit(db::open_connection(s.options()), "sender handle");
  {
    // One message is sent and applied ahead of the timing. Creating the room and its members on
    // the receiver happens here, so the rounds measure applying a message to a room that is
    // already there.
    const auto first = nlohmann::json::parse(s.call("chat_send_message", send_args))["id"].get<std::string>();
    auto env = testing::or_exit(chat::deserialize_chat_envelope(envelope_for(sconn, first)), "envelope");
    testing::or_exit(chat::take_chat_envelope(receiver, rpool, env, kReceiverDevice), "seed the room");
  }
  auto rconn = testing::or_exit(db::open_connection(receiver_host->connect_options()), "receiver handle");
  if (count_of(rconn, "SELECT COUNT(*) FROM chat_room_members WHERE room_id = '" + room + "'") != 4)
    die("the receiver did not make the room from its first envelope");

  std::cout << fmt::format("group of 4 members, 3 target devices, {} messages a round, {} rounds, medians in ms per message\n\n",
                           messages, reps);
  std::cout << "| case | program | raw | program/raw |\n|---|---:|---:|---:|\n";

  // Sending, then applying what was sent, in the same rounds.
  std::vector<double> sg, sr, ag, ar;
  // Counts on across rounds. Restarting at 0 in each round would repeat raw-send-0 and collide
  // with the row left by the round before.
  int raw_seq = 0;
  for (int round = 0; round < reps; ++round) {
    std::vector<std::string> ids;
    auto t = Steady::now();
    // The ids are kept because the second half of the round looks up the envelopes of exactly
    // these messages. Parsing the answer is inside the timing and counts as part of the program's
    // side.
    for (int i = 0; i < messages; ++i)
      ids.push_back(nlohmann::json::parse(s.call("chat_send_message", send_args))["id"].get<std::string>());
    sg.push_back(ms_since(t));

    // The key is fetched before the clock restarts, so the raw side pays for sealing and writing
    // but not for finding the key. It also opens the sealed rows further down, which were sent
    // under the same epoch.
    auto send_key = testing::or_exit(chat::open_room_key_for_send(*sender.keyring, s.host->pool(), room));
    if (!send_key) die("no send key");
    t = Steady::now();
    for (int i = 0; i < messages; ++i) {
      auto sealed = testing::or_exit(chat::seal_message_body(send_key->key.view(), room, kBody));
      // No transaction is open on this handle, so each INSERT commits by itself. That matches a
      // user sending messages one by one; wrapping the loop in a transaction would make the raw
      // side look far cheaper.
      testing::or_exit(sconn.execute("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at, "
                                     "key_epoch) VALUES (?, ?, 'u-1', 'text', ?, ?, ?)",
                                     fmt::format("raw-send-{}", raw_seq++), room, sealed,
                                     std::string("2026-12-19T19:00:00.000Z"), send_key->epoch),
                       "raw send");
    }
    sr.push_back(ms_since(t));

    // Reading, parsing and opening the envelopes happens between the two timings. The program is
    // then timed from a parsed envelope and the raw side from opened rows.
    std::vector<local_sync::ChatEnvelopePayload> envelopes;
    std::vector<nlohmann::ordered_json> rows;
    for (const auto& id : ids) {
      envelopes.push_back(testing::or_exit(chat::deserialize_chat_envelope(envelope_for(sconn, id)), "envelope"));
      auto row = testing::or_exit(chat::open_sealed_row(send_key->key.view(), room, envelopes.back().sealed_row_b64));
      // Both sides write to the same receiving file. Without the prefix the program's row would
      // already hold the id, and the raw INSERT would fall into ON CONFLICT DO NOTHING and measure
      // a skipped write.
      row["id"] = "raw-" + row["id"].get<std::string>();
      rows.push_back(std::move(row));
    }
    t = Steady::now();
    // Changed is demanded of each envelope. One taken for a duplicate or turned down would return
    // after the checks alone and make the program look faster than it is.
    for (const auto& env : envelopes)
      if (testing::or_exit(chat::take_chat_envelope(receiver, rpool, env, kReceiverDevice), "apply") !=
          local_sync::EnvelopeTaken::Changed)
        die("an envelope was ignored");
    ag.push_back(ms_since(t));
    t = Steady::now();
    for (const auto& row : rows) {
      // The opened row carries its values as strings, the epoch included, so key_epoch is
      // converted back to a number before it is bound.
      testing::or_exit(rconn.execute("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at, "
                                     "key_epoch) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING",
                                     row["id"].get<std::string>(), row["room_id"].get<std::string>(),
                                     row["sender_user_id"].get<std::string>(), row["kind"].get<std::string>(),
                                     row["body"].get<std::string>(), row["sent_at"].get<std::string>(),
                                     static_cast<std::int64_t>(std::stoll(row["key_epoch"].get<std::string>()))),
                       "raw apply");
    }
    ar.push_back(ms_since(t));
  }
  print_row("chat_send_message, group of 3 target devices", sg, sr, messages);
  print_row("apply_chat_envelope (message)", ag, ar, messages);

  // A room whose newest 200 messages span three epochs.
  testing::or_exit(sconn.exec("DELETE FROM chat_messages WHERE id LIKE 'raw-%'"), "clear raw rows");
  // Each rotation is followed by 70 messages, so epochs 1 and 2 supply the newest 140 and the last
  // 60 of the page come from epoch 0. That epoch holds the seeding message and the rounds'
  // messages: 7 x 50 + 1 = 351 by default. The raw rows were deleted first so they take no places
  // in the page.
  for (int epoch = 1; epoch <= 2; ++epoch) {
    (void)chat::rotate_room_key(sender, s.host->pool(), room, kSenderDevice);
    // The rotation's own result is discarded, so the epoch read back is what proves it happened.
    // It has to go up by exactly one each time, because the keys are later looked up by epoch
    // number.
    if (chat::room_key_epoch(s.host->pool(), room) != epoch) die("the rotation did not move the epoch");
    for (int i = 0; i < 70; ++i) s.call("chat_send_message", send_args);
  }
  // Uses the same order and limit as the page itself, so it counts the epochs of the very 200 rows
  // that are about to be timed.
  if (count_of(sconn, "SELECT COUNT(DISTINCT key_epoch) FROM (SELECT key_epoch FROM chat_messages WHERE room_id = '" +
                          room + "' ORDER BY sent_at DESC, id DESC LIMIT 200)") != 3)
    die("the page does not span three epochs");

  // The position in the vector is the epoch number, and the raw loop below indexes it with the
  // row's key_epoch column. Loading the keys here keeps the keyring out of the raw time.
  std::vector<crypto::Key32> keys;
  for (std::uint64_t e = 0; e <= 2; ++e) keys.push_back(*chat::load_room_key(*sender.keyring, room, e));
  std::vector<double> pg, pr, po;
  for (int round = 0; round < reps; ++round) {
    auto t = Steady::now();
    auto page = testing::or_exit(chat::list_message_views(*sender.keyring, s.host->pool(), room, std::nullopt, 200));
    pg.push_back(ms_since(t));
    if (page.size() != 200) die("the page is not 200 messages");
    t = Steady::now();
    // Preparing the statement is inside the raw time. The rows are drained to the end, since a
    // statement that is merely prepared and bound has read nothing yet.
    auto st = testing::or_exit(sconn.prepare(
        "SELECT id, room_id, sender_user_id, kind, body, sent_at, edited_at, is_deleted, key_epoch FROM chat_messages "
        "WHERE room_id = ? ORDER BY sent_at DESC, id DESC LIMIT 200"));
    st.bind_all(room);
    testing::or_exit(testing::drain(st));
    pr.push_back(ms_since(t));
    // The same SELECT with every body opened under its epoch's key: the page's unavoidable work.
    t = Steady::now();
    // The statement is reused, so the second raw time covers reset, bind, reading and opening but
    // no prepare. The reset has to come before the bind, as SQLite refuses new values on a
    // statement that has been stepped.
    st.reset();
    st.bind_all(room);
    int opened = 0;
    while (testing::or_exit(st.step()))
      if (chat::open_message_body_text(keys[static_cast<std::size_t>(st.int64(8))].view(), room, st.text(4))) ++opened;
    po.push_back(ms_since(t));
    // A body that fails to open costs less than one that does, so the baseline counts only if all
    // 200 were opened.
    if (opened != 200) die("a raw body did not open");
  }
  // A round reads a single page, hence the divisor of 1. The next line sets the same program times
  // against the other baseline, which separates the cost of decryption from the program's own
  // overhead.
  print_row("200-message page over three epochs (per page)", pg, pr, 1);
  print_row("the same page against the SELECT with the bodies opened", pg, po, 1);

  // The statements prepared on this handle were locals of the loop and are gone by now; SQLite
  // does not fully close a connection that still has live statements.
  sconn.close();
  rconn.close();
}

// ---------------------------------------------------------------------------------------------
// The room list and the search over a practice's years of chat.

namespace {

// Words of a practice's messages; each message takes some of them at random.
const std::vector<std::string_view> kWords = {
    "mañana", "turno", "agenda", "consulta", "control", "receta", "factura", "cobro", "seguro", "llamar",
    "confirmar", "cancelar", "llegó", "espera", "sala", "box", "radiografía", "limpieza", "extracción", "corona",
    "implante", "urgencia", "dolor", "presupuesto", "pago", "tarjeta", "efectivo", "doctor", "doctora", "recepción",
    "laboratorio", "muestra", "resultado", "informe", "firma", "historia", "alergia", "medicación", "anestesia",
    "esterilizar", "guantes", "stock", "pedido", "proveedor", "lunes", "martes", "miércoles", "jueves", "viernes",
    "sábado", "hora", "tarde", "temprano", "hoy", "ayer", "semana", "mes", "gracias", "listo", "ok", "ya", "pronto",
    "the", "patient", "called", "back", "please", "check", "room", "two", "three", "front", "desk", "lunch", "break",
    "cover", "shift", "note", "chart", "updated", "sent", "email", "phone", "message", "reminder", "today", "tomorrow",
    "morning", "afternoon", "late", "early", "invoice", "insurance", "claim", "denied", "approved", "x-ray", "scan",
    "printer", "paper", "toner", "wifi", "password", "keys", "alarm", "door", "parking", "coffee", "meeting"};

// Fixed-width UTC text, so comparing two values as strings gives their order in time, which ORDER
// BY sent_at and MAX(sent_at) rely on. iso_at(1481961600, 7) gives 2016-12-17T08:00:00.007Z. The
// width holds for millis from 0 to 999; the caller keeps to that with a remainder by 1000.
std::string iso_at(std::int64_t unix_seconds, int millis) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// User 1 gets the gateway's own device so that the directory contains the device doing the work.
// The others are padded to 32 hex digits: user 12 becomes 26 zeros followed by abc00c.
std::string device_of(int user) {
  return user == 1 ? kSenderDevice : fmt::format("{:032x}", 0xabc000 + user);
}

// The position of a room in its vector is also its position in the weights and the keys, so the
// three must not be reordered separately.
struct HistoryRoom {
  std::string id;
  std::vector<std::string> members;
  bool mine = false;  // u-1, the signed-in user, is a member
};

// The search statement of the page's command, as it runs it.
const std::string kRawSearchSql =
    "SELECT f.message_id, f.room_id, r.title AS room_title, f.sender_user_id, f.sent_at, "
    "snippet(chat_messages_fts, 4, '[MATCH]', '[/MATCH]', ' ... ', 12) AS snippet "
    "FROM chat_messages_fts f JOIN chat_rooms r ON r.id = f.room_id AND r.is_deleted = 0 "
    "WHERE chat_messages_fts MATCH ?1 "
    "AND (r.kind = 'org' OR EXISTS (SELECT 1 FROM chat_room_members m WHERE m.room_id = f.room_id AND m.user_id = ?2 "
    "AND m.left_at IS NULL AND m.is_deleted = 0)) "
    "AND EXISTS (SELECT 1 FROM chat_messages c WHERE c.id = f.message_id AND c.is_deleted = 0)";

// The inner query applies the visibility rules and picks the rowids of the newest 100 matches; the
// outer one builds snippets for those rows alone. MATCH is repeated outside because snippet()
// marks the terms of the match its own query is running. The order is repeated too, since IN does
// not keep one.
const std::string kNarrowedSearchSql =
    "SELECT f.message_id, f.room_id, r.title AS room_title, f.sender_user_id, f.sent_at, "
    "snippet(chat_messages_fts, 4, '[MATCH]', '[/MATCH]', ' ... ', 12) AS snippet "
    "FROM chat_messages_fts f JOIN chat_rooms r ON r.id = f.room_id "
    "WHERE chat_messages_fts MATCH ?1 AND f.rowid IN (SELECT g.rowid FROM chat_messages_fts g JOIN chat_rooms q ON "
    "q.id = g.room_id AND q.is_deleted = 0 WHERE g.chat_messages_fts MATCH ?1 "
    "AND (q.kind = 'org' OR EXISTS (SELECT 1 FROM chat_room_members m WHERE m.room_id = g.room_id AND m.user_id = ?2 "
    "AND m.left_at IS NULL AND m.is_deleted = 0)) "
    "AND EXISTS (SELECT 1 FROM chat_messages c WHERE c.id = g.message_id AND c.is_deleted = 0) "
    "ORDER BY g.sent_at DESC LIMIT 100) ORDER BY f.sent_at DESC";

// A room of kind 'org' is visible without a membership row. In other rooms the user needs a row
// that is neither left nor deleted.
const std::string kRawVisibleRoomsSql =
    "SELECT r.id FROM chat_rooms r WHERE r.is_deleted = 0 AND (r.kind = 'org' OR EXISTS (SELECT 1 FROM "
    "chat_room_members m WHERE m.room_id = r.id AND m.user_id = ? AND m.left_at IS NULL AND m.is_deleted = 0)) "
    "ORDER BY r.updated_at DESC";

}  // namespace

// Builds ten years of history first and measures afterwards. Rooms are made through the gateway,
// so their members and keys are the program's own, while messages are written directly because
// sending each one through the command would take far longer.
static void lists_part(int reps, int room_count, int history) {
  constexpr int kUsers = 12;
  std::vector<Device> devices;
  for (int u = 1; u <= kUsers; ++u) devices.push_back({device_of(u), fmt::format("u-{}", u)});
  bench::GatewayBench s({.key = kKey, .fill = [&](db::Connection& c) {
                           list_devices(c, devices);
                           return ok();
                         }});
  // Kept because the user is switched repeatedly while the rooms are made: a room belongs to
  // whoever is signed in when the command runs.
  auto session = s.host->app->try_state<session_state::SessionState>();
  auto& ctx = *s.host->ctx;

  // Drawn anew for each run and printed with the results. Hit counts therefore differ between
  // runs, and the checks below compare the two sides with each other instead of with fixed
  // numbers.
  const unsigned seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  // One room in ten is a group the signed-in user is not in (made by u-2).
  std::vector<HistoryRoom> rooms;
  for (int r = 0; r < room_count; ++r) {
    HistoryRoom room;
    // Rooms 9, 19, 29 and so on are the ones u-1 is kept out of, so 50 rooms give 5. They put
    // matches in the search index that the membership test has to filter out.
    room.mine = r % 10 != 9;
    const int creator = room.mine ? 1 : 2;
    nlohmann::json others = nlohmann::json::array();
    const int size = 2 + r % 6;
    // Walks u-2 to u-12 from a start that shifts with the room, skipping the creator. For r = 9
    // the creator is u-2, the size is 2 + 3 = 5, and the walk gives u-3 to u-7. At most 7 others
    // are wanted and 10 are available, so the loop ends before a user could come round twice.
    for (int k = 0; others.size() < static_cast<std::size_t>(size); ++k) {
      const int u = 2 + (r * 5 + k) % (kUsers - 1);
      if (u == creator || (!room.mine && u == 1)) continue;
      others.push_back(fmt::format("u-{}", u));
    }
    session->set_session_value(fmt::format("u-{}", creator));
    const auto answer = nlohmann::json::parse(s.call(
        "chat_create_group_room", nlohmann::json{{"title", fmt::format("Room {}", r + 1)}, {"memberUserIds", others}}.dump()));
    room.id = answer["id"].get<std::string>();
    // The creator is not among the invited users, so it is added here; otherwise it would never be
    // picked as the sender of a message.
    room.members.push_back(fmt::format("u-{}", creator));
    for (const auto& o : others) room.members.push_back(o.get<std::string>());
    rooms.push_back(std::move(room));
  }
  // The last room may have been made as u-2. The list and search calls below run as whoever is
  // signed in, and their raw statements bind u-1.
  session->set_session_value("u-1");

  // Messages over ten years, oldest first, the busiest rooms taking most of them; every body sealed
  // with its room's key and its search entry written, as a send leaves them.
  std::vector<double> weights;
  // The weight falls with the room's number: 1 for the first, about 0.57 for the second and 0.16
  // for the tenth. The first room is thus the likeliest pick for each message, which is why the
  // search in the busiest room uses rooms[0].
  for (int r = 0; r < room_count; ++r) weights.push_back(1.0 / std::pow(r + 1.0, 0.8));
  std::discrete_distribution<int> pick_room(weights.begin(), weights.end());
  std::vector<crypto::Key32> keys;
  for (const auto& room : rooms) {
    // The rooms of u-2 were created on this same device, so its keyring has their keys as well. No
    // room is rotated afterwards, which is what allows the INSERT below to write epoch 0 for every
    // message.
    auto key = testing::or_exit(chat::open_room_key_for_send(*ctx.keyring, s.host->pool(), room.id), "room key");
    if (!key) die("no key for a new room");
    keys.push_back(key->key);
  }
  const std::int64_t start = 1481961600;  // 2016-12-17
  const std::int64_t span = 10LL * 365 * 24 * 3600;
  auto fill_started = Steady::now();
  {
    auto c = testing::or_exit(s.host->pool()->acquire());
    auto& conn = c.get();
    std::uniform_int_distribution<int> length(4, 16), word(0, static_cast<int>(kWords.size()) - 1);
    std::uniform_real_distribution<double> chance(0, 1);
    // Held in an optional so that one transaction can be ended and the next begun in the same
    // variable while the prepared INSERT lives on across the commits.
    std::optional<db::Transaction> tx(testing::or_exit(db::Transaction::begin(conn)));
    auto insert = testing::or_exit(conn.prepare(
        "INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at, key_epoch) VALUES (?, ?, ?, "
        "'text', ?, ?, 0)"));
    for (int k = 0; k < history; ++k) {
      const int r = pick_room(rng);
      const auto& room = rooms[static_cast<std::size_t>(r)];
      const auto& sender = room.members[rng() % room.members.size()];
      std::string text;
      const int n = length(rng);
      for (int w = 0; w < n; ++w) {
        if (!text.empty()) text += ' ';
        text += kWords[static_cast<std::size_t>(word(rng))];
      }
      // These three words are missing from the word list, so their frequency is set here alone. In
      // 200,000 messages they give about 60,000, 2,000 and 400 hits. The draws are independent, so
      // the first two words meet in roughly 600 messages.
      if (chance(rng) < 0.3) text += " paciente";
      if (chance(rng) < 0.01) text += " Villalobos";
      if (chance(rng) < 0.002) text += " ortodoncia";
      const std::string id = fmt::format("{:016x}{:016x}", rng(), rng());
      // Multiplying before dividing keeps the spacing even; 315,360,000 x 200,000 fits easily in
      // 64 bits. By default the messages lie about 1,577 seconds apart, so the random milliseconds
      // cannot disturb the oldest-first order.
      const std::string at = iso_at(start + span * k / history, static_cast<int>(rng() % 1000));
      // The room id goes into the sealing along with the key, and opening is given the same pair,
      // so a body has to be sealed for the room it is stored in.
      auto sealed = testing::or_exit(chat::seal_message_body(keys[static_cast<std::size_t>(r)].view(), room.id, text));
      insert.reset();
      insert.bind_all(id, room.id, sender, sealed, at);
      testing::or_exit(insert.step(), "message");
      // The search entry gets the plain text, since words cannot be found in a sealed body. It
      // goes through the same connection and so lands in the same transaction as its message.
      testing::or_exit(chat::index_new_chat_message(conn, id, room.id, sender, at, text), "search entry");
      // Commits after messages 20,000, 40,000 and so on, which bounds how much one transaction
      // holds. When the history is a multiple of 20,000, the transaction opened last stays empty
      // and the commit after the loop simply ends it.
      if (k % 20'000 == 19'999) {
        testing::or_exit(tx->commit(), "commit");
        tx.reset();
        tx.emplace(testing::or_exit(db::Transaction::begin(conn)));
      }
    }
    testing::or_exit(tx->commit(), "commit");
    // The direct INSERTs do not touch the rooms, so the time that orders the room list is set here
    // from the newest message. The EXISTS leaves a room without messages as it is; its MAX would
    // be NULL.
    testing::or_exit(conn.exec("UPDATE chat_rooms SET updated_at = (SELECT MAX(sent_at) FROM chat_messages m WHERE "
                               "m.room_id = chat_rooms.id) WHERE EXISTS (SELECT 1 FROM chat_messages m WHERE m.room_id = "
                               "chat_rooms.id)"),
                     "room times");
    // The signed-in user has read each room up to some point: from nothing to a few hundred unread.
    for (std::size_t r = 0; r < rooms.size(); ++r) {
      if (!rooms[r].mine) continue;
      // Spreads the read positions from 0 to 249 messages behind the newest: room 1 is 37 behind,
      // room 7 is 259 - 250 = 9. A room with no message at that offset makes the SELECT empty, so
      // it gets no read state at all.
      const int behind = static_cast<int>((r * 37) % 250);
      testing::or_exit(conn.execute("INSERT INTO chat_read_state (id, room_id, user_id, last_read_at) SELECT ?, ?, 'u-1', "
                                    "sent_at FROM chat_messages WHERE room_id = ? ORDER BY sent_at DESC LIMIT 1 OFFSET ?",
                                    fmt::format("rs-{}", r), rooms[r].id, rooms[r].id, behind),
                       "read state");
    }
    // No ANALYZE: the program never runs one.
  }
  const double fill_ms = ms_since(fill_started);
  auto sconn = testing::or_exit(db::open_connection(s.options()), "raw handle");
  std::error_code ec;
  const auto file_bytes = std::filesystem::file_size(s.options().path, ec);
  std::cout << fmt::format(
      "\n{} rooms ({} with the signed-in user), {} messages over ten years, seed {}; filled in {:.1f} s, file {:.1f} MiB; "
      "{} rounds, medians in ms\n\n",
      room_count, std::count_if(rooms.begin(), rooms.end(), [](const auto& r) { return r.mine; }), history, seed,
      fill_ms / 1000, static_cast<double>(file_bytes) / (1 << 20), reps);

  // The room list: the same statements on a raw handle, every column read; and those with the
  // newest bodies opened too.
  std::map<std::string, std::size_t> key_of;
  // The raw list meets the rooms in order of their last update, not in the order they were made,
  // so the key has to be found by room id.
  for (std::size_t r = 0; r < rooms.size(); ++r) key_of[rooms[r].id] = r;
  std::size_t listed = 0;
  auto list_gateway = [&] { listed = nlohmann::json::parse(s.call("chat_list_rooms", "{}")).size(); };
  // Follows the command's pattern: one query for the visible rooms, then four small ones per room.
  // The statements are prepared once per call and reset for each room, with the preparing inside
  // the timing.
  auto list_raw = [&](db::Connection& c, bool open_bodies) {
    auto ids = testing::or_exit(c.prepare(kRawVisibleRoomsSql));
    ids.bind_all("u-1");
    std::vector<std::string> found;
    while (testing::or_exit(ids.step())) found.push_back(ids.text(0));
    auto room = testing::or_exit(c.prepare("SELECT id, kind, title, created_by FROM chat_rooms WHERE id = ? AND is_deleted = 0"));
    auto members = testing::or_exit(c.prepare(
        "SELECT user_id FROM chat_room_members WHERE room_id = ? AND left_at IS NULL AND is_deleted = 0 ORDER BY user_id"));
    auto newest = testing::or_exit(c.prepare(chat::newest_message_sql()));
    auto unread = testing::or_exit(c.prepare(std::string(chat::kUnreadCountSql)));
    int opened = 0;
    for (const auto& id : found) {
      room.reset();
      room.bind_all(id);
      testing::or_exit(testing::drain(room));
      members.reset();
      members.bind_all(id);
      testing::or_exit(testing::drain(members));
      newest.reset();
      newest.bind_all(id);
      if (open_bodies) {
        // The step comes first in the condition, so a room without messages is passed over before
        // its columns are read. The body is taken from column 4 of the newest-message statement.
        if (testing::or_exit(newest.step()) && key_of.contains(id) &&
            chat::open_message_body_text(keys[key_of[id]].view(), id, newest.text(4)))
          ++opened;
      } else {
        testing::or_exit(testing::drain(newest));
      }
      unread.reset();
      unread.bind_all(id, "u-1");
      testing::or_exit(testing::drain(unread));
    }
    // If the ids or keys did not line up, each opening would fail quietly and this baseline would
    // measure failures.
    if (open_bodies && opened == 0) die("no newest body opened");
  };
  bench::print_table_head("case (ms)");
  bench::print_row("chat_list_rooms", bench::time_warm(reps, {.gateway = list_gateway, .raw = [&] { list_raw(sconn, false); }}));
  bench::print_row("chat_list_rooms against the SQL with the newest bodies opened",
                   bench::time_warm(reps, {.gateway = list_gateway, .raw = [&] { list_raw(sconn, true); }}));
  // The cold raw side runs on the connection it is handed, not on sconn, whose page cache is
  // already filled by the warm rounds.
  bench::print_row("chat_list_rooms, cold", bench::time_cold(reps, *s.host, list_gateway,
                                                             [&](db::Connection& c) { list_raw(c, false); }));
  const std::size_t list_rss = bench::peak_growth(list_gateway);

  // The search: the command against its statement on the raw handle.
  struct SearchCase {
    std::string name, query;
    std::optional<std::string> room;
  };
  // Ranges from a word in about 30% of the messages down to none, as the cost depends on how many
  // matches must be ordered before the limit applies. The scoped case repeats the first word
  // inside one room, where u-1 is a member.
  const std::vector<SearchCase> cases = {
      {"chat_search a word in three messages of ten (\"paciente\")", "paciente", std::nullopt},
      {"chat_search a surname in one message of a hundred (\"villalobos\")", "villalobos", std::nullopt},
      {"chat_search a prefix of it (\"villa\")", "villa", std::nullopt},
      {"chat_search a rare word (\"ortodoncia\")", "ortodoncia", std::nullopt},
      {"chat_search two words (\"paciente villalobos\")", "paciente villalobos", std::nullopt},
      {"chat_search a common word in the busiest room", "paciente", rooms[0].id},
      {"chat_search a word without a match", "zzyzx", std::nullopt},
  };
  std::size_t search_rss = 0;
  for (const auto& sc : cases) {
    nlohmann::json args{{"query", sc.query}};
    if (sc.room) args["roomId"] = *sc.room;
    const std::string args_text = args.dump();
    std::size_t gateway_hits = 0;
    std::int64_t raw_hits = 0;
    // The raw side uses the program's own translation of the typed text, so both run the same
    // full-text query. It is made once, outside the raw timing.
    const std::string match = chat::fts_prefix_query(sc.query);
    // The room condition has to come before ORDER BY, so the statement is put together here. ?3
    // exists only in the scoped form, and the raw lambda binds a third value under the same
    // condition.
    std::string sql = kRawSearchSql + (sc.room ? " AND f.room_id = ?3" : "") + " ORDER BY f.sent_at DESC LIMIT 100";
    auto gateway = [&] { gateway_hits = nlohmann::json::parse(s.call("chat_search", args_text)).size(); };
    auto raw = [&](db::Connection& c) {
      auto st = testing::or_exit(c.prepare(sql));
      if (sc.room)
        st.bind_all(match, "u-1", *sc.room);
      else
        st.bind_all(match, "u-1");
      raw_hits = testing::or_exit(testing::drain(st)).rows;
    };
    bench::print_row(sc.name, bench::time_warm(reps, {.gateway = gateway, .raw = [&] { raw(sconn); }}));
    // Both sides stop at 100 rows, so for common words the comparison is 100 with 100. For rarer
    // ones it shows whether the membership and deletion rules agree.
    if (static_cast<std::int64_t>(gateway_hits) != raw_hits)
      die(fmt::format("{}: {} hits through the command, {} raw", sc.name, gateway_hits, raw_hits));
    // The scoped case searches for the same word, so the query text alone would let it in here
    // too. The cold and memory figures are wanted once, for the search over all rooms.
    if (sc.query == "paciente" && !sc.room) {
      bench::print_row("chat_search \"paciente\", cold",
                       bench::time_cold(reps, *s.host, gateway, [&](db::Connection& c) { raw(c); }));
      search_rss = bench::peak_growth(gateway);
      // A different statement on the raw side, for comparison: the newest 100 visible matches
      // chosen first, the snippet made only for them.
      std::int64_t narrowed_hits = 0;
      auto narrowed = [&] {
        auto st = testing::or_exit(sconn.prepare(kNarrowedSearchSql));
        st.bind_all(match, "u-1");
        narrowed_hits = testing::or_exit(testing::drain(st)).rows;
      };
      bench::print_row("chat_search \"paciente\" against the newest 100 chosen before their snippets",
                       bench::time_warm(reps, {.gateway = gateway, .raw = narrowed}));
      // The narrowed statement may differ in how it works but not in what it finds, otherwise its
      // time could not be compared with the command's.
      if (narrowed_hits != raw_hits) die("the narrowed statement found other hits");
    }
  }
  std::cout << fmt::format("\nrooms listed: {}; peak resident growth: room list {:.1f} MiB, search \"paciente\" {:.1f} MiB\n",
                           listed, static_cast<double>(list_rss) / (1 << 20), static_cast<double>(search_rss) / (1 << 20));
  sconn.close();
}

// ---------------------------------------------------------------------------------------------
// The hosting device's queues: relaying envelopes, and draining what waited for returning devices.

namespace {

namespace asio = boost::asio;

// A fresh io_context per call: run() returns once the coroutine has finished and no work is left,
// so timing this call covers the whole task. detached drops an exception that leaves the
// coroutine, which is why the callers count what arrived afterwards.
void run_io(asio::awaitable<void> task) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), asio::detached);
  io.run();
}

// The parameters are taken by value because the coroutine starts after the call that made it and
// keeps them in its frame. Moving each envelope out therefore leaves the caller's batch intact for
// the next round. One relay finishes before the next begins.
asio::awaitable<void> relay_each(chat::HostChat host, std::vector<local_sync::ChatEnvelopePayload> envelopes) {
  for (auto& envelope : envelopes) {
    auto relaying = chat::relay_chat_envelope(host, std::move(envelope));
    co_await std::move(relaying);
  }
}

// Works on its own copy of the device ids, which the caller still needs to disconnect the same
// devices afterwards. The devices are drained one after another, not in parallel.
asio::awaitable<void> drain_each(local_sync::SharedServerState server, std::vector<std::string> devices) {
  for (auto& device : devices) {
    auto draining = chat::drain_device_queues(server, std::move(device));
    co_await std::move(draining);
  }
}

// Stops at the first empty read instead of waiting, which is enough because run_io has returned
// before it is called. It also leaves the inbox empty, so a connection used over several rounds
// starts each one at zero.
std::size_t take_all(local_sync::Receiver<std::string>& rx) {
  std::size_t n = 0;
  while (rx.try_recv()) ++n;
  return n;
}

}  // namespace

static void queues_part(int reps, int relayed, int queued) {
  const std::string offline_device(32, 'f');
  const std::vector<Device> devices = {
      {kSenderDevice, "u-1"}, {kReceiverDevice, "u-2"}, {std::string(32, 'e'), "u-3"}, {offline_device, "u-4"}};

  // Real envelopes: a group of four sent from u-1's device, each addressed to the three other devices.
  bench::GatewayBench s({.key = kKey, .fill = [&](db::Connection& c) {
                           list_devices(c, devices);
                           return ok();
                         }});
  s.host->app->try_state<session_state::SessionState>()->set_session_value("u-1");
  const std::string room = nlohmann::json::parse(s.call(
      "chat_create_group_room", R"({"title":"Front desk","memberUserIds":["u-2","u-3","u-4"]})"))["id"].get<std::string>();
  const std::string send_args = nlohmann::json{{"roomId", room}, {"kind", "text"}, {"body", kBody}}.dump();
  auto sconn = testing::or_exit(db::open_connection(s.options()), "sender handle");
  std::vector<local_sync::ChatEnvelopePayload> envelopes;
  std::vector<std::string> rows;  // each envelope as the queue stores it
  // At least 100 envelopes are made even for a small --messages, since the draining part cycles
  // through them to fill its queue. The relay part takes only the first ones, as many as were
  // asked for.
  for (int i = 0; i < std::max(relayed, 100); ++i) {
    const auto id = nlohmann::json::parse(s.call("chat_send_message", send_args))["id"].get<std::string>();
    envelopes.push_back(testing::or_exit(chat::deserialize_chat_envelope(envelope_for(sconn, id)), "envelope"));
    // rows[i] is the stored form of envelopes[i]. The raw INSERTs use the first and the program
    // the second, so the two vectors must stay in step.
    rows.push_back(testing::or_exit(write_record(envelopes.back()), "queue row"));
  }
  sconn.close();
  if (envelopes[0].targets.size() != 3) die("an envelope is not addressed to three devices");

  // The hosting device (not a member of the group): its own file and directory, the practice's
  // channel key, two of the targets connected and the third away.
  auto host = testing::or_exit(testing::GatewayHost::create({.key = kKey, .file_name = "host.db"}), "host");
  const auto pool = host->pool();
  {
    auto c = testing::or_exit(pool->acquire());
    list_devices(c.get(), devices);
  }
  // Takes the log lines that would otherwise run into the result table. A stream cannot be copied,
  // so the log refers to this one; being declared before the server, it is destroyed after it.
  std::ostringstream quiet;
  auto server = std::make_shared<local_sync::RwLocked<local_sync::SyncServerState>>();
  const std::string org_hash = local_sync::compute_org_hash("org-bench");
  {
    // The write guard is held for this block alone. connect() below takes the same lock through
    // try_write again, which could not succeed while this guard was alive.
    auto st = server->try_write();
    (*st)->pool = pool;
    (*st)->org_hash = org_hash;
    (*st)->keys = local_sync::org_key_store(*host->ctx);
    (*st)->log = std::make_shared<local_sync::LanLog>(quiet, std::cerr);
    testing::or_exit((*st)->keys->load_or_create_org_channel_key(org_hash), "channel key");
  }
  // A connection's queue as deep as the whole run, so that a round measures the host's work and not
  // a writer emptying it.
  auto connect = [&](const std::string& device, std::size_t depth) {
    // The sending end goes into the server's table of connected devices and the receiving end to
    // the caller, who has to keep it for as long as the device is to count as connected.
    auto [tx, rx] = local_sync::make_channel<std::string>(depth);
    local_sync::ConnectedDevice rec;
    rec.device_id = device;
    rec.queue = std::move(tx);
    (*server->try_write())->connected[device] = std::move(rec);
    // The move is written out because a name from a structured binding is not moved implicitly on
    // return, as an ordinary local would be.
    return std::move(rx);
  };
  // Nothing reads these inboxes until the round's relaying is over, so each must hold the whole
  // round: 50 envelopes give room for 58 frames.
  auto to_b = connect(kReceiverDevice, static_cast<std::size_t>(relayed) + 8);
  auto to_e = connect(std::string(32, 'e'), static_cast<std::size_t>(relayed) + 8);
  auto hconn = testing::or_exit(db::open_connection(host->connect_options()), "host handle");
  // The host's id appears neither in the directory nor among the envelope targets, so it relays
  // without being a recipient itself.
  const chat::HostChat host_chat{host->ctx, server, "hosthosthosthosthosthosthosthost", false};
  const std::vector<local_sync::ChatEnvelopePayload> batch(envelopes.begin(), envelopes.begin() + relayed);

  std::cout << fmt::format("\nhosting device's queues: {} envelopes a round to two connected devices and one away; "
                           "{} rounds, medians in ms per envelope\n\n",
                           relayed, reps);
  std::cout << "| case | program | raw | program/raw |\n|---|---:|---:|---:|\n";
  std::vector<double> rg, rr, rq;
  int raw_seq = 0;
  for (int round = 0; round < reps; ++round) {
    auto t = Steady::now();
    run_io(relay_each(host_chat, batch));
    rg.push_back(ms_since(t));
    // Both inboxes must have received the full batch; a relay that skipped a connected device
    // would be timed for less work. This also empties them for the next round.
    if (take_all(to_b) != batch.size() || take_all(to_e) != batch.size()) die("a connected device missed an envelope");

    // The same queue rows by plain INSERTs, a transaction each as the queueing commits them.
    t = Steady::now();
    for (int i = 0; i < relayed; ++i) {
      ++raw_seq;
      // A view over the string's bytes, so the value is bound as bytes without a copy in this
      // loop. The string has to outlive the call, and rows is not changed after it is filled.
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(rows[static_cast<std::size_t>(i)].data()),
                                                rows[static_cast<std::size_t>(i)].size());
      testing::or_exit(hconn.execute("INSERT INTO chat_delivery_queue (id, target_device_id, seq, sealed_envelope) "
                                     "VALUES (?, 'raw-target', ?, ?)",
                                     fmt::format("raw-target:{}", raw_seq), raw_seq, bytes),
                       "raw queue row");
    }
    rr.push_back(ms_since(t));

    // The program's queueing alone (with its pruning), on the same rows.
    t = Steady::now();
    for (int i = 0; i < relayed; ++i)
      testing::or_exit(chat::queue_envelope_for(pool, "alone-target", batch[static_cast<std::size_t>(i)]), "queue");
    // The queue is cleared right after this, outside the timings. It then holds the rows of the
    // away device, the raw target and the lone target, and leaving them would make later rounds
    // work on an ever longer queue.
    rq.push_back(ms_since(t));
    testing::or_exit(hconn.exec("DELETE FROM chat_delivery_queue"), "clear the queue");
  }
  // One raw INSERT per envelope is the fair measure because one target is away and needs a queue
  // row. The frames to the two connected devices are extra work on the program's side, which the
  // second case leaves out.
  print_row("relay_chat_envelope, 2 connected + 1 away, against the raw INSERT of the queue row", rg, rr, relayed);
  print_row("queue_envelope_for alone against the same raw INSERT", rq, rr, relayed);

  // Draining: the queue holds at most kEnvelopesPerDevice envelopes a device, so the envelopes wait
  // for as many returning devices as that takes.
  const int per_device = chat::kEnvelopesPerDevice;
  std::vector<std::string> returning;
  // Rounds the number of devices up. If the limit were 1,000 a device, 10,000 envelopes would need
  // 10 devices and 10,001 would need 11.
  for (int d = 0; d * per_device < queued; ++d) returning.push_back(fmt::format("{:032x}", 0xd00000 + d));
  // Fills the queue from empty in a single transaction, as it is not timed. It has to run before
  // both the program's drain and the raw one, because each of them leaves the table empty, and a
  // second fill on top would repeat the ids.
  auto refill = [&] {
    auto tx = testing::or_exit(db::Transaction::begin(hconn));
    auto st = testing::or_exit(hconn.prepare(
        "INSERT INTO chat_delivery_queue (id, target_device_id, seq, sealed_envelope) VALUES (?, ?, ?, ?)"));
    for (int k = 0; k < queued; ++k) {
      // Fills one device's share before moving to the next, with seq starting again at 1. With a
      // limit of 1,000, k = 999 is seq 1000 of device 0 and k = 1000 is seq 1 of device 1. The
      // remainder on the next row reuses the prepared envelopes in turn.
      const auto& device = returning[static_cast<std::size_t>(k / per_device)];
      const int seq = k % per_device + 1;
      const auto& row = rows[static_cast<std::size_t>(k) % rows.size()];
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(row.data()), row.size());
      st.reset();
      st.bind_all(fmt::format("{}:{}", device, seq), device, seq, bytes);
      testing::or_exit(st.step(), "queued row");
    }
    testing::or_exit(tx.commit(), "refill");
  };
  std::vector<double> dg, dr;
  std::vector<local_sync::Receiver<std::string>> inboxes;
  for (int round = 0; round < reps; ++round) {
    refill();
    inboxes.clear();
    // The devices have to be in the connected table before draining, as that is where their
    // inboxes are found. Each inbox holds a full share and 8 more, because nobody reads it until
    // run_io has returned.
    for (const auto& device : returning) inboxes.push_back(connect(device, static_cast<std::size_t>(per_device) + 8));
    auto t = Steady::now();
    run_io(drain_each(server, returning));
    dg.push_back(ms_since(t));
    std::size_t frames = 0;
    for (auto& rx : inboxes) frames += take_all(rx);
    // Both halves are needed: the frame count shows that everything was handed over, and the empty
    // table shows that what was handed over was also removed.
    if (frames != static_cast<std::size_t>(queued) || count_of(hconn, "SELECT COUNT(*) FROM chat_delivery_queue") != 0)
      die(fmt::format("the drain handed over {} of {} envelopes", frames, queued));
    // Disconnects the devices so that the next round connects them again with new, empty channels.
    for (const auto& device : returning) (*server->try_write())->connected.erase(device);

    // The same rows by plain SELECT, oldest first, and a DELETE of each by id.
    refill();
    t = Steady::now();
    auto select = testing::or_exit(hconn.prepare("SELECT id, CAST(sealed_envelope AS TEXT) FROM chat_delivery_queue "
                                                 "WHERE target_device_id = ? ORDER BY seq ASC"));
    auto remove = testing::or_exit(hconn.prepare("DELETE FROM chat_delivery_queue WHERE id = ?"));
    std::size_t bytes = 0;
    for (const auto& device : returning) {
      // The ids are gathered first and deleted after the SELECT has run to its end, so no row is
      // removed from the table while it is being read.
      std::vector<std::string> ids;
      select.reset();
      select.bind_all(device);
      while (testing::or_exit(select.step())) {
        ids.push_back(select.text(0));
        // Reading the envelope's size makes the raw side fetch the sealed bytes, as the program
        // must in order to send them. The sum is checked below, so the read cannot be dropped.
        bytes += select.text(1).size();
      }
      for (const auto& id : ids) {
        remove.reset();
        remove.bind_all(id);
        // Each DELETE commits by itself, since no transaction is open on this handle.
        testing::or_exit(remove.step(), "raw delete");
      }
    }
    dr.push_back(ms_since(t));
    if (bytes == 0 || count_of(hconn, "SELECT COUNT(*) FROM chat_delivery_queue") != 0) die("the raw drain left rows");
  }
  std::cout << fmt::format("\ndraining {} queued envelopes ({} devices of {}), {} rounds, medians in ms\n\n", queued,
                           returning.size(), per_device, reps);
  std::cout << "| case | program | raw | program/raw |\n|---|---:|---:|---:|\n";
  print_row(fmt::format("drain_device_queues, {} envelopes, against SELECT + DELETE of each", queued), dg, dr, 1);
  // The same times once more, divided by the number of envelopes. The ratio is the same as in the
  // line above.
  print_row("the same per envelope", dg, dr, queued);
  hconn.close();
}

int main(int argc, char** argv) {
  int reps = 7, messages = 50, rooms = 50, history = 200'000, queued = 10'000;
  std::set<std::string> parts;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // The offset skips the option's own text, 7 characters for --reps=. atoi gives 0 for something
    // that is not a number, and max then lifts it to the minimum, so --reps=abc runs 5 rounds.
    if (a.starts_with("--reps=")) reps = std::max(5, std::atoi(argv[i] + 7));
    else if (a.starts_with("--messages=")) messages = std::max(1, std::atoi(argv[i] + 11));
    else if (a.starts_with("--rooms=")) rooms = std::max(1, std::atoi(argv[i] + 8));
    else if (a.starts_with("--history=")) history = std::max(1000, std::atoi(argv[i] + 10));
    else if (a.starts_with("--queued=")) queued = std::max(1, std::atoi(argv[i] + 9));
    else if (a == "sending" || a == "lists" || a == "queues") parts.insert(std::string(a));
    else die("usage: chat_bench [sending] [lists] [queues] [--reps=R] [--messages=N] [--rooms=N] [--history=N] [--queued=N]");
  }
  // No named part means all of them. The names are kept in a set, so repeating one does not run it
  // twice, and the order below holds whatever order they were typed in. --messages sets the round
  // size for both sending and queues.
  const bool all = parts.empty();
  if (all || parts.contains("sending")) sending_part(reps, messages);
  if (all || parts.contains("lists")) lists_part(reps, rooms, history);
  if (all || parts.contains("queues")) queues_part(reps, messages, queued);
  return 0;
}
