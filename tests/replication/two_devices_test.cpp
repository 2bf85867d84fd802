// Two devices of one practice in one process, each with its own database file, clock, keyring and
// device id. Device A works through its real commands; what A's change log holds travels to B as the
// frames a peer sends (rows with their field stamps, deletes), through B's sync bridge. B then holds
// what A holds: the same replicated columns and stamps, the same derived invoice and stock.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/modules.hpp"
#include "replication/apply.hpp"
#include "replication/frames.hpp"
#include "replication/sync_bridge.hpp"
#include "support/gateway_host.hpp"
#include "support/query_rows.hpp"
#include "support/temp_database.hpp"
#include "support/test_platform.hpp"
#include "sync/column_rules.hpp"
#include "sync/field_capture.hpp"
#include "sync/intent.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::local_sync {
namespace {

using nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kDeviceA = "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0";
constexpr const char* kDeviceB = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";

struct Device {
  std::unique_ptr<kalvoro::testing::GatewayHost> host;
  std::shared_ptr<Replica> replica;

  static Device make(const std::string& id) {
    kalvoro::testing::GatewayHost::Options options;
    options.key = kalvoro::testing::TempDatabase::kKeyText;
    options.prepare_context = [id](AppContext& ctx) { ctx.device_id = id; };
    auto host = kalvoro::testing::GatewayHost::create(std::move(options));
    if (!host) throw std::runtime_error(host.error());
    Device d{std::move(*host), nullptr};
    d.replica = std::make_shared<Replica>(d.host->ctx, d.host->pool(), main::program_modules().bridges());
    return d;
  }
  json call(const std::string& name, const json& args) {
    auto r = host->call(name, args.dump());
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? std::string() : std::string(r.error()));
    return r ? json::parse(*r) : json();
  }
  Rows rows(const std::string& q) {
    auto conn = host->pool()->acquire();
    return kalvoro::testing::query_rows(conn->get(), q);
  }
  std::string one(const std::string& q) {
    auto r = rows(q);
    return r.empty() ? "<none>" : r[0][0];
  }
};

// What A sends for its changes since `after` (a change-log position): each row as it stands now with
// every stamp it holds, each removal as a delete. A stands in here for the sending side of a LAN
// connection.
struct Outbox {
  std::int64_t after = 0;
  std::vector<SyncMessage> frames;
  std::vector<std::pair<std::string, std::string>> entities;

  void collect(Device& a) {
    auto conn = a.host->pool()->acquire();
    auto log = kalvoro::testing::query_rows(
        conn->get(), "SELECT rowid, entity_type, entity_id, operation FROM sync_changelog WHERE is_synced = 0 AND rowid > " +
                         std::to_string(after) + " ORDER BY rowid");
    for (const auto& entry : log) {
      after = std::stoll(entry[0]);
      const std::string& type = entry[1];
      const std::string& id = entry[2];
      entities.emplace_back(type, id);
      auto row = read_entity_row(conn->get(), type, id);
      ASSERT_TRUE(row.has_value() && *row) << type << " " << id;
      const std::int64_t version = (**row).value("sync_version", std::int64_t{0});
      if (entry[3] == "delete") {
        EntityDeletePayload p;
        p.entity_type = type;
        p.entity_id = id;
        p.deleted_at = (**row).value("updated_at", std::string());
        p.device_id = kDeviceA;
        p.sync_version = version;
        frames.push_back(SyncMessage::make<MessageKind::EntityDelete>(std::move(p)));
        continue;
      }
      auto stamps = read_field_timestamps(conn->get(), type, id);
      ASSERT_TRUE(stamps.has_value());
      EntitySyncPayload p;
      p.entity_type = type;
      p.entity_id = id;
      p.entity_data.value = kalvoro::json::Json::parse((**row).dump());
      for (const auto& [field, s] : *stamps) p.field_timestamps.entries.emplace_back(field, s);
      p.sync_version = version;
      frames.push_back(SyncMessage::make<MessageKind::EntitySync>(std::move(p)));
    }
  }
};

// The follower's way back to the leader, kept for the test to read.
class Uplink : public BridgeLink {
 public:
  bool follows_leader() const override { return true; }
  bool hosts_sync() const override { return false; }
  std::optional<std::string> member_user_id() const override { return std::nullopt; }
  std::optional<std::string> leader_device_id() const override { return kDeviceA; }
  Status queue_to_leader(const SyncMessage&) override { return ok(); }
  void post(const SyncMessage&) override {}
  void send_directed(std::string_view, const SyncMessage&) override {}
  Status send_chat_room_key(const SyncMessage&) override { return ok(); }
};

class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    a = Device::make(kDeviceA);
    b = Device::make(kDeviceB);
    ctx.own_device_id = kDeviceB;
    ctx.replica = b.replica;
    ctx.link = std::make_shared<Uplink>();
  }
  // Delivers the frames to B's bridge as a connection would, and waits until B has handled them all.
  void deliver(const std::vector<SyncMessage>& frames) {
    boost::asio::thread_pool runtime(2);
    SyncBridgeHandler handler(runtime.get_executor(), std::make_shared<const SyncBridgeContext>(ctx));
    for (const auto& f : frames) handler(f);
    runtime.join();
  }
  // A's replicated columns of each entity it sent, against B's.
  void expect_b_holds_what_a_holds(const Outbox& sent) {
    std::set<std::pair<std::string, std::string>> seen(sent.entities.begin(), sent.entities.end());
    for (const auto& [type, id] : seen) {
      SCOPED_TRACE(type + " " + id);
      const auto* entity = db::find_synced_entity_by_type(type);
      ASSERT_NE(entity, nullptr);
      auto ca = a.host->pool()->acquire();
      auto cb = b.host->pool()->acquire();
      auto ra = read_entity_row(ca->get(), type, id);
      auto rb = read_entity_row(cb->get(), type, id);
      ASSERT_TRUE(ra && *ra && rb && *rb);
      for (const auto& [column, value] : (**ra).items()) {
        const bool replicated = is_column_accepted(entity->table_name, column) && !is_sync_metadata_column(column) &&
                                !is_applied_quantity_column(entity->table_name, column);
        if (!replicated && column != "is_deleted") continue;
        ASSERT_TRUE((**rb).contains(column)) << column;
        EXPECT_TRUE(values_agree((**rb)[column], value)) << column << ": A " << value << ", B " << (**rb)[column];
      }
      // The stamps A's writes left on replicated columns are B's stamps; a column A sent without one (a movement is a fact,
      // never edited, and is logged unstamped) is stamped on B with the stamp that loses to every write.
      auto sa = read_field_timestamps(ca->get(), type, id);
      auto sb = read_field_timestamps(cb->get(), type, id);
      ASSERT_TRUE(sa && sb);
      for (const auto& [field, s] : *sa) {
        // Bookkeeping columns (a created_at some command stamped) are never taken from a peer.
        if (is_sync_metadata_column(field) || !is_column_accepted(entity->table_name, field)) continue;
        auto it = sb->find(field);
        ASSERT_NE(it, sb->end()) << field;
        EXPECT_EQ(it->second, s) << field;
      }
      for (const auto& [field, s] : *sb) {
        if (!sa->contains(field)) {
          EXPECT_EQ(s.updated_at, kDefaultStamp) << field;
        }
      }
    }
  }

  Device a, b;
  SyncBridgeContext ctx;
};

TEST_F(TwoDevices, WhatAWritesLandsOnBAndStaysThere) {
  kalvoro::testing::TestPlatform platform;
  Outbox out;

  // Patients: one registered, then edited.
  const auto patient = a.call("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}}}});
  const std::string pid = patient["id"];
  a.host->ctx->manual_clock()->advance(std::chrono::seconds(1));
  a.call("update_patient", {{"id", pid}, {"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}, {"phone", "555-0101"}}}});

  // An invoice with a payment.
  const auto invoice = a.call("create_invoice", {{"input",
                                                  {{"patient_id", pid},
                                                   {"items", {{{"description", "Consult"}, {"quantity", 1}, {"unit_price", 100}}}}}}});
  const std::string inv = invoice["id"];
  a.call("add_payment", {{"input", {{"invoice_id", inv}, {"amount", 40}, {"payment_method", "cash"}}}});

  // Stock: an item with its first stock, a use, and the use voided.
  const auto item = a.call("create_inventory_item", {{"input", {{"name", "Gauze"}, {"quantity_in_stock", 20}}}});
  const std::string iid = item["id"];
  a.call("adjust_stock", {{"input", {{"item_id", iid}, {"transaction_type", "use"}, {"quantity", 5}}}});
  const std::string use = a.one("SELECT id FROM inventory_transactions WHERE transaction_type = 'use'");
  a.host->ctx->manual_clock()->advance(std::chrono::seconds(1));
  a.call("void_inventory_movement", {{"movementId", use}});

  // A's own directory row, then its new key under an identity the platform signed for it.
  const std::string first_key = platform.device_key(), second_key = platform.device_key();
  {
    auto tx = db::WriteTransaction::begin(*a.host->ctx, a.host->pool());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->db().execute("INSERT INTO org_device_keys (id, user_id, public_key_b64) VALUES (?, 'u1', ?)", kDeviceA,
                                 first_key));
    ASSERT_TRUE(tx->created("org_device_keys", kDeviceA, json{{"user_id", "u1"}, {"public_key_b64", first_key}}));
    ASSERT_TRUE(tx->commit());
  }
  out.collect(a);
  deliver(out.frames);
  a.host->ctx->manual_clock()->advance(std::chrono::seconds(1));
  {
    auto tx = db::WriteTransaction::begin(*a.host->ctx, a.host->pool());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->update_fields("org_device_keys", kDeviceA,
                                  json{{"public_key_b64", second_key},
                                       {"identity_assertion", platform.assertion(kDeviceA, "u1", second_key)}}));
    ASSERT_TRUE(tx->commit());
  }
  out.collect(a);
  deliver(out.frames);

  expect_b_holds_what_a_holds(out);
  EXPECT_EQ(b.rows("SELECT phone FROM patients"), (Rows{{"555-0101"}}));
  EXPECT_EQ(b.rows("SELECT amount_paid, status FROM invoices"), a.rows("SELECT amount_paid, status FROM invoices"));
  EXPECT_EQ(b.one("SELECT quantity_in_stock FROM inventory_items"), "20.0") << "20 in, 5 used, the use voided";
  EXPECT_EQ(b.one("SELECT quantity_in_stock FROM inventory_items"), a.one("SELECT quantity_in_stock FROM inventory_items"));
  EXPECT_EQ(b.rows("SELECT public_key_b64, identity_verified FROM org_device_keys"), (Rows{{second_key, "0"}}));
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM sync_changelog WHERE is_synced = 0"), "0") << "nothing of it goes back out";
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM sync_field_capture"), "0");

  // The same frames again write nothing and tell nothing.
  const auto logged = b.one("SELECT COUNT(*) FROM sync_changelog");
  const auto told = b.host->ctx->recorded_events()->events().size();
  deliver(out.frames);
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM sync_changelog"), logged);
  EXPECT_EQ(b.host->ctx->recorded_events()->events().size(), told);
  expect_b_holds_what_a_holds(out);
}

TEST_F(TwoDevices, FramesApplyInTheOrderTheyArrive) {
  Outbox out;
  const auto patient = a.call("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}}}});
  const std::string pid = patient["id"];
  Rows sent_versions;
  for (int i = 0; i < 6; ++i) {
    a.host->ctx->manual_clock()->advance(std::chrono::seconds(1));
    a.call("update_patient", {{"id", pid},
                              {"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}, {"phone", "555-" + std::to_string(i)}}}});
    out.collect(a);
    sent_versions.push_back({a.one("SELECT sync_version FROM patients")});
  }
  // Each frame carries the row as it stood when it was sent.
  deliver(out.frames);
  EXPECT_EQ(b.one("SELECT phone FROM patients"), "555-5");
  Rows versions;
  for (const auto& r : b.rows("SELECT sync_version FROM sync_changelog WHERE is_synced = 1 ORDER BY rowid"))
    versions.push_back(r);
  EXPECT_EQ(versions, sent_versions)
      << "the first frame already carried the first edit (its repeat wrote nothing); each later one the next";
}

TEST_F(TwoDevices, ARefusedChangeIsOfferedAFourthTimeButNotAFifth) {
  const auto patient = a.call("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}}}});
  const std::string pid = patient["id"];
  const auto rejected = SyncMessage::make<MessageKind::ChangeRejected>(ChangeRejectedPayload{"patient", pid});
  auto offers = [&] { return a.one("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = '" + pid + "'"); };
  EXPECT_EQ(offers(), "1");
  for (const char* after : {"2", "3", "4", "4"}) {
    auto r = handle_sync_message(*a.replica, kDeviceA, rejected);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(offers(), after);
  }
  EXPECT_EQ(a.one("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = '" + pid + "' AND is_synced = 0"), "4");
}

// A bill B holds and billed further meanwhile: A's payment lands and B derives the bill's figures
// from every line and payment it holds. The stamps B keeps on those figures name what B holds, so a
// device comparing stamps and values later sees the same pair everywhere.
TEST_F(TwoDevices, ABillsFiguresDerivedOnArrivalKeepStampsOfWhatTheyHold) {
  Outbox out;
  const auto patient = a.call("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}}}});
  const auto invoice = a.call("create_invoice", {{"input",
                                                  {{"patient_id", patient["id"]},
                                                   {"items", {{{"description", "Consult"}, {"quantity", 1}, {"unit_price", 100}}}}}}});
  const std::string inv = invoice["id"];
  out.collect(a);
  deliver(out.frames);
  ASSERT_EQ(b.one("SELECT count(*) FROM invoices"), "1");
  b.host->ctx->manual_clock()->advance(std::chrono::seconds(1));
  b.call("add_invoice_item", {{"invoiceId", inv}, {"input", {{"description", "Gauze"}, {"quantity", 1}, {"unit_price", 50}}}});
  a.host->ctx->manual_clock()->advance(std::chrono::seconds(2));
  a.call("add_payment", {{"input", {{"invoice_id", inv}, {"amount", 100}, {"payment_method", "cash"}}}});
  ASSERT_EQ(a.one("SELECT status FROM invoices"), "paid");
  out.frames.clear();
  out.collect(a);
  deliver(out.frames);
  ASSERT_EQ(b.rows("SELECT status, amount_paid, total FROM invoices"), (Rows{{"partial", "100.0", "150.0"}}));
  for (const std::string field : {"status", "amount_paid", "total", "subtotal"}) {
    SCOPED_TRACE(field);
    const std::string held = b.one("SELECT json_object('v', " + field + ") FROM invoices");
    const std::string stamp = b.one("SELECT value_hash FROM field_timestamps WHERE entity_type = 'invoice' AND "
                                    "field_name = '" + field + "'");
    EXPECT_EQ(stamp, db::value_hash(json::parse(held)["v"])) << "B holds " << held;
  }
}

}  // namespace
}  // namespace kalvoro::local_sync
