// Team chat in a private group of four members, one device each: this device sends to three target
// devices. Three cases, each against the plain way of doing the same work in the same run, on
// encrypted files, medians of --reps rounds (default 7) of --messages=N messages (default 50):
//  - chat_send_message through the gateway (session, membership check, sealing, the write, the
//    envelope and its three outbox rows) against sealing the body and one raw INSERT;
//  - apply_chat_envelope on a receiving device (its own file, directory and keyring: the checks,
//    opening, the guarded writes) against a raw INSERT ... ON CONFLICT of the same opened rows;
//  - a 200-message page over three key epochs (every body opened) against the raw SELECT of the
//    same 200 rows, and against that SELECT with every body opened.

#include <algorithm>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_context.hpp"
#include "domains/chat/apply.hpp"
#include "domains/chat/messages.hpp"
#include "domains/chat/outbox.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/sealed_rows.hpp"
#include "session_state.hpp"
#include "store/connect.hpp"
#include "support/gateway_bench.hpp"
#include "support/gateway_host.hpp"
#include "support/side_by_side.hpp"

namespace {

using namespace kalvoro;
using bench::median;
using bench::ms_since;
using bench::Steady;

const std::string kKey = "\"x'" + std::string(64, '7') + "'\"";
const std::string kSenderDevice = "0123456789abcdef0123456789abcdef";  // the gateway host's device
const std::string kReceiverDevice = "d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2";
const std::string kBody = "Can someone cover the front desk between two and three? The 14:30 patient is early.";

[[noreturn]] void die(const std::string& e) { testing::exit_with(e); }

std::int64_t count_of(db::Connection& c, const std::string& sql) {
  auto v = testing::or_exit(c.query_value(sql), sql);
  return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : -1;
}

struct Device {
  std::string id, user;
  crypto::Key32 secret = crypto::generate_random_key();
};

void list_devices(db::Connection& c, const std::vector<Device>& devices) {
  for (const auto& d : devices)
    testing::or_exit(c.execute("INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified) VALUES "
                               "(?, ?, ?, 1)",
                               d.id, d.user, crypto::x25519_public_key_b64(d.secret.view())),
                     "directory");
}

std::string envelope_for(db::Connection& c, const std::string& message_id) {
  auto v = testing::or_exit(c.query_value("SELECT CAST(sealed_envelope AS TEXT) FROM chat_outbox WHERE message_id = '" +
                                          message_id + "' AND target_device_id = '" + kReceiverDevice + "'"));
  if (!v || !std::holds_alternative<std::string>(*v)) die("no envelope for the receiver: " + message_id);
  return std::get<std::string>(*v);
}

// Every key of the sender's room handed to the receiver, as its ChatRoomKey frames would.
void share_keys(AppContext& from, AppContext& to, const std::string& room, std::int64_t up_to_epoch) {
  for (std::int64_t e = 0; e <= up_to_epoch; ++e) {
    auto key = chat::load_room_key(*from.keyring, room, static_cast<std::uint64_t>(e));
    if (!key) die(fmt::format("no key for epoch {}", e));
    testing::or_exit(chat::store_room_key_once(*to.keyring, room, static_cast<std::uint64_t>(e), key->view()), "key");
  }
}

void print_row(std::string_view name, const std::vector<double>& g, const std::vector<double>& r, int per_round) {
  const double mg = median(g) / per_round, mr = median(r) / per_round;
  std::cout << fmt::format("| {} | {:.3f} | {:.3f} | {:.2f} |\n", name, mg, mr, mg / mr);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 7, messages = 50;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--reps=")) reps = std::max(5, std::atoi(argv[i] + 7));
    if (a.starts_with("--messages=")) messages = std::max(1, std::atoi(argv[i] + 11));
  }
  const std::vector<Device> devices = {
      {kSenderDevice, "u-1"}, {kReceiverDevice, "u-2"}, {std::string(32, 'e'), "u-3"}, {std::string(32, 'f'), "u-4"}};

  // The sending device: the gateway over its file, u-1 signed in.
  bench::GatewayBench s({.key = kKey, .fill = [&](db::Connection& c) {
                           list_devices(c, devices);
                           return ok();
                         }});
  s.host->app->try_state<session_state::SessionState>()->set_session_value("u-1");
  auto& sender = *s.host->ctx;
  const auto room_answer =
      nlohmann::json::parse(s.call("chat_create_group_room", R"({"title":"Front desk","memberUserIds":["u-2","u-3","u-4"]})"));
  const std::string room = room_answer["id"].get<std::string>();
  const std::string send_args = nlohmann::json{{"roomId", room}, {"kind", "text"}, {"body", kBody}}.dump();

  // The receiving device: a file, directory and keyring of its own; the room made from its first envelope.
  auto receiver_host = testing::or_exit(testing::GatewayHost::create({.key = kKey}), "receiver");
  auto& receiver = *receiver_host->ctx;
  receiver.device_id = kReceiverDevice;
  const auto rpool = receiver_host->pool();
  {
    auto c = testing::or_exit(rpool->acquire());
    list_devices(c.get(), devices);
  }
  share_keys(sender, receiver, room, 0);
  auto sconn = testing::or_exit(db::open_connection(s.options()), "sender handle");
  {
    const auto first = nlohmann::json::parse(s.call("chat_send_message", send_args))["id"].get<std::string>();
    auto env = testing::or_exit(chat::deserialize_chat_envelope(envelope_for(sconn, first)), "envelope");
    testing::or_exit(chat::apply_chat_envelope(receiver, rpool, env, kReceiverDevice), "seed the room");
  }
  auto rconn = testing::or_exit(db::open_connection(receiver_host->connect_options()), "receiver handle");
  if (count_of(rconn, "SELECT COUNT(*) FROM chat_room_members WHERE room_id = '" + room + "'") != 4)
    die("the receiver did not make the room from its first envelope");

  std::cout << fmt::format("group of 4 members, 3 target devices, {} messages a round, {} rounds, medians in ms per message\n\n",
                           messages, reps);
  std::cout << "| case | program | raw | program/raw |\n|---|---:|---:|---:|\n";

  // Sending, then applying what was sent, in the same rounds.
  std::vector<double> sg, sr, ag, ar;
  int raw_seq = 0;
  for (int round = 0; round < reps; ++round) {
    std::vector<std::string> ids;
    auto t = Steady::now();
    for (int i = 0; i < messages; ++i)
      ids.push_back(nlohmann::json::parse(s.call("chat_send_message", send_args))["id"].get<std::string>());
    sg.push_back(ms_since(t));

    auto send_key = testing::or_exit(chat::open_room_key_for_send(*sender.keyring, s.host->pool(), room));
    if (!send_key) die("no send key");
    t = Steady::now();
    for (int i = 0; i < messages; ++i) {
      auto sealed = testing::or_exit(chat::seal_message_body(send_key->key.view(), room, kBody));
      testing::or_exit(sconn.execute("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at, "
                                     "key_epoch) VALUES (?, ?, 'u-1', 'text', ?, ?, ?)",
                                     fmt::format("raw-send-{}", raw_seq++), room, sealed,
                                     std::string("2026-12-19T19:00:00.000Z"), send_key->epoch),
                       "raw send");
    }
    sr.push_back(ms_since(t));

    std::vector<local_sync::ChatEnvelopePayload> envelopes;
    std::vector<nlohmann::ordered_json> rows;
    for (const auto& id : ids) {
      envelopes.push_back(testing::or_exit(chat::deserialize_chat_envelope(envelope_for(sconn, id)), "envelope"));
      auto row = testing::or_exit(chat::open_sealed_row(send_key->key.view(), room, envelopes.back().sealed_row_b64));
      row["id"] = "raw-" + row["id"].get<std::string>();
      rows.push_back(std::move(row));
    }
    t = Steady::now();
    for (const auto& env : envelopes)
      if (!testing::or_exit(chat::apply_chat_envelope(receiver, rpool, env, kReceiverDevice), "apply"))
        die("an envelope was ignored");
    ag.push_back(ms_since(t));
    t = Steady::now();
    for (const auto& row : rows) {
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
  for (int epoch = 1; epoch <= 2; ++epoch) {
    (void)chat::rotate_room_key(sender, s.host->pool(), room, kSenderDevice);
    if (chat::room_key_epoch(s.host->pool(), room) != epoch) die("the rotation did not move the epoch");
    for (int i = 0; i < 70; ++i) s.call("chat_send_message", send_args);
  }
  if (count_of(sconn, "SELECT COUNT(DISTINCT key_epoch) FROM (SELECT key_epoch FROM chat_messages WHERE room_id = '" +
                          room + "' ORDER BY sent_at DESC, id DESC LIMIT 200)") != 3)
    die("the page does not span three epochs");

  std::vector<crypto::Key32> keys;
  for (std::uint64_t e = 0; e <= 2; ++e) keys.push_back(*chat::load_room_key(*sender.keyring, room, e));
  std::vector<double> pg, pr, po;
  for (int round = 0; round < reps; ++round) {
    auto t = Steady::now();
    auto page = testing::or_exit(chat::list_message_views(*sender.keyring, s.host->pool(), room, std::nullopt, 200));
    pg.push_back(ms_since(t));
    if (page.size() != 200) die("the page is not 200 messages");
    t = Steady::now();
    auto st = testing::or_exit(sconn.prepare(
        "SELECT id, room_id, sender_user_id, kind, body, sent_at, edited_at, is_deleted, key_epoch FROM chat_messages "
        "WHERE room_id = ? ORDER BY sent_at DESC, id DESC LIMIT 200"));
    st.bind_all(room);
    testing::or_exit(testing::drain(st));
    pr.push_back(ms_since(t));
    // The same SELECT with every body opened under its epoch's key: the page's unavoidable work.
    t = Steady::now();
    st.reset();
    st.bind_all(room);
    int opened = 0;
    while (testing::or_exit(st.step()))
      if (chat::open_message_body_text(keys[static_cast<std::size_t>(st.int64(8))].view(), room, st.text(4))) ++opened;
    po.push_back(ms_since(t));
    if (opened != 200) die("a raw body did not open");
  }
  print_row("200-message page over three epochs (per page)", pg, pr, 1);
  print_row("the same page against the SELECT with the bodies opened", pg, po, 1);

  sconn.close();
  rconn.close();
  return 0;
}
