// Three signed-in kalvoro-node devices on the LAN lab (the owner's lab-a hosting, members' lab-b and
// lab-c) that must end holding the same practice where the order things reach them differs: a stamp
// from a clock far ahead, one payment recorded on both sides of a pulled cable, an old delete
// delivered again after a restore, and two withdrawals that run an item short while apart.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "replication/lan_lab_case.hpp"
#include "replication/lan_lab_practice.hpp"

namespace kalvoro::local_sync::lab {
namespace {

const Json kNone = Json::array();

Json made(LabNode& node, const std::string& cmd, const Json& args) {
  auto r = node.call(cmd, args);
  EXPECT_TRUE(r) << cmd << " on " << node.label() << ": " << (r ? std::string() : std::string(r.error())) << "\n"
                 << node.log();
  return r ? *r : Json();
}

std::string made_id(LabNode& node, const std::string& cmd, const Json& args) {
  const Json r = made(node, cmd, args);
  return r.is_object() && r.contains("id") ? r["id"].get<std::string>() : std::string();
}

// Waits until `sql` answers `want` on every node; the answers of the last look, one per node.
std::vector<Json> wait_everywhere(LabPractice& practice, const std::string& sql, const std::vector<std::string>& params,
                                  const Json& want, std::chrono::milliseconds limit = 90s) {
  std::vector<Json> out;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (auto* n : practice.nodes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    out.push_back(poll_until<Json>([&] { return query_rows(*n, sql, params); }, [&](const Json& r) { return r == want; },
                                   std::max(left, std::chrono::milliseconds(1))));
  }
  return out;
}

void expect_everywhere(LabPractice& practice, const std::string& sql, const std::vector<std::string>& params,
                       const Json& want, const std::string& what, std::chrono::milliseconds limit = 90s) {
  const auto got = wait_everywhere(practice, sql, params, want, limit);
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], want) << what << " on " << practice.nodes[i]->label() << "\n" << practice.nodes[i]->log();
}

// The replicated tables equal on every device, waited for.
void expect_equal_dumps(LabPractice& practice, std::chrono::milliseconds limit = 60s) {
  std::vector<Json> dumps(practice.nodes.size());
  const auto equal = [&] {
    for (std::size_t i = 0; i < dumps.size(); ++i) dumps[i] = canonical_dump(*practice.nodes[i]);
    for (std::size_t i = 1; i < dumps.size(); ++i)
      if (dumps[i] != dumps[0]) return false;
    return !dumps[0].contains("error");
  };
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!equal() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1s);
  ASSERT_FALSE(dumps[0].contains("error")) << dumps[0].dump();
  for (std::size_t i = 1; i < dumps.size(); ++i)
    EXPECT_TRUE(dumps[i] == dumps[0]) << practice.nodes[i]->label() << " against lab-a\n"
                                      << dump_difference(dumps[i], dumps[0]);
}

bool report_clear(const Json& r) {
  return r.is_object() && r.value("notDelivered", Json::array()).empty() && r.value("notSavedHere", Json::array()).empty();
}

Json stuck_report(LabNode& node) {
  auto got = node.call("local_sync_stuck_changes");
  return got ? *got : Json(got.error());
}

// Nothing stuck anywhere: each device's report is clear and its table of stuck changes empty.
void expect_nothing_stuck(LabPractice& practice) {
  for (auto* n : practice.nodes) {
    const Json report = poll_until<Json>([&] { return stuck_report(*n); }, report_clear, 30s);
    EXPECT_TRUE(report_clear(report)) << n->label() << ": " << report.dump();
    EXPECT_EQ(poll_until<Json>([&] { return query_rows(*n, "SELECT entity_type, entity_id FROM sync_stuck_changes"); },
                               [](const Json& r) { return r == kNone; }, 30s),
              kNone)
        << n->label();
  }
}

// A write stamp `hours` from now, as a device whose clock runs that far ahead gives it.
std::string stamp_hours_ahead(double hours) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto at = now + static_cast<std::int64_t>(hours * 3'600'000);
  return format_write_stamp(at, 17, at);
}

// Writes straight into a stopped node's file what its program would have written with its clock
// ahead: the field's value, its stamp by this device, and the change, not yet sent.
void write_ahead(LabNode& node, const std::string& patient, const std::string& field, const std::string& value,
                 const std::string& stamp) {
  const auto file = practice_file(node).string();
  const auto run = [&](const std::string& sql, const std::vector<std::string>& params) {
    std::vector<std::string> args{"--write", file, sql};
    args.insert(args.end(), params.begin(), params.end());
    const auto out = node.run_tool("kalvoro-db-query", args);
    ASSERT_EQ(out.status, 0) << sql << "\n" << out.output;
  };
  run("UPDATE patients SET \"" + field + "\" = ? WHERE id = ?", {value, patient});
  run("INSERT OR REPLACE INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash) "
      "VALUES ('patient', ?, ?, ?, ?, ?)",
      {patient, field, stamp, node.fingerprint(), sha256_hex(Json(value).dump())});
  run("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, created_at, "
      "is_synced) VALUES (?, 'patient', ?, 'update', '{}', 90, ?, ?, 0)",
      {new_uuid_v4(), patient, node.fingerprint(), stamp});
}

// The practice every case starts from: the owner's lab-a hosting, lab-b and lab-c admitted by
// invitation and following it. Without a lab network the case skips, saying why.
class LanLabAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = LanLab::create(kalvoro::testing::lab_test_label());
    if (!made) GTEST_SKIP() << "no lab network: " << made.error();
    lab_ = std::move(*made);
    practice_.emplace(LabPractice{*lab_, {}, {}});
    ASSERT_NO_FATAL_FAILURE(practice_->open({"lab-a", "lab-b", "lab-c"}));
  }
  LanLab& lab() { return *lab_; }
  LabPractice& practice() { return *practice_; }
  LabNode& a() { return *practice_->nodes[0]; }
  LabNode& b() { return *practice_->nodes[1]; }
  LabNode& c() { return *practice_->nodes[2]; }

 private:
  std::unique_ptr<LanLab> lab_;
  std::optional<LabPractice> practice_;
};

// lab-b's clock ran ahead while it wrote two patients: one years ahead, one two hours ahead. The
// stamp years ahead would outrank every later edit on every device; the host refuses it, and the
// change stays visible as stuck on both sides while everything else goes on. The one two hours
// ahead is taken, and an edit made afterwards on lab-b, whose clock is right again, still wins
// everywhere: a write is never stamped below the stamp it replaces.
TEST_F(LanLabAgreement, AStampYearsAheadIsRefusedAsStuckAndALaterEditWinsOverOneHoursAhead) {
  LabPractice& practice = this->practice();
  LabNode &a = this->a(), &b = this->b(), &c = this->c();
  const std::string far =
      made_id(a, "create_patient", {{"input", {{"first_name", "Far"}, {"last_name", "Ahead"}, {"phone", "55 1"}}}});
  const std::string near =
      made_id(a, "create_patient", {{"input", {{"first_name", "Near"}, {"last_name", "Ahead"}, {"city", "Puebla"}}}});
  ASSERT_NO_FATAL_FAILURE(expect_everywhere(practice, "SELECT COUNT(*) FROM patients WHERE id IN (?, ?)", {far, near},
                                            Json::parse("[[2]]"), "both patients"));

  ASSERT_TRUE(b.end_input(60s));
  const std::string years = stamp_hours_ahead(3 * 365 * 24.0), hours = stamp_hours_ahead(2);
  ASSERT_NO_FATAL_FAILURE(write_ahead(b, far, "phone", "55 9999", years));
  ASSERT_NO_FATAL_FAILURE(write_ahead(b, near, "city", "Tlaxcala", hours));
  ASSERT_NO_FATAL_FAILURE(practice.restart(b));
  const auto back = wait_until_following(b, "lab-a", 60s);
  ASSERT_TRUE(follows(back, "lab-a")) << back.dump() << "\n" << b.log();

  // The stamp two hours ahead is taken everywhere; the one years ahead nowhere.
  expect_everywhere(practice, "SELECT city FROM patients WHERE id = ?", {near}, Json::parse(R"([["Tlaxcala"]])"),
                    "the change two hours ahead");
  for (auto* n : {&a, &c})
    EXPECT_EQ(query_rows(*n, "SELECT phone FROM patients WHERE id = ?", {far}), Json::parse(R"([["55 1"]])")) << n->label();
  EXPECT_TRUE(a.wait_for_log("the stamp of phone is", 30s)) << a.log();
  // Offered again as the page offers its backlog, it stays refused and becomes a stuck change the
  // host names as not saved there and lab-b as not delivered.
  const auto names_patient = [](const Json& list) {
    return list.is_array() && list.dump().find("\"patient\"") != std::string::npos;
  };
  Json host_report, member_report;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    (void)flush_pending(b);
    host_report = stuck_report(a);
    member_report = stuck_report(b);
    if (names_patient(host_report.value("notSavedHere", Json())) &&
        names_patient(member_report.value("notDelivered", Json())))
      break;
    std::this_thread::sleep_for(2s);
  }
  EXPECT_TRUE(names_patient(host_report.value("notSavedHere", Json()))) << host_report.dump() << "\n" << a.log();
  EXPECT_TRUE(names_patient(member_report.value("notDelivered", Json()))) << member_report.dump();
  EXPECT_EQ(query_rows(a, "SELECT entity_type, entity_id FROM sync_stuck_changes WHERE entity_id = ?", {far}),
            Json::array({Json::array({"patient", far})}));
  for (auto* n : {&a, &c})
    EXPECT_EQ(query_rows(*n, "SELECT phone FROM patients WHERE id = ?", {far}), Json::parse(R"([["55 1"]])")) << n->label();

  // lab-b's clock is right again: its next edit of the field stamped two hours ahead still wins on
  // every device, and what it writes now carries the time of now, which the others take.
  ASSERT_TRUE(b.call("update_patient", {{"id", near}, {"input", {{"city", "Oaxaca"}}}}));
  const std::string later = made_id(b, "create_patient", {{"input", {{"first_name", "Now"}, {"last_name", "Again"}}}});
  expect_everywhere(practice, "SELECT city FROM patients WHERE id = ?", {near}, Json::parse(R"([["Oaxaca"]])"),
                    "the edit made after the stamp ahead");
  expect_everywhere(practice, "SELECT COUNT(*) FROM patients WHERE id = ?", {later}, Json::parse("[[1]]"),
                    "a patient written after the restart");
  const Json stamped = query_rows(b, "SELECT MAX(updated_at) FROM field_timestamps WHERE entity_id = ?", {later});
  ASSERT_TRUE(stamped.is_array() && !stamped.empty() && stamped[0][0].is_string()) << stamped.dump();
  EXPECT_LT(stamped[0][0].get<std::string>(), stamp_hours_ahead(24))
      << "lab-b's clock did not start from the stamp years ahead";
  const std::string city_stamp =
      "SELECT updated_at, device_id FROM field_timestamps WHERE entity_type = 'patient' AND entity_id = ? AND "
      "field_name = 'city'";
  const Json edit = query_rows(b, city_stamp, {near});
  ASSERT_TRUE(edit.is_array() && edit.size() == 1u && edit[0][0].is_string()) << edit.dump();
  EXPECT_GT(edit[0][0].get<std::string>(), hours) << "stamped after the stamp it replaced";
  EXPECT_EQ(edit[0][1], b.fingerprint());
  expect_everywhere(practice, city_stamp, {near}, edit, "the edit's stamp");
}

// The same payment (one idempotency key: the answer was lost and it was entered again) recorded on
// lab-b while its cable is out and on lab-a: once the cable is back, every device holds the same one
// payment, the one whose id sorts first, the bill counts it once, and nothing stays stuck.
TEST_F(LanLabAgreement, OnePaymentRecordedOnBothSidesOfAPulledCableIsOnePaymentEverywhere) {
  LanLab& lab = this->lab();
  LabPractice& practice = this->practice();
  LabNode &a = this->a(), &b = this->b();
  const std::string patient = made_id(a, "create_patient", {{"input", {{"first_name", "Paga"}, {"last_name", "Dos"}}}});
  const Json line{{"description", "Visit"}, {"quantity", 1}, {"unit_price", 100}};
  const std::string bill =
      made_id(a, "create_invoice", {{"input", {{"patient_id", patient}, {"items", Json::array({line})}}}});
  ASSERT_FALSE(bill.empty());
  ASSERT_NO_FATAL_FAILURE(expect_everywhere(practice, "SELECT total FROM invoices WHERE id = ?", {bill},
                                            Json::parse("[[100.0]]"), "the bill"));

  ASSERT_TRUE(lab.link_down(b.place()));
  const std::string key = "pay-" + new_uuid_v4();
  const Json input{{"invoice_id", bill}, {"amount", 100}, {"payment_method", "cash"}, {"idempotency_key", key}};
  const std::string on_b = made_id(b, "add_payment", {{"input", input}});
  const std::string on_a = made_id(a, "add_payment", {{"input", input}});
  ASSERT_FALSE(on_a.empty() || on_b.empty());
  ASSERT_NE(on_a, on_b);
  std::printf("the same key recorded as %s on lab-a and %s on lab-b\n", on_a.c_str(), on_b.c_str());
  ASSERT_TRUE(lab.link_up(b.place()));
  const auto s = wait_until_following(b, "lab-a", 60s);
  ASSERT_TRUE(follows(s, "lab-a")) << s.dump() << "\n" << b.log();

  const std::string kept = std::min(on_a, on_b);
  expect_everywhere(practice, "SELECT id, amount, is_deleted FROM payments WHERE invoice_id = ?", {bill},
                    Json::array({Json::array({kept, 100.0, 0})}), "the one payment");
  expect_everywhere(practice, "SELECT amount_paid, status FROM invoices WHERE id = ?", {bill},
                    Json::parse(R"([[100.0, "paid"]])"), "the bill's figures");
  // The pages flush their backlogs as they do once peers are back.
  for (std::size_t i = 1; i < practice.nodes.size(); ++i)
    EXPECT_EQ(poll_until<int>([&] { return flush_pending(*practice.nodes[i]); }, [](const int& n) { return n == 0; },
                              30s),
              0)
        << practice.nodes[i]->label();
  ASSERT_NO_FATAL_FAILURE(expect_nothing_stuck(practice));
  ASSERT_NO_FATAL_FAILURE(expect_equal_dumps(practice));
  expect_everywhere(practice, "SELECT id FROM payments WHERE idempotency_key = ?", {key},
                    Json::array({Json::array({kept})}), "the key once");
}

// lab-b archives a patient while its cable is out; once back, the archive reaches everyone; lab-c
// restores the patient; then lab-b's page sends the old archive again. The patient stays restored on
// every device.
TEST_F(LanLabAgreement, AnOldDeleteDeliveredAgainAfterARestoreLeavesTheRowRestoredEverywhere) {
  LanLab& lab = this->lab();
  LabPractice& practice = this->practice();
  LabNode &a = this->a(), &b = this->b(), &c = this->c();
  const std::string patient = made_id(a, "create_patient", {{"input", {{"first_name", "Vuelve"}, {"last_name", "Otra"}}}});
  const std::string marker_of = made_id(a, "create_patient", {{"input", {{"first_name", "Marca"}, {"last_name", "B"}}}});
  const std::string state = "SELECT is_deleted FROM patients WHERE id = ?";
  ASSERT_NO_FATAL_FAILURE(expect_everywhere(practice, state, {patient}, Json::parse("[[0]]"), "the patient"));

  ASSERT_TRUE(lab.link_down(b.place()));
  ASSERT_TRUE(b.call("delete_patient", {{"id", patient}}));
  ASSERT_TRUE(lab.link_up(b.place()));
  const auto s = wait_until_following(b, "lab-a", 60s);
  ASSERT_TRUE(follows(s, "lab-a")) << s.dump() << "\n" << b.log();
  ASSERT_NO_FATAL_FAILURE(expect_everywhere(practice, state, {patient}, Json::parse("[[1]]"), "the archive"));

  ASSERT_TRUE(c.call("restore_patient", {{"id", patient}}));
  ASSERT_NO_FATAL_FAILURE(expect_everywhere(practice, state, {patient}, Json::parse("[[0]]"), "the restore"));

  // lab-b's page sends its archive again, as it sends a change whose answer it never saw. A marker
  // written on lab-b afterwards travels behind it, so once the marker is everywhere the archive was
  // seen.
  const Json archive = query_rows(b,
                                  "SELECT entity_type, entity_id, operation, data, sync_version FROM sync_changelog WHERE "
                                  "entity_id = ? AND operation = 'delete' AND device_id = ? ORDER BY rowid LIMIT 1",
                                  {patient, b.fingerprint()});
  ASSERT_TRUE(archive.is_array() && archive.size() == 1u) << archive.dump();
  const Json again{{"entity_type", archive[0][0]}, {"entity_id", archive[0][1]}, {"operation", archive[0][2]},
                   {"data", archive[0][3]}, {"sync_version", archive[0][4]}};
  ASSERT_TRUE(b.call("local_sync_send_change", {{"input", again}, {"deviceId", b.label()}})) << b.log();
  ASSERT_TRUE(b.call("update_patient", {{"id", marker_of}, {"input", {{"city", "after the archive"}}}}));
  ASSERT_NO_FATAL_FAILURE(expect_everywhere(practice, "SELECT city FROM patients WHERE id = ?", {marker_of},
                                            Json::parse(R"([["after the archive"]])"), "the marker"));
  expect_everywhere(practice, state, {patient}, Json::parse("[[0]]"), "the restore after the old archive came again");
  std::this_thread::sleep_for(3s);
  for (auto* n : practice.nodes)
    EXPECT_EQ(query_rows(*n, state, {patient}), Json::parse("[[0]]")) << n->label() << " still\n" << n->log();
  ASSERT_NO_FATAL_FAILURE(expect_equal_dumps(practice));
}

// Three vials on the shelf. With lab-b's cable out, lab-b uses two, then lab-a uses two (the shelf
// runs short), then lab-c adds two. Each device meets these in another order; every device ends with
// the stock the shared order gives, 3 - 2 - (the 1 left) + 2 = 2, and the same record of what each
// use took.
TEST_F(LanLabAgreement, TwoWithdrawalsThatRunAnItemShortWhileApartEndEqualEverywhere) {
  LanLab& lab = this->lab();
  LabPractice& practice = this->practice();
  LabNode &a = this->a(), &b = this->b(), &c = this->c();
  const std::string item = made_id(
      a, "create_inventory_item",
      {{"input", {{"name", "Last vials"}, {"unit", "vial"}, {"quantity_in_stock", 3}, {"cost_per_unit", 9}}}});
  const std::string stock = "SELECT quantity_in_stock FROM inventory_items WHERE id = ?";
  ASSERT_NO_FATAL_FAILURE(expect_everywhere(practice, stock, {item}, Json::parse("[[3.0]]"), "the vials"));

  ASSERT_TRUE(lab.link_down(b.place()));
  const auto move = [&](LabNode& n, const std::string& type, int quantity) {
    const Json input{
        {"item_id", item}, {"quantity", quantity}, {"transaction_type", type}, {"notes", type + " on " + n.label()}};
    ASSERT_TRUE(n.call("adjust_stock", {{"input", input}}));
    std::this_thread::sleep_for(50ms);  // stamps of different devices in this order
  };
  ASSERT_NO_FATAL_FAILURE(move(b, "use", 2));
  ASSERT_NO_FATAL_FAILURE(move(a, "use", 2));
  ASSERT_NO_FATAL_FAILURE(expect_everywhere(practice, "SELECT COUNT(*) FROM inventory_transactions WHERE item_id = ?",
                                            {item}, Json::parse("[[2]]"), "lab-a's use on lab-c", 30s));
  ASSERT_NO_FATAL_FAILURE(move(c, "add", 2));
  ASSERT_TRUE(lab.link_up(b.place()));
  const auto s = wait_until_following(b, "lab-a", 60s);
  ASSERT_TRUE(follows(s, "lab-a")) << s.dump() << "\n" << b.log();

  expect_everywhere(practice, "SELECT COUNT(*) FROM inventory_transactions WHERE item_id = ?", {item},
                    Json::parse("[[4]]"), "every movement");
  expect_everywhere(practice, stock, {item}, Json::parse("[[2.0]]"), "the stock the shared order gives");
  const std::string took =
      "SELECT transaction_type, quantity, applied_quantity FROM inventory_transactions WHERE item_id = ? ORDER BY "
      "created_at, id";
  const auto records = wait_everywhere(practice, took, {item}, query_rows(a, took, {item}));
  for (std::size_t i = 0; i < records.size(); ++i)
    EXPECT_EQ(records[i], records[0]) << practice.nodes[i]->label();
  EXPECT_EQ(records[0],
            Json::parse(R"([["initial", 3.0, null], ["use", 2.0, null], ["use", 2.0, 1.0], ["add", 2.0, null]])"));
  ASSERT_NO_FATAL_FAILURE(expect_equal_dumps(practice));
}

}  // namespace
}  // namespace kalvoro::local_sync::lab
