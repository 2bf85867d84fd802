// Three signed-in kalvoro-node processes on the LAN lab (the owner's lab-a hosting, members' lab-b
// and lab-c) take a seeded random run of real commands through their gateways while cables are
// pulled and put back and a member is killed and started again; once everything is healed every
// device holds the same practice: the canonical dumps of the replicated tables are equal.
//
// The seed is printed; KALVORO_LAB_SEED=<n> replays the same commands and fault schedule (the
// timing of what crosses when is the machine's own).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <tuple>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "replication/lan_lab_case.hpp"
#include "replication/lan_lab_chat.hpp"
#include "replication/lan_lab_members.hpp"
#include "replication/lan_lab_practice.hpp"
#include "sync/column_rules.hpp"

namespace kalvoro::local_sync::lab {
namespace {

std::uint32_t run_seed() {
  if (const char* given = std::getenv("KALVORO_LAB_SEED"); given && *given)
    return static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
  return std::random_device{}();
}

// An acknowledged edit of one field and the stamp its device gave it.
struct Edit {
  std::string entity_type, id, field;
  Json stamp;  // [updated_at, device_id, value_hash] as the writing device held it right after the write
  std::string where;  // the trail's line, for a failure's message
};

// What the run wrote and where, for the checks at the end and for a failure's message.
struct Workload {
  std::vector<std::string> patients, appointments, categories;  // the targets, deleted ones included
  std::vector<std::string> items, invoices, orders;  // stock items the random uses take from; bills; orders
  std::vector<std::pair<std::string, std::string>> created;  // table and id of each acknowledged create
  std::vector<Edit> edits;
  std::vector<std::string> trail;  // "step node command target: outcome"
  int refused = 0;
  // Each acknowledged payment's input (with its idempotency key) and the device that took it, for
  // the same payment entered again on another device.
  struct Payment {
    Json input;
    std::string on;
  };
  std::vector<Payment> payments;
  int payments_retried = 0, restores = 0;
};

// The stamp `node` holds for one field, as [updated_at, device_id, value_hash], or null.
Json field_stamp(LabNode& node, const std::string& entity_type, const std::string& id, const std::string& field) {
  const Json rows = query_rows(node,
                               "SELECT updated_at, device_id, value_hash FROM field_timestamps WHERE entity_type = ? "
                               "AND entity_id = ? AND field_name = ?",
                               {entity_type, id, field});
  return rows.is_array() && rows.size() == 1u ? rows[0] : Json();
}

// An acknowledged edit is noted with the stamp its device gave it. A peer's later stamp may already
// have replaced it there; the check at the end then holds the edit to that later stamp.
void note_edit(LabNode& node, Workload& w, const std::string& cmd, const Json& args, const std::string& where) {
  static const std::map<std::string, std::string> entity_of{
      {"update_patient", "patient"}, {"update_appointment", "appointment"}, {"update_service_category", "service_category"}};
  const auto entity = entity_of.find(cmd);
  if (entity == entity_of.end()) return;
  for (const auto& [field, value] : args["input"].items()) {
    Edit e{entity->second, args["id"], field, field_stamp(node, entity->second, args["id"], field), where};
    EXPECT_TRUE(e.stamp.is_array()) << "no stamp for " << where;
    w.edits.push_back(std::move(e));
  }
}

// Every acknowledged create is on `host` (a delete archives, it keeps the row), and every
// acknowledged edit is there with its stamp and value, or overtaken by a later stamp or a delete.
// Each table's ids, the stamps and the removed rows are read once.
void check_acknowledged_writes(LabNode& host, const Workload& w, std::uint32_t seed) {
  std::map<std::string, std::set<std::string>> ids_in;
  for (const auto& [table, id] : w.created) ids_in.try_emplace(table);
  for (auto& [table, ids] : ids_in) {
    const Json rows = query_rows(host, "SELECT id FROM \"" + table + "\"");
    for (const auto& r : rows.is_array() ? rows : Json::array()) ids.insert(r[0].get<std::string>());
  }
  for (const auto& [table, id] : w.created)
    EXPECT_TRUE(ids_in[table].contains(id)) << "seed " << seed << ": " << table << " " << id << " is not on the host";

  std::map<std::string, Json> stamps;  // "entity\nid\nfield"
  const Json held = query_rows(host,
                               "SELECT entity_type, entity_id, field_name, updated_at, device_id, value_hash FROM "
                               "field_timestamps WHERE entity_type IN ('patient', 'appointment', 'service_category')");
  for (const auto& r : held.is_array() ? held : Json::array())
    stamps[r[0].get<std::string>() + "\n" + r[1].get<std::string>() + "\n" + r[2].get<std::string>()] =
        Json::array({r[3], r[4], r[5]});
  std::set<std::string> removed;  // "entity\nid"
  const Json gone = query_rows(host,
                               "SELECT 'patient', id FROM patients WHERE is_deleted = 1 UNION ALL SELECT 'appointment', id "
                               "FROM appointments WHERE is_deleted = 1 UNION ALL SELECT 'service_category', id FROM "
                               "service_categories WHERE is_deleted = 1");
  for (const auto& r : gone.is_array() ? gone : Json::array())
    removed.insert(r[0].get<std::string>() + "\n" + r[1].get<std::string>());
  for (const auto& e : w.edits) {
    if (!e.stamp.is_array() || removed.contains(e.entity_type + "\n" + e.id)) continue;
    const auto found = stamps.find(e.entity_type + "\n" + e.id + "\n" + e.field);
    const Json now = found == stamps.end() ? Json() : found->second;
    const bool same = now == e.stamp;
    const bool later = now.is_array() && local_sync::incoming_wins(now[0].get<std::string>(), now[1].get<std::string>(),
                                                                   e.stamp[0].get<std::string>(), e.stamp[1].get<std::string>());
    EXPECT_TRUE(same || later) << "seed " << seed << ": " << e.where << "\nwritten " << e.stamp.dump() << ", held "
                               << now.dump();
  }
  std::printf("the host holds %zu acknowledged creates and %zu acknowledged edits or what overtook them\n",
              w.created.size(), w.edits.size());
}

bool is_missing_target(const std::string& error) {
  std::string lower;
  for (char c : error) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("not found") != std::string::npos || lower.find("was removed") != std::string::npos;
}

template <class T>
const T& pick(std::mt19937& rng, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

// One command of the random run on `node`, written on the trail; a refusal is counted and must be
// one that `expected` knows.
Result<Json> call_noted(LabNode& node, Workload& w, const std::string& tag, const std::string& cmd, const Json& args,
                        bool (*expected)(const std::string&)) {
  auto answer = node.call(cmd, args);
  w.trail.push_back(tag + " " + node.label() + " " + cmd + " " + args.dump() + ": " +
                    (answer ? std::string("ok") : std::string(answer.error())));
  if (!answer) {
    ++w.refused;
    EXPECT_TRUE(expected(answer.error())) << cmd << " " << args.dump() << " on " << node.label() << ": "
                                          << answer.error();
  }
  return answer;
}

// One random command on `node`. A target another device made may not have reached this one yet:
// such a refusal ("not found", or removed meanwhile) is part of the run; any other error fails the case.
void random_command(std::mt19937& rng, int step, LabNode& node, Workload& w) {
  const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
  const std::string tag = std::to_string(step);
  std::string cmd;
  Json args;
  std::vector<std::string>* made_into = nullptr;
  if (roll < 30 || w.patients.empty()) {
    cmd = "create_patient";
    args = {{"input", {{"first_name", "P" + tag}, {"last_name", node.label()}, {"phone", "55 " + tag}}}};
    made_into = &w.patients;
  } else if (roll < 52) {
    static const std::vector<std::string> fields{"phone", "email", "city", "notes"};
    const std::string field = pick(rng, fields);
    args = {{"id", pick(rng, w.patients)},
            {"input", {{field, field == "email" ? "p" + tag + "@lab.test" : field + " " + tag}}}};
    cmd = "update_patient";
  } else if (roll < 58) {
    cmd = "delete_patient";
    args = {{"id", pick(rng, w.patients)}};
  } else if (roll < 73) {
    cmd = "create_appointment";
    const int day = 1 + step % 28;
    args = {{"input",
             {{"patient_id", pick(rng, w.patients)},
              {"date", std::string("2027-02-") + (day < 10 ? "0" : "") + std::to_string(day)},
              {"start_time", "09:00"},
              {"end_time", "09:30"},
              {"notes", "made on " + node.label()}}}};
    made_into = &w.appointments;
  } else if (roll < 83 && !w.appointments.empty()) {
    cmd = "update_appointment";
    args = {{"id", pick(rng, w.appointments)}, {"input", {{"notes", "edited " + tag + " on " + node.label()}}}};
  } else if (roll < 88 && !w.appointments.empty()) {
    cmd = "delete_appointment";
    args = {{"id", pick(rng, w.appointments)}};
  } else if (roll < 94 || w.categories.empty()) {
    cmd = "create_service_category";
    args = {{"input", {{"name", "Category " + tag}, {"color", "#10" + tag.substr(0, 1) + "0a0"}}}};
    made_into = &w.categories;
  } else {
    cmd = "update_service_category";
    args = {{"id", pick(rng, w.categories)}, {"input", {{"description", "edited " + tag}}}};
  }
  auto answer = call_noted(node, w, tag, cmd, args, is_missing_target);
  if (answer && made_into && answer->is_object() && answer->contains("id")) {
    const std::string id = (*answer)["id"];
    made_into->push_back(id);
    w.created.emplace_back(cmd == "create_patient"       ? "patients"
                           : cmd == "create_appointment" ? "appointments"
                                                         : "service_categories",
                           id);
  }
  if (answer) note_edit(node, w, cmd, args, w.trail.back());
}

// Refusals of the billing, stock and purchasing pages that a random target may meet: the visit was
// completed or moved on elsewhere, the order was received or is no longer open, the bill is paid
// up or holds payments that keep its lines as they are, the shelf holds less than a use asks (a
// stock use says "Cannot remove", a visit's materials "Insufficient stock for").
bool is_expected_refusal(const std::string& error) {
  if (is_missing_target(error)) return true;
  static const std::vector<std::string> known{
      "already completed", "Cannot complete appointment with status", "no longer", "already been received",
      "cannot be received", "already recorded", "already has a delivery", "exceeds balance due",
      "This invoice has recorded payments", "Cannot remove", "Insufficient stock for"};
  for (const auto& k : known)
    if (error.find(k) != std::string::npos) return true;
  return false;
}

std::string whole(int n) { return std::to_string(n); }

long long seconds_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - from).count();
}

// The full mix: the commands above, and what the billing, inventory, visit and purchasing pages
// call: bills with lines and payments, stock used and added, visits completed with the material
// they used, orders made and received.
void random_full_command(std::mt19937& rng, int step, LabNode& node, Workload& w) {
  const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
  if (roll < 45 || w.patients.empty() || w.items.empty()) return random_command(rng, step, node, w);
  const std::string tag = std::to_string(step);
  const auto small = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::string cmd;
  Json args;
  std::vector<std::string>* made_into = nullptr;
  if (roll < 55 || w.invoices.empty()) {
    cmd = "create_invoice";
    Json lines = Json::array();
    for (int i = 0, n = small(1, 3); i < n; ++i)
      lines.push_back({{"description", "Line " + tag + "." + whole(i)}, {"quantity", small(1, 3)}, {"unit_price", small(5, 40)}});
    args = {{"input", {{"patient_id", pick(rng, w.patients)}, {"notes", "bill " + tag + " on " + node.label()}, {"items", lines}}}};
    made_into = &w.invoices;
  } else if (roll < 61) {
    cmd = "add_invoice_item";
    args = {{"invoiceId", pick(rng, w.invoices)},
            {"input", {{"description", "Extra " + tag}, {"quantity", small(1, 2)}, {"unit_price", small(3, 25)}}}};
  } else if (roll < 69) {
    cmd = "add_payment";
    args = {{"input", {{"invoice_id", pick(rng, w.invoices)}, {"amount", small(1, 20)}, {"payment_method", "cash"},
                       {"reference_number", "R" + tag}, {"idempotency_key", "pay-" + tag + "-" + node.label()}}}};
  } else if (roll < 77) {
    cmd = "adjust_stock";
    args = {{"input", {{"item_id", pick(rng, w.items)}, {"quantity", small(1, 4)}, {"transaction_type", "use"},
                       {"notes", "used " + tag}}}};
  } else if (roll < 81) {
    cmd = "adjust_stock";
    args = {{"input", {{"item_id", pick(rng, w.items)}, {"quantity", small(1, 5)}, {"transaction_type", "add"},
                       {"notes", "added " + tag}}}};
  } else if (roll < 89 && !w.appointments.empty()) {
    cmd = "complete_visit";
    args = {{"input", {{"appointment_id", pick(rng, w.appointments)},
                       {"materials", Json::array({{{"item_id", pick(rng, w.items)}, {"quantity_used", small(1, 3)}}})}}}};
  } else if (roll < 95 || w.orders.empty()) {
    cmd = "create_purchase_order";
    args = {{"input", {{"vendor", "Vendor " + tag}, {"notes", "ordered on " + node.label()},
                       {"lines", Json::array({{{"item_id", pick(rng, w.items)}, {"quantity", small(2, 6)}, {"unit_cost", small(1, 9)}}})}}}};
    made_into = &w.orders;
  } else {
    cmd = "receive_purchase_order";
    args = {{"id", pick(rng, w.orders)}};
  }
  auto answer = call_noted(node, w, tag, cmd, args, is_expected_refusal);
  if (answer && made_into && answer->is_object() && answer->contains("id")) {
    made_into->push_back((*answer)["id"]);
    w.created.emplace_back(cmd == "create_invoice" ? "invoices" : "purchase_orders", (*answer)["id"]);
  }
  if (answer && cmd == "add_payment") w.payments.push_back({args["input"], node.label()});
}

// What the run adds from a stream of its own (so that kept seeds replay their commands as before):
// a payment entered again on another device with the same idempotency key, as after an answer that
// never came, and an archived patient restored.
void random_extra_command(std::mt19937& rng, int step, const std::vector<LabNode*>& running, Workload& w) {
  const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
  const std::string tag = std::to_string(step);
  if (roll < 14 && !w.payments.empty()) {
    const auto& paid = pick(rng, w.payments);
    std::vector<LabNode*> others;
    for (auto* n : running)
      if (n->label() != paid.on) others.push_back(n);
    if (others.empty()) return;
    LabNode& node = *pick(rng, others);
    ++w.payments_retried;
    (void)call_noted(node, w, tag, "add_payment", {{"input", paid.input}}, is_expected_refusal);
  } else if (roll < 24 && !w.patients.empty()) {
    LabNode& node = *pick(rng, running);
    ++w.restores;
    (void)call_noted(node, w, tag, "restore_patient", {{"id", pick(rng, w.patients)}}, is_missing_target);
  } else if (roll < 44 && running.size() > 3) {
    random_command(rng, step, *running.back(), w);  // the device that joined later
  }
}

// The chat of the full run: the team room, and two groups made before anything fails, one of the
// host's and lab-b's members and one of lab-b's and lab-c's members (the host relays it and must
// never hold it). Each device stands for its own member.
struct ChatWork {
  struct Room {
    std::string id;
    std::set<std::string> members;  // labels
  };
  struct Message {
    std::string room, id, from, text;
    bool deleted = false;
  };
  std::vector<Room> rooms;  // the team room first
  std::vector<Message> messages;  // acknowledged sends, with their last acknowledged text
  std::map<std::string, std::string> users;  // member by label
  // Devices that joined after the rooms were made: they are in the team room (its rows replicate
  // as any other), and left out of the groups' checks, and what is queued for them out of the
  // queues' checks: the envelopes queued for such a device stay in the senders' outboxes, and the
  // reactions made before it joined do not reach it.
  std::set<std::string> joined_later;
};

std::vector<const ChatWork::Room*> rooms_of(const ChatWork& c, const std::string& label) {
  std::vector<const ChatWork::Room*> out;
  for (const auto& r : c.rooms)
    if (r.members.contains(label)) out.push_back(&r);
  return out;
}

// Messages of `label`'s rooms, of its own when `own`, not deleted as far as the run knows.
std::vector<ChatWork::Message*> messages_for(ChatWork& c, const std::string& label, bool own) {
  std::set<std::string> rooms;
  for (const auto* r : rooms_of(c, label)) rooms.insert(r->id);
  std::vector<ChatWork::Message*> out;
  for (auto& m : c.messages)
    if (!m.deleted && rooms.contains(m.room) && (!own || m.from == label)) out.push_back(&m);
  return out;
}

// A chat command's refusal a random target may meet: the message is not here yet, or was removed.
bool is_chat_refusal(const std::string& error) {
  return error.find("Message not found.") != std::string::npos ||
         error.find("You cannot react to that message.") != std::string::npos;
}

// One chat command of the node's member: a message to one of its rooms (the team room half the
// time), an edit or a removal of one of its own, a reaction toggled on any message of its rooms, or
// its read mark moved. A message another device sent may not be here yet ("Message not found.") or
// removed here meanwhile; those refusals are part of the run.
void random_chat_command(std::mt19937& rng, int step, LabNode& node, Workload& w, ChatWork& c) {
  const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
  const std::string tag = std::to_string(step), label = node.label();
  const auto rooms = rooms_of(c, label);
  auto own = messages_for(c, label, true);
  auto any = messages_for(c, label, false);
  std::string cmd;
  Json args;
  ChatWork::Message* target = nullptr;
  if (roll < 50 || any.empty()) {
    const auto* room = roll % 2 == 0 || rooms.size() == 1 ? rooms[0] : pick(rng, rooms);
    cmd = "chat_send_message";
    args = {{"roomId", room->id}, {"kind", "text"}, {"body", "step " + tag + " from " + label}};
  } else if (roll < 65 && !own.empty()) {
    target = pick(rng, own);
    cmd = "chat_edit_message";
    args = {{"roomId", target->room}, {"messageId", target->id}, {"body", target->text + ", edited at " + tag}};
  } else if (roll < 72 && !own.empty()) {
    target = pick(rng, own);
    cmd = "chat_delete_message";
    args = {{"roomId", target->room}, {"messageId", target->id}};
  } else if (roll < 90) {
    target = pick(rng, any);
    static const std::vector<std::string> emoji{"ok", "thanks", "seen"};
    cmd = "chat_toggle_reaction";
    args = {{"roomId", target->room}, {"messageId", target->id}, {"emoji", pick(rng, emoji)}};
  } else {
    const auto* room = pick(rng, rooms);
    const Json last = query_rows(node, "SELECT MAX(sent_at) FROM chat_messages WHERE room_id = ?", {room->id});
    cmd = "chat_mark_read";
    const bool held = last.is_array() && !last.empty() && last[0][0].is_string();
    args = {{"roomId", room->id}, {"upToSentAt", held ? last[0][0] : Json("")}};
  }
  auto answer = call_noted(node, w, tag, cmd, args, is_chat_refusal);
  if (!answer) return;
  if (cmd == "chat_send_message" && answer->is_object() && answer->contains("id")) {
    c.messages.push_back({args["roomId"], (*answer)["id"], label, args["body"]});
    if (args["roomId"] == c.rooms[0].id) w.created.emplace_back("chat_messages", (*answer)["id"]);
  }
  if (cmd == "chat_edit_message") target->text = args["body"];
  if (cmd == "chat_delete_message") target->deleted = true;
}

// The fault schedule, drawn from the seed: one member's cable pulled and put back, one member (the
// same or the other) killed with -9 and started again, all within the run's steps.
struct Faults {
  int steps = 36;
  std::size_t cut = 1, killed = 2;  // node indices (members only)
  int cut_at = 0, heal_at = 0, kill_at = 0, restart_at = 0;
};
Faults draw_faults(std::mt19937& rng) {
  Faults f;
  f.cut = 1 + rng() % 2;
  f.killed = 1 + rng() % 2;
  f.cut_at = 4 + static_cast<int>(rng() % 8);
  f.heal_at = f.cut_at + 6 + static_cast<int>(rng() % 10);
  f.kill_at = 3 + static_cast<int>(rng() % 20);
  f.restart_at = f.kill_at + 3 + static_cast<int>(rng() % 8);
  // Starting again means signing in at the cloud, which a cut cable does not reach: a member
  // killed behind its cut cable comes back once the cable is.
  if (f.killed == f.cut && f.restart_at >= f.cut_at && f.restart_at < f.heal_at) f.restart_at = f.heal_at;
  return f;
}

std::string trail_text(const Workload& w) {
  std::string out;
  for (const auto& line : w.trail) out += line + "\n";
  return out;
}

// What the full run adds to the schedule: the host killed with -9 and started again after the cut
// is healed, and loss on one member's cable where the kernel has netem.
struct HostFaults {
  int kill_at = -1, restart_at = -1;
  std::size_t lossy = 1;
};
HostFaults draw_host_faults(std::mt19937& rng, const Faults& f) {
  HostFaults h;
  h.lossy = 1 + rng() % 2;
  h.kill_at = f.heal_at + 2 + static_cast<int>(rng() % 6);
  h.restart_at = h.kill_at + 2 + static_cast<int>(rng() % 4);
  return h;
}

// Rows made on the host before the run, known everywhere before the cut: stock items, and the
// visit and the order that the cut member and the host each settle while they cannot see each other.
struct Twice {
  std::string item, appointment, order;
  int stock = 10, used_cut = 2, used_host = 3, ordered = 5;
  std::string short_item;  // 3 on the shelf; each side takes 2 of it while apart, then the host adds 2
  static constexpr double short_after = 2;  // 3 - 2 - (the 1 left) + 2, in the order every device shares
  // A bill of 100 paid in full while apart on both sides with one idempotency key: the answer on the
  // cut member never came, and the payment was entered again on the host.
  std::string bill, bill_key;
};

std::string made_id(LabNode& node, const std::string& cmd, const Json& args) {
  auto made = node.call(cmd, args);
  EXPECT_TRUE(made && made->is_object() && made->contains("id"))
      << cmd << " " << args.dump() << ": " << (made ? made->dump() : std::string(made.error()));
  return made && made->is_object() && made->contains("id") ? (*made)["id"].get<std::string>() : std::string();
}

void stock_the_practice(LabPractice& practice, Workload& w, Twice& t) {
  LabNode& host = *practice.nodes[0];
  for (const auto& [name, stock] : std::vector<std::pair<std::string, int>>{{"Gauze", 30}, {"Gloves", 12}, {"Sutures", 3}}) {
    w.items.push_back(made_id(host, "create_inventory_item",
                              {{"input", {{"name", name}, {"unit", "unit"}, {"quantity_in_stock", stock}, {"cost_per_unit", 2}}}}));
  }
  t.item = made_id(host, "create_inventory_item",
                   {{"input", {{"name", "Anaesthetic"}, {"unit", "vial"}, {"quantity_in_stock", t.stock}, {"cost_per_unit", 7}}}});
  t.short_item = made_id(host, "create_inventory_item",
                         {{"input", {{"name", "Last vials"}, {"unit", "vial"}, {"quantity_in_stock", 3}, {"cost_per_unit", 9}}}});
  const std::string patient =
      made_id(host, "create_patient", {{"input", {{"first_name", "Twice"}, {"last_name", "Seen"}, {"phone", "55 0000"}}}});
  // Kept out of the random targets: a random removal of this patient would take its visit along.
  t.appointment = made_id(host, "create_appointment",
                          {{"input", {{"patient_id", patient}, {"date", "2027-03-01"}, {"start_time", "10:00"},
                                      {"end_time", "10:30"}, {"notes", "seen on two devices"}}}});
  t.order = made_id(host, "create_purchase_order",
                    {{"input", {{"vendor", "Twice Supplies"},
                                {"lines", Json::array({{{"item_id", t.item}, {"quantity", t.ordered}, {"unit_cost", 6}}})}}}});
  w.created.emplace_back("patients", patient);
  t.bill = made_id(host, "create_invoice",
                   {{"input", {{"patient_id", patient}, {"notes", "paid on both sides"},
                               {"items", Json::array({{{"description", "Visit"}, {"quantity", 1}, {"unit_price", 100}}})}}}});
  t.bill_key = "pay-twice-" + t.bill;
  w.created.emplace_back("invoices", t.bill);
  // Everything above on every device before anything fails.
  for (auto* node : practice.nodes) {
    const Json held = poll_until<Json>(
        [&] {
          return query_rows(*node,
                            "SELECT (SELECT count(*) FROM inventory_items WHERE name IN ('Gauze', 'Gloves', 'Sutures', "
                            "'Anaesthetic', 'Last vials')) + (SELECT count(*) FROM appointments WHERE id = ?) + (SELECT "
                            "count(*) FROM purchase_orders WHERE id = ?) + (SELECT count(*) FROM inventory_transactions "
                            "WHERE item_id IN (?, ?)) + (SELECT count(*) FROM invoices WHERE id = ?)",
                            {t.appointment, t.order, t.item, t.short_item, t.bill});
        },
        [](const Json& r) { return r == Json::parse("[[10]]"); }, 60s);
    ASSERT_EQ(held, Json::parse("[[10]]")) << node->label() << " lacks the stocked rows\n" << node->log();
  }
}

// The cut member and the host complete the same visit with different uses of the same item, and
// receive the same order, before either hears of the other.
void settle_twice_apart(LabNode& cut, LabNode& host, const Twice& t, Workload& w) {
  const auto complete = [&](LabNode& node, int used) {
    auto done = node.call("complete_visit", {{"input", {{"appointment_id", t.appointment},
                                                         {"materials", Json::array({{{"item_id", t.item}, {"quantity_used", used}}})}}}});
    EXPECT_TRUE(done) << "complete_visit on " << node.label() << ": " << done.error();
    w.trail.push_back("cut " + node.label() + " complete_visit " + t.appointment + " using " + whole(used) + ": " +
                      (done ? std::string("ok") : std::string(done.error())));
  };
  const auto receive = [&](LabNode& node) {
    auto got = node.call("receive_purchase_order", {{"id", t.order}});
    EXPECT_TRUE(got) << "receive_purchase_order on " << node.label() << ": " << got.error();
    w.trail.push_back("cut " + node.label() + " receive_purchase_order " + t.order + ": " + (got ? std::string("ok") : std::string(got.error())));
  };
  const auto take_two = [&](LabNode& node) {
    auto used = node.call("adjust_stock", {{"input", {{"item_id", t.short_item}, {"quantity", 2}, {"transaction_type", "use"},
                                                      {"notes", "the last vials on " + node.label()}}}});
    EXPECT_TRUE(used) << "adjust_stock on " << node.label() << ": " << used.error();
    w.trail.push_back("cut " + node.label() + " adjust_stock use 2 of " + t.short_item + ": " +
                      (used ? std::string("ok") : std::string(used.error())));
  };
  const auto pay = [&](LabNode& node) {
    auto paid = node.call("add_payment", {{"input", {{"invoice_id", t.bill}, {"amount", 100}, {"payment_method", "cash"},
                                                     {"idempotency_key", t.bill_key}}}});
    EXPECT_TRUE(paid) << "add_payment on " << node.label() << ": " << paid.error();
    w.trail.push_back("cut " + node.label() + " add_payment 100 on " + t.bill + " keyed " + t.bill_key + ": " +
                      (paid ? std::string("ok") : std::string(paid.error())));
  };
  pay(cut);
  pay(host);
  complete(cut, t.used_cut);
  complete(host, t.used_host);
  receive(cut);
  receive(host);
  take_two(cut);
  take_two(host);
  auto added = host.call("adjust_stock", {{"input", {{"item_id", t.short_item}, {"quantity", 2}, {"transaction_type", "add"},
                                                     {"notes", "two more vials on " + host.label()}}}});
  EXPECT_TRUE(added) << "adjust_stock add on " << host.label() << ": " << added.error();
  w.trail.push_back("cut " + host.label() + " adjust_stock add 2 of " + t.short_item + ": " +
                    (added ? std::string("ok") : std::string(added.error())));
}

// The level a stock ledger stands at, replayed in the order every device shares (creation stamp,
// then id): a count sets it, additions add, withdrawals take what is there.
struct Movement {
  std::string created_at, id, type;
  double quantity = 0;
};
double replay_ledger(std::vector<Movement> moves) {
  std::sort(moves.begin(), moves.end(),
            [](const Movement& a, const Movement& b) { return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id); });
  static const std::set<std::string> adds{"initial", "add", "restock", "return"}, takes{"use", "remove", "waste", "expired"};
  double level = 0;
  for (const auto& m : moves) {
    if (m.type == "adjustment") level = m.quantity;
    else if (adds.contains(m.type)) level += m.quantity;
    else if (takes.contains(m.type)) level = std::max(0.0, level - m.quantity);
  }
  return level;
}

// The checks after the dumps agree: stock, bills, nothing left stuck or unsent, and quiet.
void check_settled(LabPractice& practice, std::uint32_t seed, const Twice& t, const Workload& w) {
  auto& nodes = practice.nodes;
  const Json none = Json::array();
  const auto rows = [](LabNode& n, const std::string& sql, const std::vector<std::string>& p = {}) {
    const Json r = query_rows(n, sql, p);
    EXPECT_TRUE(r.is_array()) << n.label() << ": " << r.dump();
    return r.is_array() ? r : Json::array();
  };
  // Stock never below nothing, on the items, their lots and their places.
  for (auto* n : nodes) {
    EXPECT_EQ(rows(*n, "SELECT id, name, quantity_in_stock FROM inventory_items WHERE quantity_in_stock < 0 "
                       "UNION ALL SELECT id, lot_number, quantity FROM inventory_lots WHERE quantity < 0 "
                       "UNION ALL SELECT id, item_id, quantity FROM inventory_stock WHERE quantity < 0"),
              none)
        << "seed " << seed << ": negative stock on " << n->label();
  }
  // Items where some device's withdrawal ran short and took less than asked: those ran short in the
  // shared order too, and every device holds what that order gives.
  std::set<std::string> clamped;
  for (auto* n : nodes)
    for (const auto& r : rows(*n, "SELECT DISTINCT item_id FROM inventory_transactions WHERE applied_quantity IS NOT NULL "
                                  "AND applied_quantity < quantity - 0.000001"))
      clamped.insert(r[0].get<std::string>());
  std::printf("%zu of %zu stock items had a withdrawal that ran short\n", clamped.size(), w.items.size() + 2);
  // Both sides took 2 of the 3 last vials: wherever both uses landed, the second ran short.
  EXPECT_TRUE(clamped.contains(t.short_item)) << "seed " << seed << ": the last vials never ran short";
  for (auto* n : nodes)
    EXPECT_EQ(rows(*n, "SELECT quantity_in_stock FROM inventory_items WHERE id = ?", {t.short_item}),
              Json::array({Json::array({Twice::short_after})}))
        << "seed " << seed << ": the last vials on " << n->label();
  std::map<std::string, std::vector<Movement>> ledgers;
  for (const auto& r : rows(*nodes[0], "SELECT item_id, created_at, id, transaction_type, quantity FROM "
                                       "inventory_transactions WHERE COALESCE(is_deleted, 0) = 0"))
    ledgers[r[0].get<std::string>()].push_back({r[1].get<std::string>(), r[2].get<std::string>(), r[3].get<std::string>(),
                                                 r[4].get<double>()});
  std::map<std::string, double> first_totals;
  for (const auto& r : rows(*nodes[0], "SELECT id, quantity_in_stock FROM inventory_items")) {
    const std::string id = r[0].get<std::string>();
    first_totals[id] = r[1].is_number() ? r[1].get<double>() : 0.0;
    EXPECT_NEAR(first_totals[id], replay_ledger(ledgers[id]), 1e-6)
        << "seed " << seed << ": item " << id << " on lab-a against its ledger";
  }
  for (std::size_t i = 1; i < nodes.size(); ++i)
    for (const auto& r : rows(*nodes[i], "SELECT id, quantity_in_stock FROM inventory_items")) {
      const std::string id = r[0].get<std::string>();
      if (!first_totals.contains(id)) continue;
      EXPECT_NEAR(r[1].is_number() ? r[1].get<double>() : 0.0, first_totals[id], 1e-6)
          << "seed " << seed << ": item " << id << " on " << nodes[i]->label() << " against lab-a";
    }
  // What each withdrawal took is the same record on every device.
  const std::string took =
      "SELECT id, applied_quantity FROM inventory_transactions WHERE applied_quantity IS NOT NULL AND "
      "COALESCE(is_deleted, 0) = 0 ORDER BY id";
  const Json taken_on_first = rows(*nodes[0], took);
  for (std::size_t i = 1; i < nodes.size(); ++i)
    EXPECT_EQ(rows(*nodes[i], took), taken_on_first)
        << "seed " << seed << ": what withdrawals took, on " << nodes[i]->label();
  // The visit settled once, and the order counted once: one of the two uses, one receipt.
  if (!t.item.empty()) {
    const double level = first_totals[t.item];
    EXPECT_TRUE(level == t.stock - t.used_cut + t.ordered || level == t.stock - t.used_host + t.ordered)
        << "seed " << seed << ": the item used by the visit completed on two devices stands at " << level;
  }
  // The bill paid on both sides with one key holds one payment of 100 everywhere, and is paid.
  for (auto* n : nodes) {
    EXPECT_EQ(rows(*n, "SELECT count(*), COALESCE(SUM(amount), 0) FROM payments WHERE idempotency_key = ?", {t.bill_key}),
              Json::parse("[[1, 100.0]]"))
        << "seed " << seed << ": the payment entered again on the host, on " << n->label();
    EXPECT_EQ(rows(*n, "SELECT amount_paid, status FROM invoices WHERE id = ?", {t.bill}),
              Json::parse(R"([[100.0, "paid"]])"))
        << "seed " << seed << ": the bill paid on both sides, on " << n->label();
  }
  // Each bill's figures follow its live lines and payments.
  for (auto* n : nodes) {
    EXPECT_EQ(rows(*n,
                   "SELECT i.id, i.subtotal, i.total, i.amount_paid, "
                   "(SELECT COALESCE(SUM(total), 0) FROM invoice_items l WHERE l.invoice_id = i.id AND COALESCE(l.is_deleted, 0) = 0) AS lines, "
                   "(SELECT COALESCE(SUM(amount), 0) FROM payments p WHERE p.invoice_id = i.id AND COALESCE(p.is_deleted, 0) = 0) AS paid "
                   "FROM invoices i WHERE COALESCE(i.is_deleted, 0) = 0 AND (abs(i.subtotal - lines) > 0.005 OR "
                   "abs(COALESCE(i.amount_paid, 0) - paid) > 0.005 OR abs(i.total - (i.subtotal + COALESCE(i.tax_amount, 0) - "
                   "COALESCE(i.discount_amount, 0))) > 0.005)"),
              none)
        << "seed " << seed << ": bills on " << n->label() << " whose figures do not follow their rows";
    EXPECT_EQ(rows(*n, "SELECT id, quantity, unit_price, total FROM invoice_items WHERE COALESCE(is_deleted, 0) = 0 AND "
                       "abs(total - quantity * unit_price) > 0.005"),
              none)
        << "seed " << seed << ": bill lines on " << n->label();
  }
  // Nothing stuck: each device's report is empty, and the members' backlogs flush to nothing.
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const int left = poll_until<int>([&] { return flush_pending(*nodes[i]); }, [](const int& n) { return n == 0; }, 30s);
    EXPECT_EQ(left, 0) << "seed " << seed << ": " << nodes[i]->label() << " keeps changes it cannot send";
  }
  // A record of a change that failed once goes at the next pass that takes it, and a member holds
  // the host's latest report until the next one: both are polled, on a loaded machine passes come late.
  for (auto* n : nodes) {
    const auto clear = [](const Json& r) {
      return r.is_object() && r.value("notDelivered", Json::array()).empty() && r.value("notSavedHere", Json::array()).empty() &&
             !r.value("catchUpNotBuilt", false) && !r.value("changesNotPrepared", false);
    };
    const Json report = poll_until<Json>(
        [&] {
          auto got = n->call("local_sync_stuck_changes");
          return got ? *got : Json(got.error());
        },
        clear, 30s);
    EXPECT_TRUE(clear(report)) << "seed " << seed << ": stuck on " << n->label() << ": " << report.dump();
    const std::string stuck_sql = "SELECT entity_type, entity_id, peer_device_id FROM sync_stuck_changes";
    EXPECT_EQ(poll_until<Json>([&] { return rows(*n, stuck_sql); }, [&](const Json& r) { return r == none; }, 30s), none)
        << "seed " << seed << ": " << n->label();
  }
  // One more round writes nothing: the change logs and the dumps stay as they are.
  const auto heads = [&] {
    std::vector<Json> out;
    for (auto* n : nodes) out.push_back(rows(*n, "SELECT COALESCE(MAX(rowid), 0), count(*) FROM sync_changelog"));
    return out;
  };
  const auto before = heads();
  std::vector<Json> dumps_before;
  for (auto* n : nodes) dumps_before.push_back(canonical_dump(*n));
  std::this_thread::sleep_for(6s);  // three rounds of the coordination loop
  const auto after = heads();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(after[i], before[i]) << "seed " << seed << ": " << nodes[i]->label() << " wrote to its change log while idle\n"
                                   << rows(*nodes[i], "SELECT * FROM sync_changelog WHERE rowid > ?",
                                           {before[i].empty() ? "0" : before[i][0][0].dump()}).dump();
    const Json now = canonical_dump(*nodes[i]);
    EXPECT_EQ(now, dumps_before[i]) << "seed " << seed << ": " << nodes[i]->label() << " changed while idle\n"
                                    << dump_difference(now, dumps_before[i]);
  }
}

// The team room and the two groups, each with a first message every member's device holds, before
// anything fails.
void open_the_chat(ChatPractice& chat, ChatWork& c) {
  auto& nodes = chat.practice.nodes;
  LabNode& host = *nodes[0];
  c.users = chat.users;
  const std::string team = org_room_on(host);
  ASSERT_FALSE(team.empty());
  c.rooms.push_back({team, {}});
  for (auto* n : nodes) {
    c.rooms[0].members.insert(n->label());
    EXPECT_EQ(org_room_on(*n), team) << n->label();
  }
  const Json opened = send_text(host, team, "the team room opens");
  ASSERT_TRUE(opened.is_object());
  c.messages.push_back({team, opened["id"], host.label(), "the team room opens"});
  for (auto* n : nodes) {
    ASSERT_EQ(wait_for_texts(*n, team, {"the team room opens"}), rows_of({"the team room opens"})) << chat_state(*n);
  }
  const std::vector<std::pair<std::string, std::string>> groups{{"lab-a", "lab-b"}, {"lab-b", "lab-c"}};
  for (const auto& [maker, other] : groups) {
    LabNode& by = chat.node(maker);
    const std::string text = maker + " and " + other + " open their group";
    const std::string room = chat.group_reaches(by, {other}, text);
    ASSERT_FALSE(room.empty());
    const Json first = query_rows(by, "SELECT id FROM chat_messages WHERE room_id = ?", {room});
    ASSERT_TRUE(first.is_array() && first.size() == 1u) << first.dump();
    c.rooms.push_back({room, {maker, other}});
    c.messages.push_back({room, first[0][0], maker, text});
  }
}

// A group's rows on a device, its read marks left out: a member's mark in a group goes to the other
// devices once, when it is made, with no outbox row (the next mark carries a newer one), so a mark
// made while its device was not connected stays behind elsewhere by design. They are checked apart.
Json group_dump(LabNode& node, const std::string& room) {
  Json dump = chat_dump(node, {room});
  if (dump.is_object()) dump.erase("chat_read_state");
  return dump;
}

// No device holds a member's read mark of `room` ahead of the one on the member's own device.
void check_read_marks(LabPractice& practice, const ChatWork& c, const std::string& room, std::uint32_t seed) {
  std::map<std::string, std::map<std::string, std::string>> marks;  // label -> user -> last_read_at
  for (auto* n : practice.nodes) {
    const Json rows = query_rows(*n, "SELECT user_id, last_read_at FROM chat_read_state WHERE room_id = ?", {room});
    ASSERT_TRUE(rows.is_array()) << rows.dump();
    for (const auto& r : rows) marks[n->label()][r[0].get<std::string>()] = r[1].get<std::string>();
  }
  for (const auto& [label, user] : c.users)
    for (const auto& [holder, of] : marks) {
      const auto there = of.find(user);
      if (there == of.end()) continue;
      EXPECT_LE(there->second, marks[label][user])
          << "seed " << seed << ": " << holder << " holds " << label << "'s read mark of " << room
          << " ahead of its own";
    }
}

// A member that hosted while the host was down keeps what it queued then for a device that did not
// connect to it: that queue drains when it hosts again and that device connects, or ages out.
// What it holds has reached its target all the same, through the sender's outbox and the host:
// every message, edit, removal and reaction it queued is on the target.
void check_former_hosts_queues(LabPractice& practice, std::uint32_t seed) {
  for (std::size_t i = 1; i < practice.nodes.size(); ++i) {
    LabNode& member = *practice.nodes[i];
    const Json queued = query_rows(member,
                                   "SELECT target_device_id, json_extract(CAST(sealed_envelope AS TEXT), '$.kind'), "
                                   "json_extract(CAST(sealed_envelope AS TEXT), '$.message_id') FROM chat_delivery_queue");
    ASSERT_TRUE(queued.is_array()) << queued.dump();
    if (!queued.empty())
      std::printf("%s keeps %zu envelopes it queued while it hosted\n", member.label().c_str(), queued.size());
    for (const auto& q : queued) {
      const std::string kind = q[1].is_string() ? q[1].get<std::string>() : "";
      if (kind != "message" && kind != "edit" && kind != "delete" && kind != "reaction") continue;
      LabNode& target = practice.by_label(q[0].get<std::string>());
      EXPECT_EQ(query_rows(target, "SELECT COUNT(*) FROM (SELECT id FROM chat_messages UNION ALL SELECT id FROM "
                                   "chat_message_reactions) WHERE id = ?",
                           {q[2].is_string() ? q[2].get<std::string>() : ""}),
                Json::parse("[[1]]"))
          << "seed " << seed << ": " << member.label() << " queued " << q.dump() << ", which its target lacks";
    }
  }
}

// The chat at the end: nothing in any outbox, nothing in the host's queues; each room's rows equal on its members'
// devices (a group's read marks as said above) and absent from every other (the host relays the
// second group, it never holds it); and every acknowledged message there as last written, or
// removed.
void check_chat(LabPractice& practice, const ChatWork& c, std::uint32_t seed) {
  const Json nothing = Json::parse("[[0,0,0]]");
  LabNode& host = *practice.nodes[0];
  const auto is_nothing = [&](const Json& q) { return q == nothing; };
  std::string later = "''";
  for (const auto& label : c.joined_later) later += ", '" + label + "'";
  const auto queued = [&](LabNode& n) {
    return query_rows(n, "SELECT (SELECT COUNT(*) FROM chat_outbox WHERE target_device_id NOT IN (" + later +
                             ")), (SELECT COUNT(*) FROM chat_delivery_queue WHERE target_device_id NOT IN (" + later +
                             ")), (SELECT COUNT(*) FROM chat_room_key_queue WHERE for_device_id NOT IN (" + later + "))");
  };
  EXPECT_EQ(poll_until<Json>([&] { return queued(host); }, is_nothing, 60s), nothing)
      << "seed " << seed << ": chat still queued on the host\n" << chat_state(host);
  // A member's own queues are its former hosting's (checked below); its outbox must be empty.
  const auto outbox_left = [&](LabNode& n) {
    const Json q = queued(n);
    return q.is_array() && !q.empty() && q[0][0].is_number() ? q[0][0].get<int>() : -1;
  };
  for (std::size_t i = 1; i < practice.nodes.size(); ++i)
    EXPECT_EQ(poll_until<int>([&] { return outbox_left(*practice.nodes[i]); }, [](const int& n) { return n == 0; }, 60s),
              0)
        << "seed " << seed << ": chat still in the outbox of " << practice.nodes[i]->label() << "\n"
        << chat_state(*practice.nodes[i]);
  check_former_hosts_queues(practice, seed);
  for (const auto& room : c.rooms) {
    LabNode* first = nullptr;
    Json expected;
    for (auto* n : practice.nodes) {
      if (room.id != c.rooms[0].id && c.joined_later.contains(n->label())) continue;
      if (!room.members.contains(n->label())) {
        const Json held = chat_dump(*n, {room.id});
        for (const auto& table : kChatTables)
          EXPECT_EQ(held.value(table, Json()), Json::array())
              << "seed " << seed << ": " << n->label() << " holds " << table << " rows of the group " << room.id;
        continue;
      }
      const auto dump = [&] { return room.id == c.rooms[0].id ? chat_dump(*n, {room.id}) : group_dump(*n, room.id); };
      if (!first) {
        first = n;
        expected = dump();
        continue;
      }
      const Json got = poll_until<Json>(dump, [&](const Json& d) { return d == expected; }, 30s);
      EXPECT_EQ(got, expected) << "seed " << seed << ": room " << room.id << " on " << n->label() << " against "
                               << first->label() << "\n" << dump_difference(got, expected);
    }
    std::vector<Json> written;
    for (const auto& m : c.messages)
      if (m.room == room.id)
        written.push_back(Json::array({m.id, m.deleted ? 1 : 0, m.deleted ? Json() : Json(m.text)}));
    std::sort(written.begin(), written.end(), [](const Json& x, const Json& y) { return x[0] < y[0]; });
    EXPECT_EQ(query_rows(*first,
                         "SELECT m.id, m.is_deleted, f.body FROM chat_messages m LEFT JOIN chat_messages_fts f ON "
                         "f.message_id = m.id WHERE m.room_id = ? ORDER BY m.id",
                         {room.id}),
              Json(written))
        << "seed " << seed << ": the messages of room " << room.id << " on " << first->label();
    check_read_marks(practice, c, room.id, seed);
  }
  std::printf("%zu chat messages in %zu rooms, each on its members' devices only\n", c.messages.size(), c.rooms.size());
}

// On a failure, wherever the run stopped, the logs of every run of each device (a restarted device
// has one per start) go beside the test, named by seed, device and run: KALVORO_LAB_LOGS=<folder>;
// without it they are printed (they are long).
struct LogsOnFailure {
  const std::vector<LabNode*>& nodes;
  std::uint32_t seed;
  ~LogsOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    const char* keep = std::getenv("KALVORO_LAB_LOGS");
    for (auto* n : nodes) {
      std::error_code ec;
      std::vector<std::filesystem::path> runs;
      for (const auto& e : std::filesystem::directory_iterator(n->data_dir().parent_path().parent_path(), ec))
        if (e.path().filename().string().starts_with("node-")) runs.push_back(e.path());
      std::sort(runs.begin(), runs.end());
      for (const auto& run : runs) {
        std::ifstream in(run);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::string name = std::to_string(seed) + "-" + n->label() + "-" + run.filename().string();
        if (keep && *keep) std::ofstream(std::filesystem::path(keep) / name) << text;
        else std::printf("---- %s\n%s\n", name.c_str(), text.c_str());
      }
    }
  }
};

// A second device of `of`'s member joins in the window's order: it passes the encryption gate (its
// key made, its identity vouched for) and its sync runs before the invitation's code is typed. Then
// every device trusts every other one's row, the new device's sync starts again so that it asks for
// its rooms' history, the host's sync starts again so that it counts it, and every member follows.
// From then on the new device is in the rooms of its member.
void join_after_the_gate(ChatPractice& chat, ChatWork& c, const std::string& label, const std::string& of) {
  LabPractice& practice = chat.practice;
  // Every device is to trust the new one's row: a member killed before comes back first.
  for (LabNode* member : practice.nodes)
    if (!member->running()) {
      std::printf("%s started again before %s joins\n", member->label().c_str(), label.c_str());
      ASSERT_NO_FATAL_FAILURE(practice.restart(*member));
    }
  // Invitations are made on the hosting device: lab-a, once it hosts again after its restart.
  for (LabNode* member : practice.nodes)
    if (member != practice.nodes[0]) {
      const auto s = wait_until_following(*member, practice.nodes[0]->label(), 90s);
      ASSERT_TRUE(follows(s, practice.nodes[0]->label())) << member->label() << " " << s.dump() << "\n" << member->log();
    }
  auto made = practice.lab.add_device(label);
  ASSERT_TRUE(made) << made.error();
  LabNode& added = **made;
  practice.emails[label] = practice.emails[of];
  practice.nodes.push_back(&added);
  (void)lab_practice::join_in_page_order(practice, added, chat.platform, 5s);
  ASSERT_FALSE(::testing::Test::HasFailure()) << label << " did not join after the gate";
  for (LabNode* other : practice.nodes) {
    if (other == &added) continue;
    ASSERT_NO_FATAL_FAILURE(chat.wait_until_trusted(*other, added));
    ASSERT_NO_FATAL_FAILURE(chat.wait_until_trusted(added, *other));
  }
  ASSERT_NO_FATAL_FAILURE(restart_sync(added, chat.users[of]));
  LabNode& host = *practice.nodes[0];
  ASSERT_NO_FATAL_FAILURE(restart_sync(host, chat.users[host.label()]));
  for (LabNode* member : practice.nodes) {
    if (member == &host) continue;
    const auto s = wait_until_following(*member, host.label(), 90s);
    ASSERT_TRUE(follows(s, host.label())) << member->label() << " " << s.dump() << "\n" << member->log();
  }
  c.rooms[0].members.insert(label);
  c.joined_later.insert(label);
}

// What a round measures: the heal to equal dumps, the host's kill to a new host that the other
// member follows, and a write made on that member after the failover to its presence on both.
struct RoundFigures {
  std::optional<long long> heal_to_equal_ms, failover_ms, write_after_failover_ms;
};
std::vector<RoundFigures>& figures_of_the_run() {
  static std::vector<RoundFigures> all;
  return all;
}

long long ms_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
}

bool leads(const Json& s) { return s.is_object() && s.value("status", "") == "Leader"; }

// After the host's kill: waits (a minute at most) for one member to host and the other to follow it,
// then writes a patient on the follower and waits for it on both.
void measure_failover(LabPractice& practice, Workload& w, RoundFigures& figures, std::uint32_t seed) {
  const auto killed = std::chrono::steady_clock::now();
  LabNode* host = nullptr;
  LabNode* other = nullptr;
  std::vector<Json> last(2);
  while (!host && std::chrono::steady_clock::now() - killed < 60s) {
    for (std::size_t i = 0; i < 2; ++i) last[i] = sync_status(*practice.nodes[1 + i]);
    for (std::size_t i = 0; i < 2 && !host; ++i) {
      LabNode& m = *practice.nodes[1 + i];
      LabNode& o = *practice.nodes[2 - i];
      if (leads(last[i]) && follows(last[1 - i], m.label())) {
        host = &m;
        other = &o;
      }
    }
    if (!host) std::this_thread::sleep_for(250ms);
  }
  if (!host) {
    ADD_FAILURE() << "seed " << seed << ": no member hosted and served the other within 60 s of the host's kill\n"
                  << last[0].dump() << "\n" << last[1].dump();
    return;
  }
  figures.failover_ms = ms_since(killed);
  const auto written = std::chrono::steady_clock::now();
  const std::string id =
      made_id(*other, "create_patient", {{"input", {{"first_name", "After"}, {"last_name", "Failover"}}}});
  if (id.empty()) return;
  w.patients.push_back(id);
  w.created.emplace_back("patients", id);
  const Json one = Json::parse("[[1]]");
  const Json got = poll_until<Json>([&] { return query_rows(*host, "SELECT COUNT(*) FROM patients WHERE id = ?", {id}); },
                                    [&](const Json& r) { return r == one; }, 60s);
  if (got != one) {
    ADD_FAILURE() << "seed " << seed << ": a patient written on " << other->label() << " after the failover did not reach "
                  << host->label() << " within 60 s";
    return;
  }
  figures.write_after_failover_ms = ms_since(written);
  std::printf("failover to %s in %lld ms; a write on %s reached it in %lld ms\n", host->label().c_str(),
              *figures.failover_ms, other->label().c_str(), *figures.write_after_failover_ms);
}

std::string median_and_max(const std::vector<long long>& values) {
  if (values.empty()) return "none";
  std::vector<long long> v = values;
  std::sort(v.begin(), v.end());
  const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
  return fmt::format("median {:.1f} s, max {:.1f} s over {} rounds", median / 1000.0, v.back() / 1000.0, v.size());
}

// The seeded run. `full` takes the whole mix (bills, stock, visits, orders, and the members' chat in
// the team room and in two groups), settles a visit and an order on two devices while they are
// apart, kills the host too, and checks stock, bills, chat and quiet at the end; without it the run
// is the first, smaller mix (its kept seeds replay as before).
void converge(LanLab& lab, std::uint32_t seed, bool full = false) {
  std::printf("convergence seed %u (KALVORO_LAB_SEED=%u replays it)\n", seed, seed);
  std::fflush(stdout);
  std::mt19937 rng(seed);
  // The chat draws from a stream of its own, so that a seed kept from before the chat was added
  // still replays the same commands and faults.
  std::mt19937 chat_rng(seed ^ 0x5eedc4a7u);
  // The payments entered again and the restores likewise.
  std::mt19937 extra_rng(seed ^ 0x7e57a11du);
  RoundFigures figures;
  ChatPractice chat{lab};  // the full run's devices vouched for, so that their members can talk
  LabPractice& practice = chat.practice;
  const LogsOnFailure logs{practice.nodes, seed};
  const std::vector<std::string> labels{"lab-a", "lab-b", "lab-c"};
  if (full) {
    ASSERT_NO_FATAL_FAILURE(chat.open(labels));
  } else {
    ASSERT_NO_FATAL_FAILURE(practice.open(labels));
  }
  auto& nodes = practice.nodes;
  Faults f = draw_faults(rng);
  HostFaults h;
  if (full) {
    f.steps = 48;
    // The cut member settles the visit and the order while apart: it is running then.
    if (f.killed == f.cut) f.killed = 3 - f.cut;
    h = draw_host_faults(rng, f);
  }
  std::printf("faults: cut %s at %d, healed at %d; %s killed at %d, restarted at %d\n", nodes[f.cut]->label().c_str(),
              f.cut_at, f.heal_at, nodes[f.killed]->label().c_str(), f.kill_at, f.restart_at);

  Workload w;
  Twice t;
  ChatWork c;
  bool lossy = false;
  if (full) {
    std::printf("host lab-a killed at %d, restarted at %d\n", h.kill_at, h.restart_at);
    ASSERT_NO_FATAL_FAILURE(stock_the_practice(practice, w, t));
    ASSERT_NO_FATAL_FAILURE(open_the_chat(chat, c));
    if (auto loss = lab.set_loss(nodes[h.lossy]->place(), 10); loss) {
      lossy = true;
      std::printf("10%% loss on %s's cable until the healing\n", nodes[h.lossy]->label().c_str());
    } else {
      std::printf("no netem here, the loss on %s's cable is left out: %s\n", nodes[h.lossy]->label().c_str(),
                  loss.error().c_str());
    }
  }
  // A further device of lab-b's member joins past the encryption gate once the host is back.
  const int join_at = full ? std::min(h.restart_at + 3, f.steps - 1) : -1;
  if (full) std::printf("lab-d (lab-b's member's second device) joins after the gate at %d\n", join_at);
  std::fflush(stdout);
  bool cut = false;
  for (int step = 0; step < f.steps; ++step) {
    if (step == f.cut_at) {
      ASSERT_TRUE(lab.link_down(nodes[f.cut]->place()));
      cut = true;
      if (full) settle_twice_apart(*nodes[f.cut], *nodes[0], t, w);
    }
    if (step == f.heal_at) {
      ASSERT_TRUE(lab.link_up(nodes[f.cut]->place()));
      cut = false;
    }
    if (step == f.kill_at) nodes[f.killed]->kill9();
    if (step == f.restart_at && !nodes[f.killed]->running()) {
      ASSERT_NO_FATAL_FAILURE(practice.restart(*nodes[f.killed]));
    }
    if (step == h.kill_at) {
      // The failover is measured with both members there: one killed before comes back first.
      if (!nodes[f.killed]->running()) {
        std::printf("%s started again before the host's kill\n", nodes[f.killed]->label().c_str());
        ASSERT_NO_FATAL_FAILURE(practice.restart(*nodes[f.killed]));
      }
      for (std::size_t i = 1; i < nodes.size(); ++i) (void)wait_until_following(*nodes[i], "lab-a", 60s);
      nodes[0]->kill9();
      measure_failover(practice, w, figures, seed);
    }
    if (step == h.restart_at) {
      ASSERT_NO_FATAL_FAILURE(practice.restart(*nodes[0]));
    }
    if (step == join_at) {
      ASSERT_NO_FATAL_FAILURE(join_after_the_gate(chat, c, "lab-d", "lab-b"));
    }
    // The seed's own commands go to the first three devices, as they always did; the device that
    // joined later takes part through the stream of further commands.
    std::vector<LabNode*> running, all_running;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i]->running()) (i < 3 ? running : all_running).push_back(nodes[i]);
    all_running.insert(all_running.begin(), running.begin(), running.end());
    if (full) random_full_command(rng, step, *pick(rng, running), w);
    else random_command(rng, step, *pick(rng, running), w);
    if (full && chat_rng() % 2 == 0) random_chat_command(chat_rng, step, *pick(chat_rng, running), w, c);
    if (full) random_extra_command(extra_rng, step, all_running, w);
  }
  // Healing: every cable back, every device running, the members following the host again.
  if (cut) {
    ASSERT_TRUE(lab.link_up(nodes[f.cut]->place()));
  }
  if (lossy) {
    ASSERT_TRUE(lab.set_loss(nodes[h.lossy]->place(), 0));
  }
  for (auto* n : nodes)
    if (!n->running()) {
      ASSERT_NO_FATAL_FAILURE(practice.restart(*n));
    }
  const auto healed = std::chrono::steady_clock::now();
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const auto s = wait_until_following(*nodes[i], "lab-a", 60s);
    ASSERT_TRUE(follows(s, "lab-a")) << nodes[i]->label() << " " << s.dump() << "\n" << nodes[i]->log();
  }
  std::printf("the members followed lab-a %llds after the healing\n", seconds_since(healed));
  std::printf("%zu commands, %d refused for a target not there yet\n", w.trail.size(), w.refused);
  if (full) {
    // What the run took and refused, per command, so that a run that did nothing shows.
    std::map<std::string, std::pair<int, int>> by_command;
    for (const auto& line : w.trail) {
      std::istringstream words(line);
      std::string step, node, cmd;
      words >> step >> node >> cmd;
      (line.ends_with(": ok") ? by_command[cmd].first : by_command[cmd].second) += 1;
    }
    for (const auto& [cmd, n] : by_command) std::printf("  %-26s %d taken, %d refused\n", cmd.c_str(), n.first, n.second);
    std::printf("%d payments entered again on another device, %d restores\n", w.payments_retried, w.restores);
  }

  // Quiescence: the dumps stop differing. A loaded machine catches up slowly, so the wait goes on
  // while any dump still changes; it ends once they stood unequal and unchanged for a minute, or at
  // three minutes. The last dumps are compared either way.
  std::vector<Json> dumps(nodes.size()), earlier;
  const auto equal_everywhere = [&] {
    for (std::size_t i = 0; i < nodes.size(); ++i) dumps[i] = canonical_dump(*nodes[i]);
    for (std::size_t i = 1; i < nodes.size(); ++i)
      if (dumps[i] != dumps[0]) return false;
    return !dumps[0].contains("error");
  };
  const auto settling = std::chrono::steady_clock::now();
  auto moved = settling;
  bool equal = false;
  while (!(equal = equal_everywhere())) {
    const auto now = std::chrono::steady_clock::now();
    if (dumps != earlier) {
      earlier = dumps;
      moved = now;
    }
    if (now - moved >= 60s || now - settling >= 180s) break;
    std::this_thread::sleep_for(1s);
  }
  if (equal) figures.heal_to_equal_ms = ms_since(healed);
  std::printf("the dumps stood equal %llds after the members followed (%s after the healing)\n", seconds_since(settling),
              equal ? fmt::format("{:.1f} s", *figures.heal_to_equal_ms / 1000.0).c_str() : "not equal");
  if (full) figures_of_the_run().push_back(figures);
  ASSERT_FALSE(dumps[0].contains("error")) << dumps[0].dump();
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    EXPECT_TRUE(dumps[i] == dumps[0]) << "seed " << seed << ": " << nodes[i]->label() << " against lab-a\n"
                                  << dump_difference(dumps[i], dumps[0]) << "---- commands\n"
                                  << trail_text(w);
  }
  check_acknowledged_writes(*nodes[0], w, seed);
  if (full && !::testing::Test::HasFailure()) check_settled(practice, seed, t, w);
  if (full && !::testing::Test::HasFailure()) check_chat(practice, c, seed);
  if (full && ::testing::Test::HasFailure()) std::printf("---- commands\n%s", trail_text(w).c_str());
}

TEST(LanLabTest, SeededCommandsOnThreeDevicesWithCutCablesAndAKilledMemberConvergeEverywhere) {
  LAB_OR_SKIP(lab);
  converge(lab, run_seed());
}

// The whole mix with bills, stock, visits, orders and chat; a visit and an order settled on both
// sides of a cut; the host killed too. Stock, bills, chat, stuck reports and an idle round are
// checked at the end.
// CI runs one round; KALVORO_LAB_ROUNDS=<n> runs n, each on a lab of its own with the next seed.
TEST(LanLabTest, SeededBillsStockVisitsOrdersAndChatWithTheHostKilledToo) {
  LAB_OR_SKIP(lab);
  const std::uint32_t seed = run_seed();
  converge(lab, seed, true);
  const char* more = std::getenv("KALVORO_LAB_ROUNDS");
  const long rounds = more && *more ? std::strtol(more, nullptr, 10) : 1;
  for (long round = 1; round < rounds && !::testing::Test::HasFailure(); ++round) {
    auto next = ::kalvoro::testing::LanLab::create(::kalvoro::testing::lab_test_label() + "-" + std::to_string(round));
    ASSERT_TRUE(next) << next.error();
    converge(**next, seed + static_cast<std::uint32_t>(round), true);
  }
  std::vector<long long> heal, failover, write;
  for (const auto& f : figures_of_the_run()) {
    if (f.heal_to_equal_ms) heal.push_back(*f.heal_to_equal_ms);
    if (f.failover_ms) failover.push_back(*f.failover_ms);
    if (f.write_after_failover_ms) write.push_back(*f.write_after_failover_ms);
  }
  std::printf("seeds %u to %u; heal to equal dumps: %s\nhost killed to a new host serving: %s\na write after the "
              "failover reaching every device: %s\n",
              seed, seed + static_cast<std::uint32_t>(figures_of_the_run().size()) - 1, median_and_max(heal).c_str(),
              median_and_max(failover).c_str(), median_and_max(write).c_str());
}

// Seeds that once failed, replayed: the commands and faults are the seed's, the timing the
// machine's. With 2729895918 the restarted host passed a bill that the cut-off lab-c had made on to
// lab-b before the patient it billed; it failed there, was never asked for again, and lab-b then
// held a total that followed only the one line it had.
TEST(LanLabTest, AKeptSeedWhoseRelayedBillOnceFailedOnAMemberConverges) {
  LAB_OR_SKIP(lab);
  converge(lab, 2729895918u, true);
}

bool holds_all_edits(const Json& p) {
  return p.is_object() && p.value("phone", "") == "55 7000 0001" && p.value("email", "") == "cut@lab.test" &&
         p.value("city", "") == "Oaxaca";
}

// lab-b's cable is pulled while all three write: once before b notices and once after it hosts
// alone. With the cable back every device holds every write, the patient all three edited carries
// the three fields, and b's backlog flushes as the page flushes it: nothing it wrote stays unsent.
TEST(LanLabTest, AMemberCutOffWhileAllThreeWriteCatchesUpAndFlushesOnceHealed) {
  LAB_OR_SKIP(lab);
  LabPractice practice{lab, {}, {}};
  ASSERT_NO_FATAL_FAILURE(practice.open({"lab-a", "lab-b", "lab-c"}));
  LabNode& a = *practice.nodes[0];
  LabNode& b = *practice.nodes[1];
  LabNode& c = *practice.nodes[2];
  const auto create = [](LabNode& node, const std::string& first) {
    auto made = node.call("create_patient", {{"input", {{"first_name", first}, {"last_name", node.label()}}}});
    EXPECT_TRUE(made && made->contains("id")) << (made ? made->dump() : std::string(made.error()));
    return made && made->contains("id") ? (*made)["id"].get<std::string>() : std::string();
  };
  const auto unsent = [&](LabNode& node) {
    return query_rows(node, "SELECT count(*) FROM sync_changelog WHERE COALESCE(is_synced, 0) = 0");
  };
  const auto present = [&](LabNode& node, const std::string& id) {
    return poll_until<Json>([&] { return query_rows(node, "SELECT count(*) FROM patients WHERE id = ?", {id}); },
                            [](const Json& r) { return r == Json::parse("[[1]]"); }, 30s) == Json::parse("[[1]]");
  };
  // Written and delivered before the cut: b's log is flushed and a holds the row.
  const std::string shared = create(b, "Compartida");
  ASSERT_TRUE(present(a, shared)) << a.log();
  const Json flushed = poll_until<Json>([&] { return unsent(b); }, [](const Json& r) { return r == Json::parse("[[0]]"); }, 20s);
  ASSERT_EQ(flushed, Json::parse("[[0]]")) << b.log();

  ASSERT_TRUE(lab.link_down(b.place()));
  std::vector<std::string> made{create(a, "A1"), create(b, "B1"), create(c, "C1")};
  ASSERT_TRUE(a.call("update_patient", {{"id", shared}, {"input", {{"phone", "55 7000 0001"}}}}));
  const auto alone = poll_until<Json>([&] { return sync_status(b); },
                                      [](const Json& s) { return s.value("mode", "") == "Remote"; }, 40s);
  ASSERT_EQ(alone.value("mode", ""), "Remote") << alone.dump() << "\n" << b.log();
  made.insert(made.end(), {create(a, "A2"), create(b, "B2"), create(c, "C2")});
  ASSERT_TRUE(b.call("update_patient", {{"id", shared}, {"input", {{"email", "cut@lab.test"}}}}));
  ASSERT_TRUE(c.call("update_patient", {{"id", shared}, {"input", {{"city", "Oaxaca"}}}}));
  ASSERT_TRUE(lab.link_up(b.place()));
  const auto back = wait_until_following(b, "lab-a", 60s);
  ASSERT_TRUE(follows(back, "lab-a")) << back.dump() << "\n" << b.log();

  for (auto* node : practice.nodes) {
    for (const auto& id : made) EXPECT_TRUE(present(*node, id)) << node->label() << " lacks " << id << "\n" << node->log();
    const Json p = poll_until<Json>(
        [&] {
          auto got = node->call("get_patient", {{"id", shared}});
          return got ? *got : Json();
        },
        holds_all_edits, 30s);
    EXPECT_TRUE(holds_all_edits(p)) << node->label() << " " << p.dump();
  }
  // The page flushes b's backlog once peers are back (the host took the rows already by asking);
  // repeated as the page repeats it while something stays pending.
  const int left = poll_until<int>([&] { return flush_pending(b); }, [](const int& n) { return n == 0; }, 30s);
  EXPECT_EQ(left, 0) << "b's writes of the cut are all marked sent\n" << b.log();
  EXPECT_EQ(unsent(b), Json::parse("[[0]]"));
  std::vector<Json> dumps;
  for (auto* node : practice.nodes) dumps.push_back(canonical_dump(*node));
  for (std::size_t i = 1; i < dumps.size(); ++i)
    EXPECT_EQ(dumps[i], dumps[0]) << practice.nodes[i]->label() << " against lab-a\n" << dump_difference(dumps[i], dumps[0]);
}

// Seeds that once ended unequal, replayed. 2209309925: b deletes an appointment (step 29) and the
// host edits its notes two steps later, before b's delete reached it; the host's sender then finds
// the row removed and sends the edit as a delete carrying the row, which b, holding the row as
// removed already, used to skip: b kept its own notes while the host and c held the host's.
TEST(LanLabTest, AnEditRacingADeleteOfTheSameAppointmentEndsEqualEverywhere) {
  LAB_OR_SKIP(lab);
  converge(lab, 2209309925u);
}

}  // namespace
}  // namespace kalvoro::local_sync::lab
