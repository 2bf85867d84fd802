// Practice rows between real kalvoro-node processes on the LAN lab (tests/support/lan_lab.hpp): both
// devices signed in through the lab's stand-in cloud, the owner on a hosting, a member's device b
// admitted through an invitation a made with its own command. Patients are written through each
// node's gateway and read back from the other node's database file.
//
// Changes cross when a device is admitted (the host asks it for its changes, it asks for what it
// missed) and, while both stay connected, as soon as they are written; the admission cases re-admit
// b where a crossing is due, and every check waits for the row with a bounded poll.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "replication/lan_lab_case.hpp"
#include "replication/lan_lab_members.hpp"
#include "support/lan_lab.hpp"

namespace kalvoro::local_sync {
namespace {

using namespace std::chrono_literals;
using testing::LabNode;
using testing::LanLab;
using Json = nlohmann::json;
using namespace lab_practice;

// The patient as the practice shares it, read from the node's file by the query tool beside the
// node (its folders and keyring): the row's columns by name without `updated_at`, which each
// device sets to the time it wrote the row, and without `last_modified_device`, which a device
// taking a whole row sets to the writer of the row's first field by name, not of its last edit;
// and the field stamps the merge decides by.
struct SharedPatient {
  Json row = Json::object();
  std::map<std::string, Json> stamps;  // field: [updated_at, device_id, value_hash]
};
SharedPatient shared_patient(LabNode& node, const std::string& id) {
  SharedPatient p;
  const Json columns = query_rows(node, "SELECT name FROM pragma_table_info('patients') ORDER BY cid");
  const Json rows = query_rows(node, "SELECT * FROM patients WHERE id = ?", {id});
  if (!columns.is_array() || !rows.is_array()) {
    p.row = {{"error", {columns, rows}}};
    return p;
  }
  for (std::size_t i = 0; !rows.empty() && i < columns.size() && i < rows[0].size(); ++i) {
    const std::string name = columns[i][0];
    if (name != "updated_at" && name != "last_modified_device") p.row[name] = rows[0][i];
  }
  const Json stamps = query_rows(node,
                                 "SELECT field_name, updated_at, device_id, value_hash FROM field_timestamps "
                                 "WHERE entity_type = 'patient' AND entity_id = ?",
                                 {id});
  for (const auto& s : stamps.is_array() ? stamps : Json::array()) p.stamps[s[0]] = Json{s[1], s[2], s[3]};
  return p;
}

// Equal rows on both devices, and the fields the case wrote carrying the same stamp on both (the
// other columns' stamps are each device's own: its key, creation and write times).
void expect_same_patient(LabNode& x, LabNode& y, const std::string& id, const std::vector<std::string>& written) {
  const auto px = shared_patient(x, id);
  const auto py = shared_patient(y, id);
  EXPECT_EQ(px.row, py.row) << x.label() << " and " << y.label();
  for (const auto& field : written) {
    const auto sx = px.stamps.find(field);
    const auto sy = py.stamps.find(field);
    ASSERT_TRUE(sx != px.stamps.end() && sy != py.stamps.end()) << field << " stamped on both";
    EXPECT_EQ(sx->second, sy->second) << field;
  }
}

bool any(const Json&) { return true; }

Json create_patient(LabNode& node, const Json& input) {
  auto made = node.call("create_patient", {{"input", input}});
  EXPECT_TRUE(made) << made.error() << "\n" << node.log();
  return made ? *made : Json();
}

TEST(LanLabTest, TheOwnersInvitationAdmitsTheMembersDeviceAndItsPatientsFollow) {
  LAB_OR_SKIP(lab);
  Practice practice{lab};
  ASSERT_NO_FATAL_FAILURE(practice.join());
  LabNode& a = *practice.a;
  LabNode& b = *practice.b;
  EXPECT_EQ(b.log().find("ADMISSION_REFUSED"), std::string::npos) << b.log();
  EXPECT_EQ(query_rows(a, "SELECT used_by_device FROM sync_invitations WHERE code = ?", {practice.invite_code}),
            Json::parse(R"([["lab-b"]])"));

  // Made on a after b joined: b has it once it was next admitted.
  const Json made = create_patient(a, {{"first_name", "Ana"}, {"last_name", "Ruiz"}, {"phone", "55 1000 0001"}});
  ASSERT_TRUE(made.contains("id"));
  const std::string id = made["id"];
  const Json on_b = practice.cross(b, id, any);
  ASSERT_TRUE(on_b.is_object()) << b.log() << "\n---- a\n" << a.log();
  EXPECT_EQ(on_b["phone"], "55 1000 0001");
  expect_same_patient(a, b, id, {"first_name", "last_name", "phone"});
}

// While both stay connected, a write on either device leaves at once: no admission carries it.
TEST(LanLabTest, WhileConnectedAWriteOnEitherDeviceReachesTheOtherWithoutANewAdmission) {
  LAB_OR_SKIP(lab);
  Practice practice{lab};
  ASSERT_NO_FATAL_FAILURE(practice.join());
  LabNode& a = *practice.a;
  LabNode& b = *practice.b;
  const auto admissions = [&] {
    const std::string log = a.log();
    int n = 0;
    for (auto at = log.find("[LocalSync] Client registered: lab-b"); at != std::string::npos;
         at = log.find("[LocalSync] Client registered: lab-b", at + 1))
      ++n;
    return n;
  };
  const int admitted = admissions();

  const Json on_host = create_patient(a, {{"first_name", "Elsa"}, {"last_name", "Mar"}, {"phone", "55 2000 0001"}});
  ASSERT_TRUE(on_host.contains("id"));
  const std::string host_id = on_host["id"];
  EXPECT_TRUE(wait_for_patient(b, host_id, any, 30s).is_object()) << b.log() << "\n---- a\n" << a.log();

  const Json on_member = create_patient(b, {{"first_name", "Flor"}, {"last_name", "Rio"}, {"email", "flor@lab.test"}});
  ASSERT_TRUE(on_member.contains("id"));
  const std::string member_id = on_member["id"];
  EXPECT_TRUE(wait_for_patient(a, member_id, any, 30s).is_object()) << a.log() << "\n---- b\n" << b.log();

  // The member edits the host's patient; the host takes the edit.
  auto edited = b.call("update_patient", {{"id", host_id}, {"input", {{"phone", "55 2000 0002"}}}});
  ASSERT_TRUE(edited) << edited.error();
  const auto moved = [](const Json& p) { return p.is_object() && p.value("phone", "") == "55 2000 0002"; };
  EXPECT_TRUE(moved(wait_for_patient(a, host_id, moved, 30s))) << a.log() << "\n---- b\n" << b.log();

  expect_same_patient(a, b, host_id, {"first_name", "last_name", "phone"});
  expect_same_patient(a, b, member_id, {"first_name", "last_name", "email"});
  EXPECT_EQ(admissions(), admitted) << a.log();
}

// Made on b: a has it once b was next admitted (or at once, while both stay connected).
TEST(LanLabTest, APatientMadeOnTheMembersDeviceReachesTheHost) {
  LAB_OR_SKIP(lab);
  Practice practice{lab};
  ASSERT_NO_FATAL_FAILURE(practice.join());
  LabNode& a = *practice.a;
  LabNode& b = *practice.b;
  const Json made = create_patient(b, {{"first_name", "Berta"}, {"last_name", "Sol"}, {"email", "berta@lab.test"}});
  ASSERT_TRUE(made.contains("id"));
  const std::string id = made["id"];
  const Json on_a = practice.cross(a, id, any);
  ASSERT_TRUE(on_a.is_object()) << a.log() << "\n---- b\n" << b.log();
  EXPECT_EQ(on_a["email"], "berta@lab.test");
  expect_same_patient(a, b, id, {"first_name", "last_name", "email"});
}

// The same patient edited on both sides of a pulled cable, each in another field: a the phone, b
// the e-mail; then the cable is back. The patient's id.
void edit_both_sides_of_a_cut(LanLab& lab, Practice& practice, std::string& id) {
  LabNode& a = *practice.a;
  LabNode& b = *practice.b;
  const Json made = create_patient(a, {{"first_name", "Carla"}, {"last_name", "Vega"}, {"phone", "55 0"}});
  ASSERT_TRUE(made.contains("id"));
  id = made["id"];
  ASSERT_TRUE(practice.cross(b, id, any).is_object()) << b.log();

  ASSERT_TRUE(lab.link_down(b.place()));
  auto on_a = a.call("update_patient", {{"id", id}, {"input", {{"phone", "55 1111 2222"}}}});
  ASSERT_TRUE(on_a) << on_a.error();
  auto on_b = b.call("update_patient", {{"id", id}, {"input", {{"email", "carla@lab.test"}}}});
  ASSERT_TRUE(on_b) << on_b.error();
  ASSERT_TRUE(lab.link_up(b.place()));
}

bool both_edits(const Json& p) {
  return p.is_object() && p.value("phone", "") == "55 1111 2222" && p.value("email", "") == "carla@lab.test";
}

TEST(LanLabTest, EditsOfDifferentFieldsOnBothSidesOfACutLinkAreBothKeptOnBothDevices) {
  LAB_OR_SKIP(lab);
  Practice practice{lab};
  ASSERT_NO_FATAL_FAILURE(practice.join());
  std::string id;
  ASSERT_NO_FATAL_FAILURE(edit_both_sides_of_a_cut(lab, practice, id));
  LabNode& a = *practice.a;
  LabNode& b = *practice.b;
  const Json on_member = practice.cross(b, id, both_edits);
  EXPECT_TRUE(both_edits(on_member)) << on_member.dump() << "\n" << b.log() << "\n---- a\n" << a.log();
  // b took a's phone with a's stamp, and kept its own e-mail's.
  {
    const auto on_a = shared_patient(a, id);
    const auto on_b = shared_patient(b, id);
    ASSERT_TRUE(on_a.stamps.contains("phone") && on_b.stamps.contains("phone") && on_b.stamps.contains("email"));
    EXPECT_EQ(on_b.stamps.at("phone"), on_a.stamps.at("phone"));
    EXPECT_EQ(on_b.stamps.at("email")[1], b.fingerprint());
  }
  // And a took b's e-mail: both end equal.
  const Json on_host = practice.cross(a, id, both_edits);
  EXPECT_TRUE(both_edits(on_host)) << on_host.dump() << "\n" << a.log() << "\n---- b\n" << b.log();
  expect_same_patient(a, b, id, {"phone", "email"});
}

// b killed while a goes on writing, then started again: it catches up with what it missed.
TEST(LanLabTest, AMemberDeviceKilledAndRestartedCatchesUpWhatItMissed) {
  LAB_OR_SKIP(lab);
  Practice practice{lab};
  ASSERT_NO_FATAL_FAILURE(practice.join());
  LabNode& a = *practice.a;
  LabNode& b = *practice.b;
  b.kill9();
  const Json first = create_patient(a, {{"first_name", "Dora"}, {"last_name", "Luna"}});
  const Json second = create_patient(a, {{"first_name", "Elisa"}, {"last_name", "Mar"}});
  ASSERT_TRUE(first.contains("id") && second.contains("id"));
  auto edited = a.call("update_patient", {{"id", first["id"]}, {"input", {{"city", "Puebla"}}}});
  ASSERT_TRUE(edited) << edited.error();

  ASSERT_NO_FATAL_FAILURE(start_member(b, "lab-b", kMember));
  const auto s = poll_until<Json>([&] { return status(b); }, follows_a, 60s);
  ASSERT_TRUE(follows_a(s)) << s.dump() << "\n" << b.log();
  auto moved = [](const Json& p) { return p.is_object() && p.value("city", "") == "Puebla"; };
  const Json dora = practice.cross(b, first["id"], moved, false);
  EXPECT_TRUE(moved(dora)) << dora.dump() << "\n" << b.log() << "\n---- a\n" << a.log();
  EXPECT_TRUE(wait_for_patient(b, second["id"], any).is_object()) << b.log();
  expect_same_patient(a, b, first["id"], {"first_name", "city"});
  expect_same_patient(a, b, second["id"], {"first_name"});
  EXPECT_EQ(b.log().find("Snapshot requested"), std::string::npos) << "bootstrapped once: " << b.log();
}

}  // namespace
}  // namespace kalvoro::local_sync
