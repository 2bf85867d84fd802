// The patient commands through the gateway with JSON arguments, on a real migrated database: create
// defaults, the update merge, the decoding texts, the search and the lists, and the bookkeeping each
// write leaves (version, field stamps, one change-log row, one audit row).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/json.hpp"
#include "domains/patients/patients.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using kalvoro::testing::call;
using kalvoro::testing::call_in_pieces;
using Rows = std::vector<std::vector<std::string>>;

// Fixture for the patient command tests: a database with its patient indexes installed and an
// active owner signed in. Tests drive commands by name with JSON text, then look behind them with
// t.sql and t.rows. Rows changed through t.sql skip the commands, so they leave no version step,
// change-log row or audit row.
class PatientCommands : public kalvoro::testing::GatewayFixture {
 protected:
  // The base SetUp comes first because the index install and the sign-in use what it prepares. One
  // test calls this method a second time on the same database, so each step here has to stand
  // being repeated.
  void SetUp() override {
    GatewayFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // steps below would run on a half-prepared fixture.
    if (HasFatalFailure()) return;
    // As an opening does: the lists' indexes and the search index.
    auto installed = db::patients::install_patient_indexes(t.db);
    // A fatal failure here leaves SetUp before the sign-in, and GoogleTest then skips the test
    // body.
    ASSERT_TRUE(installed.has_value()) << installed.error();
    sign_in("u-owner", "owner");
  }

  // Hides the base sign_in and adds the membership row that carries the role. The email is always
  // the user id plus "@clinic.test"; the permission tests insert staff rows with that same email,
  // so the two must stay in step.
  void sign_in(const std::string& user, const std::string& role) {
    // OR REPLACE lets the same user be signed in again, which happens when SetUp runs twice on one
    // database.
    t.sql("INSERT OR REPLACE INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
          "VALUES ('" + user + "', '" + user + "@clinic.test', 'M', '" + role + "', 'active', 'x')");
    // The session value of an earlier user is cleared before the base sign-in, since the
    // permission tests switch from the owner to a member within one test.
    app->try_state<session_state::SessionState>()->clear_session_value();
    GatewayFixture::sign_in(user);
  }

  // The answer parsed, failing the test on an error.
  Json ok(const std::string& name, const std::string& args) { return ok_json(name, args); }
  // Takes the text of a JSON object, not a Json value, and pastes it in unescaped, so callers must
  // pass valid JSON. It returns the new patient's id.
  std::string create(const std::string& input) {
    return ok("create_patient", R"({"input":)" + input + "}")["id"].get<std::string>();
  }

  // "last, first" of each row of a list answer.
  static std::vector<std::string> names(const Json& list) {
    // Accepts a bare list only. For a paged answer, which is an object, callers pass its
    // "patients" member.
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p["last_name"].get<std::string>() + ", " + p["first_name"].get<std::string>());
    return out;
  }
};

// Follows one create from its answer to the rows it leaves in the patient, change-log, audit and
// field-stamp tables.
TEST_F(PatientCommands, CreateFillsDefaultsAndRecordsTheWriteOnce) {
  // The input mixes a null optional field, a key the record does not have and identifiers given as
  // JSON text inside a JSON string, hence the doubled escaping.
  auto p = ok("create_patient", R"({"input":{"first_name":"Ana","last_name":"Ruiz","email":null,
      "identifiers":"[{\"type\":\"CURP\",\"value\":\"RUAA800101MDFZNN09\"}]","unknown":[1,2]}})");
  // The id is made by the command, so it is read from the answer and spliced into the expected
  // text below.
  const auto id = p["id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout the version digit opens the third group: 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(id[14], '4') << "a version 4 UUID";
  const std::string now = "2023-11-14T22:13:20+00:00";  // the test clock
  // Comparing the dumped text rather than single fields also pins the key order and the presence
  // of each null field. A field added to the patient record has to be added here at its place.
  // Country "MX" and is_active 1 were not in the input, so they are the defaults.
  EXPECT_EQ(json::dump(p),
            R"({"id":")" + id + R"(","first_name":"Ana","last_name":"Ruiz","email":null,"phone":null,)"
            R"("date_of_birth":null,"gender":null,"address":null,"city":null,"postal_code":null,"country":"MX",)"
            R"("id_type":null,"id_number":null,"identifiers":"[{\"type\":\"CURP\",\"value\":\"RUAA800101MDFZNN09\"}]",)"
            R"("fiscal_rfc":null,"fiscal_name":null,"fiscal_postal_code":null,"fiscal_regimen":null,)"
            R"("fiscal_uso_cfdi":null,"blood_type":null,"allergies":null,"emergency_contact_name":null,)"
            R"("emergency_contact_phone":null,"insurance_provider":null,"insurance_number":null,"is_active":1,)"
            R"("notes":null,"created_at":")" + now + R"(","updated_at":")" + now + R"("})");
  EXPECT_EQ(ok("get_patient", R"({"id":")" + id + R"("})"), p) << "the answer is what is stored";

  // Rows holds every value as text, so numbers are compared as strings. A freshly created patient
  // stands at version 2, the base from which later tests count their writes.
  EXPECT_EQ(t.rows("SELECT sync_version, is_deleted, last_modified_device, is_sample FROM patients"),
            (Rows{{"2", "0", ctx->device_id, "0"}}));
  // The change-log row carries the same version and device as the patient row; a difference
  // between them would mean the two were not stamped together.
  EXPECT_EQ(t.rows("SELECT entity_type, entity_id, operation, sync_version, device_id FROM sync_changelog"),
            (Rows{{"patient", id, "create", "2", ctx->device_id}}));
  EXPECT_EQ(t.rows("SELECT action, entity_type, entity_id FROM audit_log"), (Rows{{"mutate", "patient", id}}));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM field_timestamps WHERE entity_type = 'patient' AND field_name = 'first_name'"),
            (Rows{{"1"}}));
}

TEST_F(PatientCommands, RegisterFindEditAndReadBackAfterReopening) {
  const auto id = create(R"({"first_name":"Rosa","last_name":"Díaz","phone":"5512345678",
      "identifiers":"[{\"type\":\"CURP\",\"value\":\"DIRR900101MDFZSS09\"},{\"type\":\"RFC\",\"value\":\"DIRR900101AB1\"}]",
      "id_type":"RFC","id_number":"DIRR900101AB1","fiscal_rfc":"DIRR900101AB1","fiscal_regimen":"605"})");
  // Only the CURP contains this text: "DIRR900101M..." goes on with M where the RFC goes on with
  // A. The hit therefore proves that an entry of the identifiers list is searched, and in any
  // case.
  EXPECT_EQ(names(ok("search_patients", R"({"query":"dirr900101m"})")), std::vector<std::string>{"Díaz, Rosa"});
  EXPECT_EQ(names(ok("search_patients", R"({"query":"DIRR900101AB1"})")), std::vector<std::string>{"Díaz, Rosa"});
  ok("update_patient", R"({"id":")" + id + R"(","input":{"phone":"5587654321","insurance_provider":"IMSS"}})");

  // A new pool and gateway on the same file, as after the program starts again.
  gateway.reset();
  app = std::make_shared<AppHandle>();
  // Called by hand, this runs the whole fixture chain again. The rows written above must survive
  // it, since the rest of the test reads them back.
  SetUp();
  auto p = ok("get_patient", R"({"id":")" + id + R"("})");
  EXPECT_EQ(p["phone"], "5587654321");
  EXPECT_EQ(p["insurance_provider"], "IMSS");
  // fiscal_regimen was not part of the update, so it shows that fields left out of the input
  // survive both the merge and the reopening.
  EXPECT_EQ(p["fiscal_regimen"], "605");
  // Reopening and signing in again add no entry for this patient: one row for the create and one
  // for the update.
  EXPECT_EQ(t.rows("SELECT operation FROM sync_changelog WHERE entity_id = '" + id + "' ORDER BY sync_version"),
            (Rows{{"create"}, {"update"}}));
  EXPECT_EQ(t.rows("SELECT action FROM audit_log WHERE entity_id = '" + id + "'"), (Rows{{"mutate"}, {"mutate"}}));
}

TEST_F(PatientCommands, CreateResolvesCountryAndIdentifierType) {
  // The clinic's default identifier type is what a create falls back on; the last check of this
  // test removes it again.
  ok("save_branding", R"({"branding":{"default_patient_id_type":"CURP"}})");
  // extra is pasted straight after the last name, so it is either empty or starts with a comma.
  struct Case {
    std::string extra;
    Json country;
    Json id_type;
  };
  // The two fields treat empty text differently. A missing country becomes "MX", but "" is kept as
  // given. For id_type, missing, null, "" and blank text, a no-break space included, all take the
  // default, while " RFC " has content and is stored with its spaces.
  const std::vector<Case> cases = {
      {"", "MX", "CURP"},
      {R"(,"country":"")", "", "CURP"},
      {R"(,"country":"AR","id_type":null)", "AR", "CURP"},
      {R"(,"id_type":"")", "MX", "CURP"},
      {R"(,"id_type":" \t\u00a0")", "MX", "CURP"},
      {R"(,"id_type":" RFC ")", "MX", " RFC "},
  };
  for (const auto& c : cases) {
    auto p = ok("create_patient", R"({"input":{"first_name":"","last_name":"X")" + c.extra + "}}");
    EXPECT_EQ(p["country"], c.country) << c.extra;
    EXPECT_EQ(p["id_type"], c.id_type) << c.extra;
    // Reading the patient back shows that the resolved values were stored and not only put into
    // the answer.
    EXPECT_EQ(ok("get_patient", R"({"id":")" + p["id"].get<std::string>() + R"("})"), p) << c.extra;
  }
  // With no default configured, a missing id_type stays null. The change is made in the table
  // directly, so the create has to read the current setting.
  t.sql("UPDATE branding SET default_patient_id_type = NULL");
  EXPECT_EQ(ok("create_patient", R"({"input":{"first_name":"A","last_name":"B"}})")["id_type"], Json(nullptr));
}

// The merge rule field by field: null and absent keep the stored value, any other value replaces
// it, and "" counts as a value.
TEST_F(PatientCommands, UpdateMergesOverTheStoredRow) {
  const auto id = create(R"({"first_name":"Ana","last_name":"Ruiz","phone":"555","email":"a@x.mx","notes":"n"})");
  // Moves the clock so that updated_at can differ from created_at: 22:13:20 plus 1.5 s gives
  // 22:13:21.500. The fraction is printed here, while the whole second of the create is printed
  // without one.
  ctx->manual_clock()->advance(std::chrono::milliseconds(1500));

  // One input covers the cases together: phone is null, email is empty, city was unset before,
  // is_active turns to 0 and notes is left out.
  auto p = ok("update_patient", R"({"id":")" + id + R"(","input":{"phone":null,"email":"","city":"Puebla","is_active":0}})");
  EXPECT_EQ(p["phone"], "555") << "null keeps";
  EXPECT_EQ(p["email"], "") << "\"\" stores \"\"";
  EXPECT_EQ(p["city"], "Puebla");
  EXPECT_EQ(p["notes"], "n") << "absent keeps";
  EXPECT_EQ(p["is_active"], 0);
  EXPECT_EQ(p["created_at"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(p["updated_at"], "2023-11-14T22:13:21.500+00:00");
  EXPECT_EQ(ok("get_patient", R"({"id":")" + id + R"("})"), p);
  // Reads the table itself: the email is an empty text and not NULL, and the version went from 2
  // to 3.
  EXPECT_EQ(t.rows("SELECT phone, email, city, is_active, sync_version FROM patients"),
            (Rows{{"555", "", "Puebla", "0", "3"}}));

  // An empty input rewrites the row with its own values and still counts as a write.
  auto same = ok("update_patient", R"({"id":")" + id + R"(","input":{}})");
  // The write time is taken out of the comparison, so the next line checks that every other field
  // came through the empty update unchanged.
  p["updated_at"] = same["updated_at"];
  EXPECT_EQ(same, p);
  EXPECT_EQ(t.rows("SELECT sync_version FROM patients"), (Rows{{"4"}}));
  // Each write takes the next version, and the change log keeps one row for each instead of
  // folding them into one.
  EXPECT_EQ(t.rows("SELECT operation, sync_version FROM sync_changelog ORDER BY sync_version"),
            (Rows{{"create", "2"}, {"update", "3"}, {"update", "4"}}));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM audit_log WHERE entity_id = '" + id + "'"), (Rows{{"3"}}));

  // The inactive patient stays readable but leaves the active list and the search.
  EXPECT_EQ(ok("get_patients", "{}").size(), 0u);
  EXPECT_EQ(ok("search_patients", R"({"query":"Ana"})").size(), 0u);
  EXPECT_EQ(names(ok("get_all_patients", "{}")), std::vector<std::string>{"Ruiz, Ana"});
}

TEST_F(PatientCommands, ArchivedAndUnknownPatientsAreNotFound) {
  const auto id = create(R"({"first_name":"Ana","last_name":"Ruiz"})");
  // Set through SQL, so the version stays at 2 and the change log still holds only the create. Any
  // further step seen below would come from the refused updates.
  t.sql("UPDATE patients SET is_deleted = 1");
  // An update of an archived patient gives the same error as one of an id that does not exist.
  EXPECT_EQ(error("update_patient", R"({"id":")" + id + R"(","input":{"phone":"1"}})"), "Patient not found");
  EXPECT_EQ(error("update_patient", R"({"id":"nobody","input":{}})"), "Patient not found");
  // Reading differs from updating here: a patient who is not found is a null answer, not an error.
  EXPECT_EQ(ok("get_patient", R"({"id":")" + id + R"("})"), Json(nullptr));
  // "<null>" is how t.rows shows an SQL NULL, which keeps it apart from an empty text.
  EXPECT_EQ(t.rows("SELECT phone, sync_version FROM patients"), (Rows{{"<null>", "2"}})) << "nothing written";
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog"), (Rows{{"1"}}));
  EXPECT_EQ(names(ok("get_archived_patients", "{}")), std::vector<std::string>{"Ruiz, Ana"});

  // A row nobody ever archived or deactivated through these columns still counts as live and active.
  t.sql("UPDATE patients SET is_deleted = NULL, is_active = NULL");
  // Both flags are NULL now. The patient is found again, and is_active is passed on as null, not
  // turned into 1.
  EXPECT_EQ(ok("get_patient", R"({"id":")" + id + R"("})")["is_active"], Json(nullptr));
  EXPECT_EQ(names(ok("get_patients", "{}")), std::vector<std::string>{"Ruiz, Ana"});
}

// Guards the order of lock and check inside the update: it must judge whether the patient is live
// from what is true once it holds the write lock. A check made earlier would still see the live
// row, and the write after it would put old values over the archived one.
TEST_F(PatientCommands, AnUpdateWaitingBehindAnArchiveDoesNotRewriteTheArchivedRow) {
  const auto id = create(R"({"first_name":"Ana","last_name":"Ruiz"})");
  auto other = t.open();
  // BEGIN IMMEDIATE takes SQLite's write lock at once, and the transaction stays open. Until the
  // COMMIT, other connections still read the patient as live. The phone text is a marker to
  // recognise the archived row by.
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; UPDATE patients SET is_deleted = 1, phone = 'archived'").has_value());
  // The promise is shared with the callback, so it lives until the answer arrives, and the lambda
  // can be copied although a promise cannot.
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  // The command is started with a callback and not waited for, because this thread must go on and
  // commit while the update is held up.
  gateway->invoke("update_patient", R"({"id":")" + id + R"(","input":{"city":"Puebla"}})",
                  [answer](Result<std::string> r) { answer->set_value(std::move(r)); });
  // Let the update queue behind the archive's write lock before the archive commits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(other.exec("COMMIT").has_value());
  // Waiting comes only after the COMMIT: the update cannot get the write lock before it, so
  // waiting earlier would block on a lock this same thread holds.
  auto r = future.get();
  EXPECT_EQ(r ? *r : std::string(r.error()), "Patient not found");
  // The marker phone, the empty city and version 2 together show that the update wrote nothing,
  // not even the merged row.
  EXPECT_EQ(t.rows("SELECT is_deleted, phone, city, sync_version FROM patients"), (Rows{{"1", "archived", "<null>", "2"}}));
}

// Pins the exact error texts for arguments of the wrong shape, type, range or size, then checks
// that the existing patient was not altered.
TEST_F(PatientCommands, ArgumentsThatDoNotDecodeAreRefusedBeforeAnyWrite) {
  const auto id = create(R"({"first_name":"Ana","last_name":"Ruiz"})");
  const std::string c = "invalid args `input` for command `create_patient`: ";
  const std::string u = "invalid args `input` for command `update_patient`: ";
  // An empty error means the call must succeed. "ID" inside args stands for the id of the patient
  // created above.
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // Some rows sit on a limit. 4294967296 is 2^32 and does not fit a 32-bit integer. A
  // 200-character search is accepted and 201 is refused. An empty array fails on its length, while
  // a plain text fails on its type. A missing argument is reported apart from one of the wrong
  // type.
  const std::vector<Case> cases = {
      {"create_patient", R"({"input":{"first_name":"A"}})", c + "missing field `last_name`"},
      {"create_patient", R"({"input":{"last_name":"A"}})", c + "missing field `first_name`"},
      {"create_patient", R"({"input":{"first_name":"A","last_name":"B","last_name":"C"}})", c + "duplicate field `last_name`"},
      {"create_patient", R"({"input":{"first_name":"A","last_name":"B","email":5}})",
       c + "invalid type: integer `5`, expected a string"},
      {"create_patient", R"({"input":{"first_name":"A","last_name":"B","is_active":"ignored"}})", ""},
      {"create_patient", R"({"input":[]})", c + "invalid length 0, expected struct CreatePatientInput with 25 elements"},
      {"create_patient", R"({"input":"Ana"})", c + "invalid type: string \"Ana\", expected struct CreatePatientInput"},
      {"create_patient", R"({})", "invalid args `input` for command `create_patient`: command create_patient missing required key input"},
      {"update_patient", R"({"id":"ID","input":{"is_active":true}})", u + "invalid type: boolean `true`, expected i32"},
      {"update_patient", R"({"id":"ID","input":{"is_active":1.5}})", u + "invalid type: floating point `1.5`, expected i32"},
      {"update_patient", R"({"id":"ID","input":{"is_active":4294967296}})",
       u + "invalid value: integer `4294967296`, expected i32"},
      {"update_patient", R"({"id":"ID","input":{"phone":"1","phone":"2"}})", u + "duplicate field `phone`"},
      {"update_patient", R"({"id":"ID","input":null})", u + "invalid type: null, expected struct UpdatePatientInput"},
      {"update_patient", R"({"input":{}})", "invalid args `id` for command `update_patient`: command update_patient missing required key id"},
      {"search_patients", R"({"query":7})", "invalid args `query` for command `search_patients`: invalid type: integer `7`, expected a string"},
      {"search_patients", json::dump(Json{{"query", std::string(200, 'a')}}), ""},
      {"search_patients", json::dump(Json{{"query", std::string(201, 'a')}}),
       "SEARCH_TOO_LONG: The search text is too long: 201 characters (limit 200)"},
      {"search_patients", json::dump(Json{{"query", std::string(60'000, '%')}}),
       "SEARCH_TOO_LONG: The search text is too long: 60000 characters (limit 200)"},
      {"get_all_patients", json::dump(Json{{"query", [] {
         // Builds 201 accented letters, each two bytes in UTF-8. The expected message says 201 and
         // not 402, so the limit counts characters, not bytes.
         std::string s;
         for (int i = 0; i < 201; ++i) s += "\u00e1";
         return s;
       }()}}), "SEARCH_TOO_LONG: The search text is too long: 201 characters (limit 200)"},
      {"get_patients", R"({"page":{"offset":0,"limit":0}})", "Page limit must be between 1 and 500 (got 0)"},
      {"get_patients", R"({"page":{"offset":-1,"limit":5}})", "Page offset must not be negative (got -1)"},
      {"delete_patient", R"({"id":7})", "invalid args `id` for command `delete_patient`: invalid type: integer `7`, expected a string"},
      {"delete_patient", R"({})", "invalid args `id` for command `delete_patient`: command delete_patient missing required key id"},
      {"restore_patient", R"({"id":null})", "invalid args `id` for command `restore_patient`: invalid type: null, expected a string"},
  };
  // Each case is taken by value because its args are edited below, while the table is const.
  for (auto cs : cases) {
    // The search is case-sensitive, so it passes over the key "id" and finds only the placeholder.
    auto pos = cs.args.find("ID");
    if (pos != std::string::npos) cs.args.replace(pos, 2, id);
    auto r = call(*gateway, cs.command, cs.args);
    // These are the create with an extra is_active key and the search of exactly 200 characters.
    if (cs.error.empty()) {
      EXPECT_TRUE(r.has_value()) << cs.args << ": keys outside the record are ignored";
      continue;
    }
    // If a call is answered after all, the comparison fails showing "<answered>" and the
    // arguments, without reading an error that is not there.
    EXPECT_EQ(r ? "<answered>" : std::string(r.error()), cs.error) << cs.args;
  }
  // The WHERE is needed because the one accepted create adds a second patient. Version 2 shows
  // that no refused update reached this row.
  EXPECT_EQ(t.rows("SELECT first_name, is_active, sync_version FROM patients WHERE id = '" + id + "'"),
            (Rows{{"Ana", "1", "2"}}));
}

// Pins which fields a search looks at, how it compares text, and that the pattern characters % and
// _ and the backslash stand for themselves.
TEST_F(PatientCommands, SearchMatchesAnywhereWithWildcardsTakenLiterally) {
  // extra follows the closing quote of the last name, so it is empty or starts with a comma.
  const auto add = [&](const std::string& first, const std::string& last, const std::string& extra = "") {
    create(R"({"first_name":")" + first + R"(","last_name":")" + last + "\"" + extra + "}");
  };
  add("Maria", "Lopez", R"(,"phone":"55 1234 5678","email":"maria@correo.mx")");
  add("Jose", "MARTÍNEZ", R"(,"id_type":"RFC","id_number":"MAJO800101AB1")");
  add("Ángel", "Sosa", R"(,"notes":"50% discount","email":"a_x_b@x.mx")");
  // The number passes through two JSON decodings: four backslashes in the input become two in the
  // stored identifiers text, and one in the value itself, 12\34. That single backslash is what the
  // "\\" query looks for.
  add("Luz", "Peña", R"(,"phone":"50%","identifiers":"[{\"type\":\"CURP\",\"value\":\"PELU900202MDF\"},{\"type\":\"NSS\",\"value\":\"12\\\\34\"}]")");
  // Identifiers that are not JSON are stored as they come. The search has to pass over them
  // without failing and must not match their raw text.
  add("Eva", "axb", R"(,"identifiers":"not json")");
  // A valid array with entries of other kinds: a bare text, a number and an object without a
  // value. None of them gives the search anything to match, and none may break it.
  add("Ivan", "ruiz", R"(,"identifiers":"[\"loose\",5,{\"type\":\"INE\"}]","address":"Calle 1")");
  add("Olga", "Diaz", R"(,"email":"two  spaces@x.mx")");
  // Deactivated by an update, because a create ignores is_active.
  const auto inactive = create(R"({"first_name":"Maribel","last_name":"Lopez"})");
  ok("update_patient", R"({"id":")" + inactive + R"(","input":{"is_active":0}})");

  struct Case {
    std::string query;
    std::vector<std::string> found;
  };
  // The results are compared in order, not just as a set. Names sort by their bytes, so "axb" and
  // "ruiz" follow all the capitalised ones. A query of blanks only holds no word and gives the
  // same list as an empty one.
  const std::vector<Case> cases = {
      {"", {"Diaz, Olga", "Lopez, Maria", "MARTÍNEZ, Jose", "Peña, Luz", "Sosa, Ángel", "axb, Eva", "ruiz, Ivan"}},
      {"mar", {"Lopez, Maria", "MARTÍNEZ, Jose"}},  // any case; the inactive Maribel is left out
      {"martínez", {"MARTÍNEZ, Jose"}},              // any case and accents, beyond ASCII
      {"martinez", {"MARTÍNEZ, Jose"}},
      {"MARTÍNEZ", {"MARTÍNEZ, Jose"}},
      {"maria lopez", {"Lopez, Maria"}},             // each word in a field of its own
      {"5512345678", {"Lopez, Maria"}},              // phone digits whatever the separators
      {"50%", {"Peña, Luz"}},                        // the % is a character, not a wildcard; notes are not searched
      {"a_b", {}},                                   // nor is the _: axb does not match
      {"a_x", {"Sosa, Ángel"}},
      {"\\", {"Peña, Luz"}},                         // a backslash inside a typed identifier's value
      {"pelu9", {"Peña, Luz"}},                      // typed identifier value, any case
      {"CURP", {}},                                  // but not its type
      {"rfc", {"MARTÍNEZ, Jose"}},                   // the primary identifier's type is searched
      {"not json", {}},
      {"  ", {"Diaz, Olga", "Lopez, Maria", "MARTÍNEZ, Jose", "Peña, Luz", "Sosa, Ángel", "axb, Eva", "ruiz, Ivan"}},
      {"two  spaces", {"Diaz, Olga"}},
      {"Calle", {}},
  };
  for (const auto& c : cases) {
    // The query is put through json::dump, not pasted in, because some queries hold a backslash.
    EXPECT_EQ(names(ok("search_patients", json::dump(Json{{"query", c.query}}))), c.found) << "query: " << c.query;
  }
  // An empty search equals the plain active list in whole rows, not only in names.
  EXPECT_EQ(ok("search_patients", R"({"query":""})"), ok("get_patients", "{}"));

  // The all-patients list, searched the way the page filters it: Unicode case, inactive included.
  const std::vector<Case> all = {
      {"martínez", {"MARTÍNEZ, Jose"}},
      {"ÁNGEL", {"Sosa, Ángel"}},
      {"mari", {"Lopez, Maria", "Lopez, Maribel"}},
      {"50%", {"Peña, Luz"}},
      {"a_b", {}},
      {"\\", {"Peña, Luz"}},
      {"pelu9", {"Peña, Luz"}},
      {"CURP", {}},
      {"loose", {}},
  };
  for (const auto& c : all) {
    // Unlike search_patients, this list includes the inactive Maribel, so "mari" finds two
    // patients here.
    EXPECT_EQ(names(ok("get_all_patients", json::dump(Json{{"query", c.query}}))), c.found) << "query: " << c.query;
  }
  // With a page the answer is an object with "total" and "patients" in place of a bare array. The
  // total counts all matches before the page is cut: two Lopez rows match, and offset 1 leaves
  // Maribel.
  auto paged = ok("get_all_patients", R"({"query":"lopez","page":{"offset":1,"limit":1}})");
  EXPECT_EQ(paged["total"], 2);
  EXPECT_EQ(names(paged["patients"]), std::vector<std::string>{"Lopez, Maribel"});
}

TEST_F(PatientCommands, ListsFilterOrderAndPage) {
  // The first name is the same for all four and the insert order is not sorted, so the expected
  // order can come only from the last names.
  for (const auto* n : {"Zapata", "alvarez", "Borja", "Acosta"}) create(std::string(R"({"first_name":"B","last_name":")") + n + "\"}");
  // Shares a last name with an earlier patient, so the first name has to decide between the two.
  create(R"({"first_name":"A","last_name":"Borja"})");
  const auto gone = create(R"({"first_name":"Old","last_name":"Gone"})");
  const auto gone2 = create(R"({"first_name":"Older","last_name":"Gone"})");
  // The dates are set by hand because the test clock does not move between the creates. The
  // archived list puts the newest updated_at first.
  t.sql("UPDATE patients SET is_deleted = 1, updated_at = '2024-01-02' WHERE id = '" + gone + "'");
  // This patient is inactive as well as archived; the archived list shows it all the same.
  t.sql("UPDATE patients SET is_deleted = 1, is_active = 0, updated_at = '2024-01-03' WHERE id = '" + gone2 + "'");

  // In byte order "Z" (0x5A) comes before "a" (0x61), which puts alvarez after Zapata.
  const std::vector<std::string> everyone = {"Acosta, B", "Borja, A", "Borja, B", "Zapata, B", "alvarez, B"};
  EXPECT_EQ(names(ok("get_patients", "{}")), everyone) << "byte order: lower-case last names sort last";
  EXPECT_EQ(names(ok("get_all_patients", "{}")), everyone);
  EXPECT_EQ(names(ok("get_archived_patients", "{}")), (std::vector<std::string>{"Gone, Older", "Gone, Old"}));

  // Offset 2 with limit 2 takes the third and fourth of the five rows, while the total still says
  // five.
  auto page = ok("get_patients", R"({"page":{"offset":2,"limit":2}})");
  EXPECT_EQ(page["total"], 5);
  EXPECT_EQ(names(page["patients"]), (std::vector<std::string>{"Borja, B", "Zapata, B"}));
  page = ok("search_patients", R"({"query":"borja","page":{"offset":1,"limit":25}})");
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(names(page["patients"]), std::vector<std::string>{"Borja, B"});
  // "older" is not contained in "Old", so the filter leaves one of the two archived patients.
  page = ok("get_archived_patients", R"({"query":"older","page":{"offset":0,"limit":25}})");
  EXPECT_EQ(names(page["patients"]), std::vector<std::string>{"Gone, Older"});
  EXPECT_EQ(names(ok("get_all_patients", R"({"query":"ZAP"})")), std::vector<std::string>{"Zapata, B"});
}

// Checks that paging by a cursor gives the same pages as paging by offset, for the four list
// commands.
TEST_F(PatientCommands, APageContinuesAfterTheLastRowsSortKey) {
  // Two patients have the same first and last name, so only the id can order them. A cursor that
  // compared names alone would skip or repeat one of them.
  for (const auto* n : {"Zapata", "Borja", "Acosta", "Borja", "Cano"}) create(std::string(R"({"first_name":"B","last_name":")") + n + "\"}");
  const auto gone = create(R"({"first_name":"Old","last_name":"Gone"})");
  const auto gone2 = create(R"({"first_name":"Older","last_name":"Gone"})");
  // Both archived rows get the same updated_at, a tie in the key by which that list is ordered.
  t.sql("UPDATE patients SET is_deleted = 1, updated_at = '2024-01-02' WHERE id IN ('" + gone + "', '" + gone2 + "')");
  // Builds the "after" argument from the last row received. One cursor serves all four commands:
  // the name and id continue the lists ordered by name, and updated_at is what the archived list
  // needs.
  auto cursor = [](const Json& row) {
    return Json{{"last_name", row["last_name"]}, {"first_name", row["first_name"]}, {"id", row["id"]},
                {"updated_at", row["updated_at"]}};
  };
  // Each command walked two at a time by cursor gives its offset pages, with the whole list's total.
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"get_patients", ""}, {"search_patients", R"("query":"b",)"}, {"get_all_patients", R"("query":"o",)"},
      {"get_archived_patients", ""}};
  // The query part is empty or ends with a comma, so that it can stand before "page".
  for (const auto& [command, query] : lists) {
    // The first page has no cursor, since there is no row yet to continue after. Both walks start
    // from it.
    auto first = ok(command, "{" + query + R"("page":{"offset":0,"limit":2}})");
    std::vector<std::string> walked = names(first["patients"]), offsets = walked;
    Json last = first["patients"].back();
    // With five rows, as in get_patients, the loop runs at offsets 2 and 4, and the last page
    // holds a single row.
    for (int offset = 2; offset < first["total"].get<int>(); offset += 2) {
      // Sends the offset as well as the cursor; the check after the loop shows that the offset has
      // no effect then.
      auto next = ok(command, "{" + query + R"("page":{"offset":)" + std::to_string(offset) +
                                  R"(,"limit":2},"after":)" + json::dump(cursor(last)) + "}");
      EXPECT_EQ(next["total"], first["total"]) << command;
      for (const auto& n : names(next["patients"])) walked.push_back(n);
      // The cursor moves on from the page that was itself fetched by cursor, so a wrong step would
      // carry through to the following pages.
      last = next["patients"].back();
      auto by_offset = ok(command, "{" + query + R"("page":{"offset":)" + std::to_string(offset) + R"(,"limit":2}})");
      for (const auto& n : names(by_offset["patients"])) offsets.push_back(n);
    }
    EXPECT_EQ(walked, offsets) << command;
    // Two patients have equal names, so the count is checked too: the walk must give as many rows
    // as the total says.
    EXPECT_EQ(static_cast<int>(walked.size()), first["total"].get<int>()) << command;
  }
  // The offset is left aside once a cursor is given; a row renamed meanwhile does not shift the page.
  auto page = ok("get_patients", R"({"page":{"offset":40,"limit":2},"after":{"last_name":"Borja","first_name":"B","id":"~"}})");
  EXPECT_EQ(names(page["patients"]), (std::vector<std::string>{"Cano, B", "Zapata, B"}));
  // A cursor without a page is refused and not answered with the whole remaining list.
  EXPECT_EQ(error("get_patients", R"({"after":{"last_name":"A","first_name":"B","id":"c"}})"),
            "A list continued after a row needs a page: give page.limit");
  EXPECT_EQ(error("get_archived_patients",
                  R"({"page":{"offset":0,"limit":2},"after":{"last_name":"A","first_name":"B","id":"c"}})"),
            "The archived list continues after a row's updated_at: give after.updated_at");
  // The cursor lacks first_name and id. Only the refusal is checked, not its wording.
  EXPECT_FALSE(error("get_patients", R"({"page":{"offset":0,"limit":2},"after":{"last_name":"A"}})").empty());
}

TEST_F(PatientCommands, AStoredValueOfTheWrongKindFailsTheRead) {
  const auto id = create(R"({"first_name":"Ana","last_name":"Ruiz"})");
  // X'07' is a blob literal. SQLite keeps a blob as a blob even in a text column, so a value of
  // the wrong kind can really be stored.
  t.sql("UPDATE patients SET gender = X'07'");
  // One unreadable row fails the whole list; it is neither left out nor shown as null.
  EXPECT_EQ(error("get_patients", "{}"), "mismatched types: column `gender` holds blob, expected text or null");
  // gender is repaired in the same step, so the next error can come only from is_active. 'yes'
  // does not convert to a number and therefore stays text.
  t.sql("UPDATE patients SET gender = NULL, is_active = 'yes'");
  EXPECT_EQ(error("get_patient", R"({"id":")" + id + R"("})"),
            "mismatched types: column `is_active` holds text, expected integer or null");
}

// Enough patients, with long enough notes, for a whole list to be several pieces long.
void insert_many_patients(kalvoro::testing::TempDatabase& t, int count) {
  // A recursive query counts i from 1 to count and inserts all rows in one statement. The quotes
  // and the ñ in the last names have to survive JSON encoding. zeroblob(60) in hex is 60 pairs of
  // "00", each replaced by "ab", which adds 120 characters to every note. Every seventh patient is
  // inactive.
  t.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
        ") INSERT INTO patients (id, first_name, last_name, email, notes, is_active) SELECT printf('p%05d', i), "
        "printf('Nombre %d', i % 97), printf('Apellido \"%d\" ñ', i % 89), printf('p%d@correo.test', i), "
        "printf('nota %d ', i) || replace(hex(zeroblob(60)), '00', 'ab'), i % 7 != 0 FROM n");
}

TEST_F(PatientCommands, AListTakenInPiecesIsTheSameTextAsTheWholeAnswer) {
  insert_many_patients(t, 3000);
  // Archives the ids that end in 3 or 7, 600 of the 3000, so that the archived list is filled as
  // well.
  t.sql("UPDATE patients SET is_deleted = 1 WHERE id LIKE '%3' OR id LIKE '%7'");
  struct Case {
    const char* command;
    const char* args;
    bool list;  // a whole list, given in pieces once long enough
  };
  // Only whole lists may go out in pieces; a limited search and a page come in one answer even
  // with 500 rows. The "zzz" query finds nobody: it is a whole list too, but too short for a
  // single piece.
  const Case cases[] = {
      {"get_patients", "{}", true},
      {"get_all_patients", "{}", true},
      {"get_all_patients", R"({"query":"apellido"})", true},
      {"get_archived_patients", "{}", true},
      {"search_patients", R"({"query":"nombre 5"})", true},
      {"search_patients", R"({"query":"nombre","limit":20})", false},
      {"get_patients", R"({"page":{"offset":10,"limit":500}})", false},
      {"get_all_patients", R"({"query":"zzz"})", true},
  };
  for (const auto& c : cases) {
    const auto whole = call(*gateway, c.command, c.args);
    ASSERT_TRUE(whole.has_value()) << c.command << " " << c.args << ": " << whole.error();
    const auto pieced = call_in_pieces(*gateway, c.command, c.args);
    ASSERT_TRUE(pieced.rest.has_value()) << c.command << " " << c.args << ": " << pieced.rest.error();
    // The pieces joined with the final rest must equal the plain answer byte for byte, so a
    // missing comma or bracket where two pieces meet would show.
    EXPECT_EQ(pieced.joined(), *whole) << c.command << " " << c.args;
    if (c.list) {
      // A piece goes out once 256 KiB are written, at the end of the row that reached it.
      const std::size_t piece = std::size_t{256} << 10, row = 4096;
      // Upper bound: each piece holds at least 256 KiB and at least one byte is left for the rest.
      // An answer of exactly 262144 bytes therefore allows no piece: 262143 / 262144 is 0.
      EXPECT_LE(pieced.pieces.size(), (whole->size() - 1) / piece) << c.command << " " << c.args;
      // Lower bound: a piece can run over by the row that filled it, for which 4096 bytes are
      // allowed. An answer of 600000 bytes needs at least 600000 / 266240 = 2 pieces, and the
      // upper bound gives 2 as well.
      EXPECT_GE(pieced.pieces.size(), whole->size() / (piece + row)) << c.command << " " << c.args;
    } else {
      EXPECT_TRUE(pieced.pieces.empty()) << c.command << " " << c.args;
    }
    for (const auto& piece : pieced.pieces) EXPECT_FALSE(piece.empty());
  }
  // Makes sure the data is large enough for the checks above to meet several pieces. Fewer or
  // shorter rows would fail here instead of quietly testing nothing.
  EXPECT_GE(call_in_pieces(*gateway, "get_patients", "{}").pieces.size(), 2u);
  std::size_t active = 0;
  // Counts the expected rows from the rules that built the data: the last digit of the id equals i
  // % 10, and multiples of 7 are inactive. Of the 2400 rows not archived 343 are inactive, which
  // leaves 2057.
  for (int i = 1; i <= 3000; ++i) active += i % 10 != 3 && i % 10 != 7 && i % 7 != 0;
  EXPECT_EQ(ok("get_patients", "{}").size(), active);
}

TEST_F(PatientCommands, AReadFailingAfterSomePiecesAnswersTheError) {
  insert_many_patients(t, 3000);
  // The last row in list order cannot be read: the pieces before it went out, the answer is the error.
  t.sql("UPDATE patients SET gender = X'07' WHERE id = (SELECT id FROM patients ORDER BY last_name DESC, "
        "first_name DESC, id DESC LIMIT 1)");
  const auto pieced = call_in_pieces(*gateway, "get_patients", "{}");
  // Pieces already handed out cannot be taken back, so whoever receives them has to wait for the
  // final answer before relying on them.
  EXPECT_FALSE(pieced.pieces.empty());
  ASSERT_FALSE(pieced.rest.has_value());
  EXPECT_EQ(pieced.rest.error(), "mismatched types: column `gender` holds blob, expected text or null");
  // Taken whole, the same read gives the same error and no partial list.
  EXPECT_EQ(error("get_patients", "{}"), pieced.rest.error());
}

// A read by ids follows the order of the request, not the name order of the lists, and gives each
// patient once, at the first place its id appears.
TEST_F(PatientCommands, PatientsReadByIdsAreTheLiveRowsOnceInTheOrderAsked) {
  const auto ana = create(R"({"first_name":"Ana","last_name":"Ruiz"})");
  const auto luis = create(R"({"first_name":"Luis","last_name":"Mora"})");
  const auto eva = create(R"({"first_name":"Eva","last_name":"Soto"})");
  const auto gone = create(R"({"first_name":"Rosa","last_name":"Diaz"})");
  t.sql("UPDATE patients SET is_deleted = 1 WHERE id = '" + gone + "'");
  // The ids go in as a JSON array of texts built by the library, so an id that contains quotes or
  // brackets is escaped properly.
  const auto by_ids = [&](const std::vector<std::string>& ids) {
    return ok("get_patients_by_ids", json::dump(Json{{"ids", ids}}));
  };
  // Each row is get_patient's answer for it; unknown and archived ids and repeats add nothing.
  EXPECT_EQ(by_ids({eva, ana, "nobody", gone, ana, luis, ""}),
            (Json{ok("get_patient", R"({"id":")" + eva + R"("})"), ok("get_patient", R"({"id":")" + ana + R"("})"),
                  ok("get_patient", R"({"id":")" + luis + R"("})")}));
  // Asking for nothing is allowed and gives an empty list, as does asking only for patients who
  // cannot be found.
  EXPECT_EQ(by_ids({}), Json::array());
  EXPECT_EQ(by_ids({gone, "nobody"}), Json::array());
  // Ids that look like other JSON values are still texts.
  EXPECT_EQ(by_ids({"1", "null", "[\"" + ana + "\"]"}), Json::array());

  // A request of exactly the largest size is still answered. The limit counts ids as sent, repeats
  // included, since nearly all of these are the same text.
  std::vector<std::string> most(db::patients::kMaxPatientIds, "nobody");
  // The one real id stands last, so it is found only if the list is read to its end.
  most.back() = luis;
  EXPECT_EQ(names(by_ids(most)), std::vector<std::string>{"Mora, Luis"});
  // One id more makes 5001 and is refused outright, not cut down to the limit.
  most.push_back(ana);
  EXPECT_EQ(error("get_patients_by_ids", json::dump(Json{{"ids", most}})),
            "Too many patient ids in one read: 5001 (limit 5000)");
  EXPECT_EQ(error("get_patients_by_ids", "{}"),
            "invalid args `ids` for command `get_patients_by_ids`: command get_patients_by_ids missing required key ids");
  // Compares only the first 52 characters, the exact length of the expected text; what follows
  // about the type is left open.
  EXPECT_EQ(error("get_patients_by_ids", R"({"ids":"x"})").substr(0, 52),
            "invalid args `ids` for command `get_patients_by_ids`");
}

TEST_F(PatientCommands, PatientsReadByIdsNeedTheRightToViewPatients) {
  // Created while the owner is still signed in, because the user who signs in below could not do
  // it.
  const auto ana = create(R"({"first_name":"Ana","last_name":"Ruiz"})");
  t.sql("INSERT INTO roles (id, name, permissions) VALUES ('role-cal', 'calendar', '[\"appointments:view\"]')");
  // The staff row ties the user to the role: its email is the one sign_in builds for u-cal, and
  // its role is the name of the row in roles. That role can view appointments but not patients.
  t.sql("INSERT INTO staff (id, first_name, last_name, email, role) VALUES ('s1', 'Rosa', 'Diaz', 'u-cal@clinic.test', 'calendar')");
  sign_in("u-cal", "member");
  // The id belongs to an existing patient, so the refusal is about the permission and not about a
  // patient who cannot be found.
  EXPECT_EQ(error("get_patients_by_ids", R"({"ids":[")" + ana + R"("]})"), "PERMISSION_DENIED: patients:view");
  EXPECT_EQ(error("get_patient", R"({"id":")" + ana + R"("})"), "PERMISSION_DENIED: patients:view");
}

TEST_F(PatientCommands, TheGateChecksEachCommandsPermission) {
  // This role may only view patients, so the writing commands must be refused and the reading ones
  // answered.
  t.sql("INSERT INTO roles (id, name, permissions) VALUES ('role-desk', 'desk', '[\"patients:view\"]')");
  t.sql("INSERT INTO staff (id, first_name, last_name, email, role) VALUES ('s1', 'Rosa', 'Diaz', 'u-desk@clinic.test', 'desk')");
  sign_in("u-desk", "member");
  // An empty input would fail decoding for its missing names. Getting the permission error instead
  // shows that the permission is checked first.
  EXPECT_EQ(error("create_patient", R"({"input":{}})"), "PERMISSION_DENIED: patients:create");
  EXPECT_EQ(error("update_patient", R"({"id":"x","input":{}})"), "PERMISSION_DENIED: patients:edit");
  EXPECT_EQ(error("delete_patient", R"({"id":"x"})"), "PERMISSION_DENIED: patients:delete");
  // Restoring asks for the right to edit, although archiving asks for the right to delete.
  EXPECT_EQ(error("restore_patient", R"({"id":"x"})"), "PERMISSION_DENIED: patients:edit");
  EXPECT_EQ(ok("get_patients", "{}"), Json::array());
  EXPECT_EQ(ok("get_patients_by_ids", R"({"ids":["x"]})"), Json::array());
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM patients"), (Rows{{"0"}}));
}

// A patient with one appointment in every state, another patient's appointment, stock planned on the
// open ones and calendar links, pushed and not.
class PatientArchive : public PatientCommands {
 protected:
  // Builds on the parent fixture, whose owner session allows the creates. The two patients come
  // from the command and stand at version 2; the appointments, stock and links are inserted
  // directly, so their versions and amounts are exactly what is written here.
  void SetUp() override {
    PatientCommands::SetUp();
    if (HasFatalFailure()) return;
    id = create(R"({"first_name":"Ana","last_name":"Ruiz"})");
    other = create(R"({"first_name":"Luis","last_name":"Mora"})");
    const auto appointment = [&](const std::string& aid, const std::string& patient, const std::string& status,
                                 int deleted = 0) {
      // Each appointment starts at version 1, so a 2 later on means that a command has changed it
      // once.
      t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, is_deleted, sync_version) "
            "VALUES ('" + aid + "', '" + patient + "', '2024-05-02', '09:00', '09:30', '" + status + "', " +
            std::to_string(deleted) + ", 1)");
    };
    appointment("a-scheduled", id, "scheduled");
    appointment("a-confirmed", id, "confirmed");
    appointment("a-progress", id, "in-progress");
    appointment("a-completed", id, "completed");
    appointment("a-cancelled", id, "cancelled");
    appointment("a-noshow", id, "no-show");
    appointment("a-gone", id, "scheduled", 1);
    appointment("a-other", other, "scheduled");
    // The reserved amounts are set directly and not computed from the plans below, so the tests
    // can follow each release as a plain subtraction.
    t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock, reserved_quantity) VALUES "
          "('gauze', 'Gauze', 100, 10), ('gloves', 'Gloves', 100, 4), ('floss', 'Floss', 100, 1)");
    const auto plan = [&](const std::string& pid, const std::string& aid, const std::string& item, double q,
                          int deleted = 0) {
      t.sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned, is_deleted) "
            "VALUES ('" + pid + "', '" + aid + "', '" + item + "', " + std::to_string(q) + ", " +
            std::to_string(deleted) + ")");
    };
    plan("p1", "a-scheduled", "gauze", 2);  // two rows of one item: released as their sum, less the use
    plan("p2", "a-scheduled", "gauze", 1);
    plan("p3", "a-scheduled", "gloves", 1);  // used more than planned: nothing back
    plan("p4", "a-confirmed", "gauze", 4);   // never used: all back
    plan("p5", "a-confirmed", "floss", 5, 1);  // a removed plan holds nothing
    plan("p6", "a-completed", "gauze", 3);   // closed appointments keep theirs
    plan("p7", "a-other", "gloves", 2);
    // The last row is a use without a stock item. Its 9 must not be counted against any planned
    // item.
    t.sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used) VALUES "
          "('u1', 'a-scheduled', 'gauze', 0.5), ('u2', 'a-scheduled', 'gloves', 2), ('u3', 'a-scheduled', NULL, 9)");
    // What matters is whether external_event_id is set: the scheduled visit has an event in the
    // outside calendar, the confirmed one does not. The completed visit has one too, but it is not
    // archived and its link must stay as it is.
    t.sql("INSERT INTO calendar_sync_links (id, appointment_id, provider, external_event_id) VALUES "
          "('cal-a-scheduled-google', 'a-scheduled', 'google', 'evt-1'), "
          "('cal-a-confirmed-google', 'a-confirmed', 'google', NULL), "
          "('cal-a-completed-google', 'a-completed', 'google', 'evt-2')");
    // Clears the traces of the two creates, so the tests see only what their own commands write.
    // The versions in the rows stay.
    t.sql("DELETE FROM sync_changelog");
    t.sql("DELETE FROM audit_log");
  }

  // Reads the change log only, not the audit log. The argument is compared with entity_type, so it
  // is a name such as "appointment", not a table name.
  Rows bookkeeping(const std::string& table) {
    return t.rows("SELECT entity_type, entity_id, operation FROM sync_changelog WHERE entity_type = '" + table +
                  "' ORDER BY entity_id");
  }

  // The patient most tests archive; other belongs to the second patient, whose appointment and
  // stock must stay untouched by that.
  std::string id;
  std::string other;
};

TEST_F(PatientArchive, ArchivesThePatientWithItsOpenAppointmentsAndGivesBackTheirStock) {
  // Sixty seconds after 22:13:20 gives the 22:14:20 expected in updated_at, which shows that the
  // archiving stamps the patient row.
  ctx->manual_clock()->advance(std::chrono::seconds(60));
  EXPECT_EQ(ok("delete_patient", R"({"id":")" + id + R"("})"), Json(nullptr));

  EXPECT_EQ(ok("get_patient", R"({"id":")" + id + R"("})"), Json(nullptr));
  EXPECT_EQ(names(ok("get_archived_patients", "{}")), std::vector<std::string>{"Ruiz, Ana"});
  EXPECT_EQ(t.rows("SELECT is_deleted, sync_version, last_modified_device, updated_at FROM patients WHERE id = '" + id + "'"),
            (Rows{{"1", "3", ctx->device_id, "2023-11-14T22:14:20+00:00"}}));
  // The three open appointments are archived, each one version up, and keep their status. The
  // closed ones, the other patient's and the one archived earlier remain at version 1, so they
  // were not written at all.
  EXPECT_EQ(t.rows("SELECT id, status, is_deleted, sync_version FROM appointments ORDER BY id"),
            (Rows{{"a-cancelled", "cancelled", "0", "1"},
                  {"a-completed", "completed", "0", "1"},
                  {"a-confirmed", "confirmed", "1", "2"},
                  {"a-gone", "scheduled", "1", "1"},
                  {"a-noshow", "no-show", "0", "1"},
                  {"a-other", "scheduled", "0", "1"},
                  {"a-progress", "in-progress", "1", "2"},
                  {"a-scheduled", "scheduled", "1", "2"}}));
  // gauze: 10 - (3 - 0.5) - 4; gloves: used beyond its plan; floss: its plan was removed.
  EXPECT_EQ(t.rows("SELECT id, reserved_quantity FROM inventory_items ORDER BY id"),
            (Rows{{"floss", "1.0"}, {"gauze", "3.5"}, {"gloves", "4.0"}}));

  // One change-log row and one audit row for each archived row; the changed item stamped once.
  EXPECT_EQ(bookkeeping("patient"), (Rows{{"patient", id, "delete"}}));
  EXPECT_EQ(bookkeeping("appointment"),
            (Rows{{"appointment", "a-confirmed", "delete"}, {"appointment", "a-progress", "delete"},
                  {"appointment", "a-scheduled", "delete"}}));
  // Gauze is released for two appointments but logged once, while gloves and floss, whose amounts
  // did not change, have no row.
  EXPECT_EQ(bookkeeping("inventory_item"), (Rows{{"inventory_item", "gauze", "update"}}));
  // The calendar link of the confirmed visit is in this list because its row is really deleted,
  // whereas the patient and the appointments are only flagged.
  EXPECT_EQ(t.rows("SELECT entity_type, entity_id FROM audit_log WHERE action = 'delete' ORDER BY entity_type, entity_id"),
            (Rows{{"appointment", "a-confirmed"}, {"appointment", "a-progress"}, {"appointment", "a-scheduled"},
                  {"calendar_sync_link", "cal-a-confirmed-google"}, {"patient", id}}));
  // Each appointment gives back its own share (in the order the database lists them).
  EXPECT_EQ(t.rows("SELECT entity_id, json_extract(old_values, '$.reserved_quantity') - "
                   "json_extract(new_values, '$.reserved_quantity') AS released FROM audit_log "
                   "WHERE action = 'release_reservation' ORDER BY released"),
            (Rows{{"gauze", "2.5"}, {"gauze", "4.0"}}));

  // The calendar forgets the archived visits: a pushed event is queued for removal, an unpushed link
  // goes (and its removal is logged for the other devices).
  EXPECT_EQ(t.rows("SELECT id, sync_status, is_deleted FROM calendar_sync_links ORDER BY id"),
            (Rows{{"cal-a-completed-google", "pending", "0"}, {"cal-a-scheduled-google", "pending_delete", "0"}}));
  // The two links leave different traces: the removed one a "delete", the one still waiting for
  // its event to be taken down an "update".
  EXPECT_EQ(bookkeeping("calendar_sync_link"),
            (Rows{{"calendar_sync_link", "cal-a-confirmed-google", "delete"},
                  {"calendar_sync_link", "cal-a-scheduled-google", "update"}}));
}

TEST_F(PatientArchive, AnUnknownOrArchivedPatientChangesNothing) {
  // The first archiving is real and gives the state against which the repeated calls are compared.
  ok("delete_patient", R"({"id":")" + id + R"("})");
  const auto before = t.rows("SELECT * FROM patients ORDER BY id");
  const auto changes = t.rows("SELECT COUNT(*) FROM sync_changelog");
  const auto audits = t.rows("SELECT COUNT(*) FROM audit_log");
  // Makes one appointment of the archived patient live again by hand. A second archiving that went
  // through the appointments without first checking the patient would archive it again, and the
  // last check would show it.
  t.sql("UPDATE appointments SET is_deleted = 0 WHERE id = 'a-scheduled'");
  for (const auto& target : {id, std::string("nobody")}) {
    // Nothing to archive is no error: the answer is the same null as after a real archiving.
    EXPECT_EQ(ok("delete_patient", R"({"id":")" + target + R"("})"), Json(nullptr)) << target;
  }
  EXPECT_EQ(t.rows("SELECT * FROM patients ORDER BY id"), before);
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog"), changes);
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM audit_log"), audits);
  EXPECT_EQ(t.rows("SELECT is_deleted FROM appointments WHERE id = 'a-scheduled'"), (Rows{{"0"}})) << "not touched";
}

// Archiving is all or nothing: when one stock release fails, the patient, the appointments, the
// stock, the calendar links and both logs must be as before.
TEST_F(PatientArchive, AFailingReleaseLeavesEverythingLive) {
  // The trigger aborts any change of the reserved floss and leaves the other items free, so the
  // failure comes from inside the release step.
  t.sql("CREATE TRIGGER refuse_floss BEFORE UPDATE OF reserved_quantity ON inventory_items WHEN NEW.id = 'floss' "
        "BEGIN SELECT RAISE(ABORT, 'floss is locked'); END");
  // Brings the removed floss plan back to life. Without it nothing of floss would be released and
  // the trigger would never fire.
  t.sql("UPDATE appointment_materials_planned SET is_deleted = 0 WHERE id = 'p5'");
  EXPECT_EQ(error("delete_patient", R"({"id":")" + id + R"("})"), "Failed to release reservation: floss is locked");
  EXPECT_EQ(names(ok("get_patients", "{}")), (std::vector<std::string>{"Mora, Luis", "Ruiz, Ana"}));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM appointments WHERE is_deleted = 1"), (Rows{{"1"}})) << "only a-gone";
  // Gauze is back at 10 whether or not its release ran before the floss one failed.
  EXPECT_EQ(t.rows("SELECT id, reserved_quantity FROM inventory_items ORDER BY id"),
            (Rows{{"floss", "1.0"}, {"gauze", "10.0"}, {"gloves", "4.0"}}));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog"), (Rows{{"0"}}));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM audit_log"), (Rows{{"0"}}));
  EXPECT_EQ(t.rows("SELECT sync_status, is_deleted FROM calendar_sync_links WHERE id = 'cal-a-scheduled-google'"),
            (Rows{{"pending", "0"}}));
}

TEST_F(PatientArchive, RestoreBringsThePatientBackAlone) {
  // The answer is a boolean that tells whether something was restored; an unknown or live patient
  // gives false, not an error.
  const auto restore = [&](const std::string& target) { return ok("restore_patient", R"({"id":")" + target + R"("})"); };
  EXPECT_EQ(restore(id), Json(false)) << "a live patient has nothing to restore";
  EXPECT_EQ(restore("nobody"), Json(false));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog"), (Rows{{"0"}}));

  ok("delete_patient", R"({"id":")" + id + R"("})");
  // Makes the second patient inactive for the last check of this test. It is done here so that the
  // log clearing below removes its traces too.
  ok("update_patient", R"({"id":")" + other + R"(","input":{"is_active":0}})");
  t.sql("DELETE FROM sync_changelog");
  t.sql("DELETE FROM audit_log");
  ctx->manual_clock()->advance(std::chrono::seconds(5));
  EXPECT_EQ(restore(id), Json(true));
  auto p = ok("get_patient", R"({"id":")" + id + R"("})");
  EXPECT_EQ(p["first_name"], "Ana");
  // The restore stamps its own time, five seconds after 22:13:20.
  EXPECT_EQ(p["updated_at"], "2023-11-14T22:13:25+00:00");
  EXPECT_EQ(names(ok("get_archived_patients", "{}")), std::vector<std::string>{});
  // Four are the three archived with the patient and a-gone, which was archived from the start.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM appointments WHERE is_deleted = 1"), (Rows{{"4"}})) << "stay archived";
  EXPECT_EQ(t.rows("SELECT reserved_quantity FROM inventory_items WHERE id = 'gauze'"), (Rows{{"3.5"}})) << "not taken again";
  EXPECT_EQ(bookkeeping("patient"), (Rows{{"patient", id, "restore"}}));
  // The two logs name the same write differently: "restore" in the change log, "mutate" in the
  // audit log.
  EXPECT_EQ(t.rows("SELECT action, entity_id FROM audit_log"), (Rows{{"mutate", id}}));
  EXPECT_EQ(restore(id), Json(false)) << "already live";
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog"), (Rows{{"1"}}));

  // Archive, restore, archive: three moves, three versions.
  const auto version = [&] { return t.rows("SELECT sync_version FROM patients WHERE id = '" + id + "'")[0][0]; };
  // Version 2 from the create, 3 from the archiving, 4 from the restore. The refused restores in
  // between took no version.
  EXPECT_EQ(version(), "4");
  ok("delete_patient", R"({"id":")" + id + R"("})");
  EXPECT_EQ(version(), "5");

  // A NULL flag reads as live: not restored.
  t.sql("UPDATE patients SET is_deleted = NULL WHERE id = '" + other + "'");
  EXPECT_EQ(restore(other), Json(false));
  // The flag is still NULL and not set to 0, so the refused restore did not write the row. The
  // patient also stays inactive, a state separate from being archived.
  EXPECT_EQ(t.rows("SELECT is_deleted, is_active FROM patients WHERE id = '" + other + "'"), (Rows{{"<null>", "0"}}));
}

}  // namespace
}  // namespace kalvoro::main
