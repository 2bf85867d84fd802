// The clinical-record and record-template commands through the gateway with JSON arguments, on a
// real migrated database holding the built-in templates: the update's absent/null/value table, the
// protection of built-ins, the listing order by specialty, which values make a patient trendable,
// recorded values checked against their template, and the bookkeeping of each write.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "domains/clinical/record_template.hpp"
#include "domains/clinical/records.hpp"
#include "sync/write_path.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Adds seeded templates, a signed-in owner and three patients to the gateway fixture. Tests send
// commands as JSON text and then check both the answer and, through t, the rows behind it.
class RecordCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here before app is used.
    if (HasFatalFailure()) return;
    auto pool = app->try_state<db::DatabasePool>()->take();
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE(db::record_template::ensure_default_templates(*pool).has_value());
    sign_in_owner();
    // Plain SQL leaves no audit or changelog rows, so the tests can compare those tables whole
    // with what their own commands wrote.
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz'), ('p2', 'Luis', 'Paz'), "
          "('p3', 'Eva', 'Sol')");
  }

  Json ok(const std::string& name, const std::string& args) { return ok_json(name, args); }

  // Takes the input object as JSON text and returns the new note's id. The note goes through the
  // real command, so it starts with its version, changelog and audit rows already written.
  std::string create(const std::string& input) {
    return ok("create_record", R"({"input":)" + input + "}")["id"].get<std::string>();
  }

  // The argument is pasted in as JSON, so a specialty must bring its own quotes, as in
  // "\"pediatrics\"", and the general list is asked for with "null". The ids keep the order of the
  // listing.
  std::vector<std::string> template_ids(const std::string& specialty_json) {
    std::vector<std::string> out;
    for (const auto& t : ok("list_record_templates", R"({"specialty":)" + specialty_json + "}"))
      out.push_back(t["id"].get<std::string>());
    return out;
  }

  // Creates a template with one number field, "score". The fields travel as JSON text inside a
  // JSON string, hence the escaped quotes. The name is pasted in unescaped and must hold no quote
  // or backslash.
  std::string user_template(const std::string& name, const std::string& specialty_json, int sort_order = 0) {
    return ok("upsert_record_template",
              R"({"input":{"name":")" + name + R"(","specialty":)" + specialty_json +
                  R"(,"fields":"[{\"key\":\"score\",\"label\":\"Score\",\"type\":\"number\"}]","sort_order":)" +
                  std::to_string(sort_order) + "}}")["id"]
        .get<std::string>();
  }
};

TEST_F(RecordCommands, CreateAnswersTheStoredNoteAndRecordsTheWriteOnce) {
  // field_values is a string that contains JSON, not a nested object, so its quotes are escaped
  // once more. The line break inside the raw string is plain white space between JSON members.
  auto r = ok("create_record", R"({"input":{"patient_id":"p1","record_type":"notes","title":"Vitals",
      "content":"Temp: 37.5 C","template_id":"sys-vitals","field_values":"{\"temp\":37.5,\"bp\":\"120/80\"}"}})");
  const auto id = r["id"].get<std::string>();
  const std::string now = "2023-11-14T22:13:20+00:00";  // the test clock
  // Comparing the dumped text also fixes the order of the members and that an absent
  // appointment_id is answered as null instead of being left out.
  EXPECT_EQ(json::dump(r), R"({"id":")" + id + R"(","patient_id":"p1","appointment_id":null,"record_type":"notes",)"
                           R"("title":"Vitals","content":"Temp: 37.5 C","template_id":"sys-vitals",)"
                           R"("field_values":"{\"temp\":37.5,\"bp\":\"120/80\"}","created_at":")" +
                               now + R"(","updated_at":")" + now + R"("})");
  EXPECT_EQ(ok("get_record", R"({"id":")" + id + R"("})"), r);
  // A note is at version 2 right after its creation, and each later write adds one. The tests
  // below count on from this number.
  EXPECT_EQ(t.rows("SELECT sync_version, last_modified_device FROM records"), (Rows{{"2", ctx->device_id}}));
  EXPECT_EQ(t.rows("SELECT entity_type, entity_id, operation FROM sync_changelog"), (Rows{{"record", id, "create"}}));
  EXPECT_EQ(t.rows("SELECT action, entity_type FROM audit_log"), (Rows{{"mutate", "record"}}));

  // The patient is checked by the database's foreign key, and its message reaches the caller
  // unchanged.
  EXPECT_EQ(error("create_record", R"({"input":{"patient_id":"nobody","record_type":"notes","title":"T","content":"C"}})"),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM records"), (Rows{{"1"}})) << "a refused note leaves nothing";
}

// The update's input, field by field: absent keeps, null keeps (type, title, content) or clears
// (template, values), a value replaces. Patient, visit and creation time never change.
TEST_F(RecordCommands, UpdateMergesEachFieldByWhetherItIsAbsentNullOrGiven) {
  // An update input and the note expected after it. In field_values, as in template_id, an empty
  // text stands for null.
  struct Case {
    const char* input;
    const char* record_type;
    const char* title;
    const char* content;
    const char* template_id;  // "" = null
    const char* field_values;
  };
  // Each input is applied to the same starting note. The rows show that null means "keep" for
  // type, title and content but "clear" for template and values, and that the patient, visit and
  // creation time in the last input are ignored without an error.
  const Case cases[] = {
      {R"({})", "notes", "T0", "C0", "sys-vitals", R"({"temp":37})"},
      {R"({"record_type":null,"title":null,"content":null})", "notes", "T0", "C0", "sys-vitals", R"({"temp":37})"},
      {R"({"record_type":"lab","title":"T1","content":"C1"})", "lab", "T1", "C1", "sys-vitals", R"({"temp":37})"},
      {R"({"field_values":"{\"temp\":38}"})", "notes", "T0", "C0", "sys-vitals", R"({"temp":38})"},
      {R"({"field_values":null})", "notes", "T0", "C0", "sys-vitals", ""},
      {R"({"template_id":null,"field_values":null})", "notes", "T0", "C0", "", ""},
      {R"({"template_id":"sys-soap","field_values":"{\"plan\":\"rest\"}"})", "notes", "T0", "C0", "sys-soap",
       R"({"plan":"rest"})"},
      {R"({"patient_id":"p2","appointment_id":"a9","created_at":"2000-01-01"})", "notes", "T0", "C0", "sys-vitals",
       R"({"temp":37})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // A new note for each case, so that no case starts from what the one before it left behind.
    const auto id = create(R"({"patient_id":"p1","appointment_id":"a1","record_type":"notes","title":"T0",
        "content":"C0","template_id":"sys-vitals","field_values":"{\"temp\":37}"})");
    const auto created = ok("get_record", R"({"id":")" + id + R"("})");
    auto r = ok("update_record", R"({"id":")" + id + R"(","input":)" + std::string(c.input) + "}");
    // The update must answer what is stored, not merely echo its input: a read straight after it
    // gives the same object.
    EXPECT_EQ(r, ok("get_record", R"({"id":")" + id + R"("})"));
    EXPECT_EQ(r["record_type"], c.record_type);
    EXPECT_EQ(r["title"], c.title);
    EXPECT_EQ(r["content"], c.content);
    // The first character of an empty text is its terminating zero, so the test is false for ""
    // and the expected value becomes null.
    EXPECT_EQ(r["template_id"], *c.template_id ? Json(c.template_id) : Json(nullptr));
    EXPECT_EQ(r["field_values"], *c.field_values ? Json(c.field_values) : Json(nullptr));
    EXPECT_EQ(r["patient_id"], "p1");
    EXPECT_EQ(r["appointment_id"], "a1");
    EXPECT_EQ(r["created_at"], created["created_at"]);
  }
}

TEST_F(RecordCommands, AnEmptyUpdateStillBumpsAndAuditsButStampsNoField) {
  const auto id = create(R"({"patient_id":"p1","record_type":"notes","title":"T","content":"C"})");
  // Taken after the create, which has already stamped its fields; the update below must leave this
  // list as it is.
  const auto stamps = t.rows("SELECT field_name, updated_at FROM field_timestamps ORDER BY field_name");
  ok("update_record", R"({"id":")" + id + R"(","input":{}})");
  // Version 2 from the create plus one for the empty update. The audit log likewise holds one row
  // for each of the two commands.
  EXPECT_EQ(t.rows("SELECT sync_version FROM records"), (Rows{{"3"}}));
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'record'"), (Rows{{"2"}}));
  EXPECT_EQ(t.rows("SELECT field_name, updated_at FROM field_timestamps ORDER BY field_name"), stamps);
}

TEST_F(RecordCommands, DeletedNotesAreGoneFromReadsAndUpdatesButDeletingAgainSucceeds) {
  const auto id = create(R"({"patient_id":"p1","record_type":"notes","title":"T","content":"C"})");
  const std::string args = R"({"id":")" + id + R"("})";
  // Deleting answers null whether or not the note was already deleted, so a caller cannot tell the
  // two apart from the answer.
  EXPECT_EQ(ok_text("delete_record", args), "null");
  EXPECT_EQ(ok_text("get_record", args), "null");
  EXPECT_EQ(ok("get_records_by_patient", R"({"patientId":"p1"})"), Json::array());
  EXPECT_EQ(error("update_record", R"({"id":")" + id + R"(","input":{"title":"X"}})"), "Record not found");
  EXPECT_EQ(ok_text("delete_record", args), "null");
  // The create gives version 2 and the two deletes give 3 and 4; the refused update between them
  // adds nothing. The row itself stays in the table, marked as deleted.
  EXPECT_EQ(t.rows("SELECT sync_version, is_deleted FROM records"), (Rows{{"4", "1"}}));
  EXPECT_EQ(t.rows("SELECT operation FROM sync_changelog ORDER BY rowid"), (Rows{{"create"}, {"delete"}, {"delete"}}));
  // Repeating a delete works because the marked row is still found. An id that was never stored
  // has no row and gives an error instead.
  EXPECT_EQ(error("delete_record", R"({"id":"never"})"), db::kNoRowsError);
}

TEST_F(RecordCommands, ListsAreNewestFirstAndPagedWithTheirTotal) {
  // Inserted directly so that each note has a chosen creation time; through the command they would
  // all carry the test clock's. r2 is an hour later than r1 but has a blank where r1 has a "T",
  // and a blank sorts lower, so newest first puts r1 ahead of r2.
  t.sql("INSERT INTO records (id, patient_id, record_type, title, content, created_at, updated_at, template_id) VALUES "
        "('r1', 'p1', 'notes', 'a', 'c', '2024-01-01T09:00:00+00:00', 'x', 'sys-soap'),"
        "('r2', 'p1', 'notes', 'b', 'c', '2024-01-01 10:00:00', 'x', NULL),"
        "('r3', 'p2', 'notes', 'c', 'c', '2024-01-02T08:00:00+00:00', 'x', 'sys-soap'),"
        "('r4', 'p1', 'notes', 'd', 'c', '2024-01-03T08:00:00+00:00', 'x', NULL)");
  auto ids = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["id"].get<std::string>());
    return out;
  };
  // The times compare as text: a database's own datetime('now') text (a blank before the time) sorts
  // after the RFC 3339 times of the same day, even a later one.
  EXPECT_EQ(ids(ok("get_records", "{}")), (std::vector<std::string>{"r4", "r3", "r1", "r2"}));
  EXPECT_EQ(ids(ok("get_records_by_patient", R"({"patientId":"p1"})")), (std::vector<std::string>{"r4", "r1", "r2"}));
  // Without a page the answer is a bare list; with one it is an object with records and total.
  // Skipping one of r4, r1, r2 and taking one gives r1, while the total still counts all three.
  auto page = ok("get_records_by_patient", R"({"patientId":"p1","page":{"offset":1,"limit":1}})");
  EXPECT_EQ(ids(page["records"]), std::vector<std::string>{"r1"});
  EXPECT_EQ(page["total"], 3);
  // r1 and r3 use the template, so the total is 2 although the page holds at most one note.
  auto uses = ok("get_records", R"({"templateId":"sys-soap","page":{"offset":0,"limit":1}})");
  EXPECT_EQ(uses["total"], 2) << "how many notes a template has, without loading them";
  // 501 is the first limit past the allowed range. It is refused, not cut down to 500.
  EXPECT_EQ(error("get_records", R"({"page":{"offset":0,"limit":501}})"), "Page limit must be between 1 and 500 (got 501)");
}

// Which values under a requested key make a patient trendable.
TEST_F(RecordCommands, TrendableValuesAreNumbersOrTextsThatReadAsNumbers) {
  // The stored text of one note, and whether it makes patient p1 trendable for the keys asked for.
  struct Case {
    const char* field_values;
    bool counts;
  };
  // A number counts even when it is 0. A text counts when a number can be found in it, so "12 kg"
  // and "ab3c" pass and "abc" or blanks do not. Booleans, null and lists do not count, nor does a
  // key inside a nested object. Text that is not JSON must be passed over without failing the
  // query.
  const Case cases[] = {
      {R"({"pain":"0"})", true},         {R"({"pain":"abc"})", false},     {R"({"pain":""})", false},
      {R"({"pain":"   "})", false},      {R"({"pain":"12 kg"})", true},    {R"({"pain":"ab3c"})", true},
      {R"({"pain":0})", true},           {R"({"pain":7.5})", true},        {R"({"pain":true})", false},
      {R"({"pain":null})", false},       {R"({"pain":[1]})", false},       {R"({"x":{"pain":5}})", false},
      {R"({"other":5})", false},         {"not json", false},              {R"([5])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field_values);
    // p1 must have just the note of this case, or an earlier one that counts would hide a wrong
    // answer.
    t.sql("DELETE FROM records");
    // Written straight to the table, since the subject here is how stored text is read, whatever
    // way it came in. Binding it avoids quoting it for SQL.
    auto st = t.db.prepare("INSERT INTO records (id, patient_id, record_type, title, content, field_values) "
                           "VALUES ('r', 'p1', 'notes', 't', 'c', ?)");
    ASSERT_TRUE(st.has_value());
    st->bind(1, std::string_view(c.field_values));
    ASSERT_TRUE(st->run().has_value());
    EXPECT_EQ(ok("get_patients_with_trendable_values", R"({"fieldKeys":["pain","weight"]})"),
              c.counts ? Json::array({"p1"}) : Json::array());
  }
  // With no keys to look for the answer is an empty list, not an error.
  EXPECT_EQ(ok("get_patients_with_trendable_values", R"({"fieldKeys":[]})"), Json::array());
}

TEST_F(RecordCommands, TrendablePatientsAreListedOnceAndDeletedNotesDoNotCount) {
  // p1 qualifies through two keys in one note and again in a second note, p2 has only a deleted
  // note, and p3 has a number written as text. The expected patients are therefore p1, once, and
  // p3.
  t.sql("INSERT INTO records (id, patient_id, record_type, title, content, field_values, is_deleted) VALUES "
        "('a', 'p1', 'n', 't', 'c', '{\"pain\":3,\"weight\":9}', 0), ('b', 'p1', 'n', 't', 'c', '{\"pain\":4}', NULL),"
        "('c', 'p2', 'n', 't', 'c', '{\"pain\":4}', 1), ('d', 'p3', 'n', 't', 'c', '{\"weight\":\"8\"}', 0)");
  auto ids = ok("get_patients_with_trendable_values", R"({"fieldKeys":["pain","weight"]})").get<std::vector<std::string>>();
  // The order of the patients is no part of what this test checks, so both sides are compared
  // sorted.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p3"}));
}

// Recorded values are checked against the fields of the note's template before anything is written.
TEST_F(RecordCommands, RecordedValuesMustFitTheirTemplate) {
  // A template with the scale, select and boolean types. Its scale starts at 1, so that 0, which
  // the built-in pain scale accepts as its minimum, falls outside it.
  const std::string checks = R"([{"key":"sev","label":"Severity","type":"scale","min":1,"max":5},)"
                             R"({"key":"kind","label":"Kind","type":"select","options":["a","b"]},)"
                             R"({"key":"done","label":"Done","type":"boolean"}])";
  // The fields are already JSON text; dumping the outer object escapes them as a string, which
  // spares writing the escapes by hand.
  const auto scale =
      ok("upsert_record_template", json::dump(Json{{"input", {{"name", "Checks"}, {"fields", checks}}}}))["id"].get<std::string>();
  // Owning strings are needed here because some cases use the id of the template created just
  // above, which is known only at run time.
  struct Case {
    std::string template_id;  // "" = none
    std::string values;
    std::string error;  // "" = accepted
  };
  // Edges worth noting: null passes for a number field and an empty text for a date; 29 February
  // is taken in 2024 but not in 2023; a scale includes its ends, so pain 10 passes and 11 fails. A
  // repeated key makes the whole text unacceptable. Without a template there is nothing to check
  // against, but an id that leads to no template is an error.
  const Case cases[] = {
      {"sys-vitals", R"({"temp":37.2,"bp":"120/80","weight":null})", ""},
      {"sys-vitals", R"({"temp":"37.2"})", R"(The value of "temp" must be a number.)"},
      {"sys-vitals", R"({"bp":120})", R"(The value of "bp" must be text.)"},
      {"sys-vitals", R"({"pulse":80})", R"("pulse" is not a field of this note's template.)"},
      {"sys-vitals", R"([37])", "The recorded values must be a JSON object."},
      {"sys-vitals", R"({"temp":37,"temp":38})", "The recorded values must be a JSON object."},
      {"sys-prenatal", R"({"lmp":"2024-02-29","edd":""})", ""},
      {"sys-prenatal", R"({"lmp":"2023-02-29"})", R"(The value of "lmp" must be a date written YYYY-MM-DD.)"},
      {"sys-physio", R"({"pain":10})", ""},
      {"sys-physio", R"({"pain":11})", R"(The value of "pain" must be a number from 0 to 10.)"},
      {scale, R"({"sev":0})", R"(The value of "sev" must be a number from 1 to 5.)"},
      {scale, R"({"kind":"b","done":false,"sev":5})", ""},
      {scale, R"({"kind":"c"})", R"(The value of "kind" must be one of the field's choices.)"},
      {scale, R"({"done":"yes"})", R"(The value of "done" must be true or false.)"},
      {"", R"({"temp":37})", ""},
      {"missing", R"({"temp":37})", "The template of this note was not found (missing)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.template_id + " " + c.values);
    Json input = {{"patient_id", "p1"}, {"record_type", "notes"}, {"title", "T"}, {"content", "C"},
                  {"field_values", c.values}};
    // "No template" is sent as an explicit null; an empty text would be a different input.
    input["template_id"] = c.template_id.empty() ? Json(nullptr) : Json(c.template_id);
    const std::string args = json::dump(Json{{"input", input}});
    if (c.error.empty()) {
      ok("create_record", args);
    } else {
      EXPECT_EQ(error("create_record", args), c.error);
    }
  }
  // Five of the cases expect no error. The refused ones must have failed before the insert, or the
  // count would be higher.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM records"), (Rows{{"5"}}));

  // An update is checked too, when it changes the template or the values; a title-only edit of a note
  // whose template was retired stays possible.
  const auto id = create(R"({"patient_id":"p1","record_type":"notes","title":"T","content":"C",
      "template_id":")" + scale + R"(","field_values":"{\"sev\":2}"})");
  // Only the template is sent, yet the values already stored, {"sev":2}, are checked against the
  // new one. Otherwise a note could end up with values its template does not know.
  EXPECT_EQ(error("update_record", R"({"id":")" + id + R"(","input":{"template_id":"sys-soap"}})"),
            R"("sev" is not a field of this note's template.)");
  // Deleting a template only marks it, so notes that use it can still be checked: below, 3 is
  // accepted and 9 is refused by the same 1 to 5 range.
  ok("delete_record_template", R"({"id":")" + scale + R"("})");
  ok("update_record", R"({"id":")" + id + R"(","input":{"title":"Renamed"}})");
  ok("update_record", R"({"id":")" + id + R"(","input":{"field_values":"{\"sev\":3}"}})");
  EXPECT_EQ(error("update_record", R"({"id":")" + id + R"(","input":{"field_values":"{\"sev\":9}"}})"),
            R"(The value of "sev" must be a number from 1 to 5.)");
}

// Values without a template are kept byte for byte as the page sent them, JSON or not, on create and
// on update; the trends never count a text that is no JSON object.
TEST_F(RecordCommands, ValuesWithoutATemplateAreStoredExactlyAsReceived) {
  // Each text would change if it were parsed and written again: the repeated key would collapse,
  // the spacing would go and 9.60 would lose its zero. The empty text must stay empty and not turn
  // into null.
  const std::vector<std::string> texts = {R"({"temp":37,"temp":38})", "not json {", R"( {"weight" : 9.60} )", "[1,2]", ""};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const Json input = {{"patient_id", "p1"}, {"record_type", "notes"}, {"title", "T"},
                        {"content", "C"},     {"template_id", nullptr}, {"field_values", text}};
    const auto made = ok("create_record", json::dump(Json{{"input", input}}));
    EXPECT_EQ(made["field_values"], text);
    const auto id = made["id"].get<std::string>();
    EXPECT_EQ(t.rows("SELECT field_values FROM records WHERE id = '" + id + "'"), (Rows{{text}}));
    // One added blank makes the update's text differ from the stored one and would show any
    // trimming.
    const auto edited = text + " ";
    ok("update_record", json::dump(Json{{"id", id}, {"input", {{"field_values", edited}}}}));
    EXPECT_EQ(t.rows("SELECT field_values FROM records WHERE id = '" + id + "'"), (Rows{{edited}}));
  }
  // After the edits only the first and third texts are JSON objects. Both belong to p1, who is
  // listed once, and the other texts do not make the query fail.
  EXPECT_EQ(ok("get_patients_with_trendable_values", R"({"fieldKeys":["weight","temp"]})"), Json::array({"p1"}));
}

TEST_F(RecordCommands, BuiltInTemplatesCannotBeChangedOrDeletedOnlyCloned) {
  const auto before = t.rows("SELECT * FROM record_templates WHERE id = 'sys-vitals'");
  // Naming a built-in's id turns the upsert into an edit of that row, which is refused whatever
  // the rest of the input holds.
  EXPECT_EQ(error("upsert_record_template", R"({"input":{"id":"sys-vitals","name":"Mine","fields":"[]"}})"),
            db::record_template::kSystemNotEditable);
  EXPECT_EQ(error("delete_record_template", R"({"id":"sys-vitals"})"), db::record_template::kSystemNotDeletable);
  EXPECT_EQ(t.rows("SELECT * FROM record_templates WHERE id = 'sys-vitals'"), before);
  // Refused writes leave no audit row, and neither did the seeding or the sign-in during setup.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM audit_log"), (Rows{{"0"}}));

  // A clone is a new template of the practice with the built-in's fields.
  const auto fields = t.rows("SELECT fields FROM record_templates WHERE id = 'sys-vitals'")[0][0];
  // With no id in the input a new one is made, so the built-in is not touched. An empty specialty
  // is stored as null, which puts the copy among the templates for all specialties.
  auto clone = ok("upsert_record_template",
                  json::dump(Json{{"input", {{"name", "Vital signs (copy)"}, {"specialty", ""}, {"fields", fields}}}}));
  EXPECT_EQ(clone["is_system"], 0);
  EXPECT_EQ(clone["specialty"], nullptr);
  EXPECT_EQ(clone["fields"], fields);
  EXPECT_EQ(clone["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(ok_text("delete_record_template", R"({"id":")" + clone["id"].get<std::string>() + R"("})"), "null");

  // A built-in retired elsewhere is no longer protected by its flag alone: its content may be replaced,
  // and it stays retired.
  t.sql("UPDATE record_templates SET is_deleted = 1 WHERE id = 'sys-soap'");
  ok("upsert_record_template", R"({"input":{"id":"sys-soap","name":"Soap","fields":"[]"}})");
  // The upsert replaces the name but leaves both flags alone: the row stays deleted and still
  // counts as a built-in.
  EXPECT_EQ(t.rows("SELECT name, is_deleted, is_system FROM record_templates WHERE id = 'sys-soap'"),
            (Rows{{"Soap", "1", "1"}}));
}

TEST_F(RecordCommands, ListingIsBuiltInsFirstThenBySortOrderAndNameForTheSpecialty) {
  // The names and sort orders are picked so that each rule of the ordering decides at least one
  // place. The template for cardiology must appear in neither list.
  user_template("Zeta", "\"ophthalmology\"", 0);
  user_template("Alpha", "null", 0);
  user_template("Early", "\"ophthalmology\"", -1);
  user_template("Other", "\"cardiology\"", 0);
  const auto hidden = user_template("Hidden", "null", 0);
  // An upsert with an id needs the name and fields again even when only the visibility is to
  // change.
  ok("upsert_record_template", R"({"input":{"id":")" + hidden + R"(","name":"Hidden","fields":"[]","is_active":false}})");

  std::vector<std::string> names;
  for (const auto& t : ok("list_record_templates", R"({"specialty":"ophthalmology"})"))
    names.push_back(t["name"].get<std::string>());
  // Being built-in outranks the sort order: refraction has 11 and still comes before Early with
  // -1. Among the practice's own, -1 puts Early first, and Alpha and Zeta, both at 0, follow by
  // name, although Alpha is a general template and Zeta is not.
  EXPECT_EQ(names, (std::vector<std::string>{"recordTemplate.vitals", "recordTemplate.soap", "recordTemplate.progress",
                                             "recordTemplate.ophthal", "recordTemplate.refraction", "Early", "Alpha",
                                             "Zeta"}));
  names.clear();
  for (const auto& t : ok("list_record_templates", R"({"specialty":null})")) names.push_back(t["name"].get<std::string>());
  // Without a specialty only the general templates are listed, not those of all specialties.
  EXPECT_EQ(names, (std::vector<std::string>{"recordTemplate.vitals", "recordTemplate.soap", "recordTemplate.progress",
                                             "Alpha"}));
  // The capital letter matches no specialty, so what remains is the general list: three built-ins
  // and Alpha.
  EXPECT_EQ(template_ids("\"Ophthalmology\"").size(), 4u) << "the specialty is compared exactly";
  // The three general built-ins have the lowest places, so the specialty's own template is the
  // fourth, at index 3.
  EXPECT_EQ(template_ids("\"pediatrics\"")[3], "sys-peds");

  // Shown again by an upsert that leaves is_active out.
  ok("upsert_record_template", R"({"input":{"id":")" + hidden + R"(","name":"Hidden","fields":"[]"}})");
  // Leaving is_active out means active, not "keep as it was": the three built-ins, Alpha and
  // Hidden make five.
  EXPECT_EQ(template_ids("null").size(), 5u);
}

TEST_F(RecordCommands, UserTemplatesMustFollowTheFieldModel) {
  struct Case {
    std::string fields;
    std::string error;  // "" = accepted
  };
  // The message names the field by its position counted from 1, and for a repeated key it is the
  // second use that is reported. Members the model does not know, such as "extra", are accepted.
  // An empty list is a valid template, and a scale whose minimum equals its maximum is not.
  const Case cases[] = {
      {R"([])", ""},
      {R"([{"key":"f1","label":"A","type":"select","options":["x","y"],"placeholder":"p","extra":{"k":1}}])", ""},
      {R"([{"key":"f1","label":"A","type":"scale","min":1,"max":3},{"key":"f2","label":"B","type":"boolean"}])", ""},
      {R"({"key":"f1"})", "The template's fields must be a JSON list."},
      {"not json", "The template's fields must be a JSON list."},
      {R"([5])", "Field 1 of the template is not an object."},
      {R"([{"key":"","label":"A","type":"text"}])",
       R"(Field 1 of the template needs a key of letters, digits, "-" or "_" (up to 64).)"},
      {R"([{"key":"a b","label":"A","type":"text"}])",
       R"(Field 1 of the template needs a key of letters, digits, "-" or "_" (up to 64).)"},
      {R"([{"key":"a","label":"A","type":"text"},{"key":"a","label":"B","type":"text"}])",
       R"(Field 2 of the template repeats the key "a".)"},
      {R"([{"key":"a","label":"  ","type":"text"}])", "Field 1 of the template needs a label."},
      {R"([{"key":"a","label":"A","type":"color"}])",
       "Field 1 of the template needs one of the types text, textarea, number, boolean, select, date or scale."},
      {R"([{"key":"a","label":"A","type":"number","unit":5}])", "Field 1 of the template has a unit that is not text."},
      {R"([{"key":"a","label":"A","type":"select","options":"x,y"}])",
       "Field 1 of the template has choices that are not a list of texts."},
      {R"([{"key":"a","label":"A","type":"scale","min":5,"max":5}])",
       "Field 1 of the template has a scale whose minimum is not below its maximum."},
      {R"([{"key":"a","label":"A","type":"scale","max":"10"}])",
       "Field 1 of the template has a max that is not a number."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string args = json::dump(Json{{"input", {{"name", "T"}, {"fields", c.fields}}}});
    if (c.error.empty()) {
      // The check must not rewrite the text: unknown members and the order of the members come
      // back as they were sent.
      EXPECT_EQ(ok("upsert_record_template", args)["fields"], c.fields) << "stored byte for byte";
    } else {
      EXPECT_EQ(error("upsert_record_template", args), c.error);
    }
  }
  // A blank name gets past the reading of the arguments and is refused by the template's own rule;
  // a missing name already fails while the arguments are read, hence the different kind of
  // message.
  EXPECT_EQ(error("upsert_record_template", R"({"input":{"name":"  ","fields":"[]"}})"), "A template needs a name.");
  EXPECT_EQ(error("upsert_record_template", R"({"input":{"fields":"[]"}})"),
            "invalid args `input` for command `upsert_record_template`: missing field `name`");
}

TEST_F(RecordCommands, TemplateWritesCarryTheirBookkeepingAndAnUnknownIdIsKept) {
  // An id that is not in the table is no error: the template is created under that id and logged
  // as "create". The next upsert with the same id is logged as "update".
  auto made = ok("upsert_record_template", R"({"input":{"id":"my-own","name":"Mine","fields":"[]"}})");
  EXPECT_EQ(json::dump(made), R"({"id":"my-own","specialty":null,"name":"Mine","description":null,"fields":"[]",)"
                              R"("is_system":0,"is_active":1,"sort_order":0})");
  EXPECT_EQ(t.rows("SELECT sync_version FROM record_templates WHERE id = 'my-own'"), (Rows{{"2"}}));
  ok("upsert_record_template", R"({"input":{"id":"my-own","name":"Mine 2","fields":"[]","description":""}})");
  ok("delete_record_template", R"({"id":"my-own"})");
  ok("delete_record_template", R"({"id":"my-own"})");
  EXPECT_EQ(t.rows("SELECT operation FROM sync_changelog WHERE entity_type = 'record_template' ORDER BY rowid"),
            (Rows{{"create"}, {"update"}, {"delete"}, {"delete"}}));
  // Version 2 from the create, then one more each for the update and the two deletes, gives 5.
  // Unlike an empty specialty, an empty description is stored as it is and not as null.
  EXPECT_EQ(t.rows("SELECT sync_version, is_deleted, description FROM record_templates WHERE id = 'my-own'"),
            (Rows{{"5", "1", ""}}));
}

TEST_F(RecordCommands, AMemberWithoutRecordRightsIsRefused) {
  t.sql("INSERT INTO roles (id, name, permissions) VALUES ('role-desk', 'desk', '[\"patients:view\"]')");
  // The staff row refers to the role by its name, "desk", not by its id, and has the same e-mail
  // as the member row below.
  t.sql("INSERT INTO staff (id, first_name, last_name, email, role) VALUES ('s1', 'F', 'D', 'u-front@clinic.test', "
        "'desk')");
  t.sql("INSERT OR REPLACE INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
        "VALUES ('u-front', 'u-front@clinic.test', 'F', 'member', 'active', 'x')");
  // The owner signed in during setup, so that session is cleared before the other member signs in;
  // otherwise the commands below might still run with the owner's rights.
  app->try_state<session_state::SessionState>()->clear_session_value();
  sign_in("u-front");
  EXPECT_EQ(error("get_records_by_patient", R"({"patientId":"p1"})"), "PERMISSION_DENIED: records:view");
  EXPECT_EQ(error("upsert_record_template", R"({"input":{"name":"x","fields":"[]"}})"), "PERMISSION_DENIED: settings:manage");
  // The three are the general built-ins, the same ones the owner gets for a null specialty.
  EXPECT_EQ(ok("list_record_templates", R"({"specialty":null})").size(), 3u) << "the list needs no right";
}

}  // namespace
}  // namespace kalvoro::main
