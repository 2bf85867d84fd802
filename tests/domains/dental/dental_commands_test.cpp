// The odontogram and periodontal charting commands through the gateway with JSON arguments, on a
// real migrated database: which teeth, codes, statuses, surfaces, indications and notes are taken,
// which open findings a new one retires, the strict order of finding and exam times under a held
// clock, the bookkeeping of every write, and that a failing write leaves nothing behind.
#include <gtest/gtest.h>

#include <regex>

#include "core/json.hpp"
#include "domains/dental/perio.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Appended to the number exactly as sent, so tooth -11 is answered with "-11 is not an FDI tooth
// number (...)".
const std::string kFdiMessage = " is not an FDI tooth number (11-18, 21-28, 31-38, 41-48, 51-55, 61-65, 71-75, 81-85)";
const std::string kCodes = "caries, filling, sealant, crown, veneer, bridge, rct, implant, fracture, missing, extract, other";

// Gives each test a signed-in owner and two patients. Most findings go on p1; p2 is there to show
// that charting, retiring and listing stay within one patient.
class DentalCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, not from this one.
    // Without this check the sign-in and the insert would run on a half-built fixture.
    if (HasFatalFailure()) return;
    sign_in_owner();
    // Inserted by plain SQL and not through a command. The tests count on the change log still
    // being empty after this: the refusal test expects 0 rows in it without clearing it first.
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz'), ('p2', 'Luis', 'Paz')");
  }

  // The command takes one argument named input, so callers pass just the inner JSON object and the
  // wrapper is added here. chart_error wraps it the same way, which keeps accepted and refused
  // calls comparable.
  Json chart(const std::string& input) { return ok_json("set_dental_condition", R"({"input":)" + input + "}"); }
  std::string chart_error(const std::string& input) {
    return error("set_dental_condition", R"({"input":)" + input + "}");
  }
  // surface_json is pasted in as raw JSON, so a surface needs its own quotes: R"("O")" charts
  // surface O, while the default null charts a finding on the whole tooth.
  std::string chart_id(int tooth, const std::string& code, const std::string& surface_json = "null",
                       const std::string& patient = "p1") {
    return chart(R"({"patient_id":")" + patient + R"(","tooth_fdi":)" + std::to_string(tooth) +
                 R"(,"condition_code":")" + code + R"(","surface":)" + surface_json + "}")["id"]
        .get<std::string>();
  }
  // id -> open or resolved, from the list the page reads.
  std::map<std::string, bool> open_by_id(const std::string& patient = "p1") {
    // Deleted findings are missing from the list, and operator[] on a missing id yields false, the
    // same as for a retired one. Where the difference matters, ask count() on the returned map.
    std::map<std::string, bool> out;
    for (const auto& f : ok_json("get_dental_conditions", R"({"patientId":")" + patient + R"("})"))
      out[f["id"].get<std::string>()] = f["resolved_at"].is_null();
    return out;
  }
  // Returns the first cell of the first row as text, which is why numbers are compared with
  // strings such as "16". It serves for any single value, not only COUNT, and at() throws when the
  // query gives no row.
  std::string count(const std::string& sql) { return t.rows(sql).at(0).at(0); }
};

TEST_F(DentalCommands, ChartsOnlyFdiTeeth) {
  // The neighbours of the valid ranges. Quadrants 1 to 4 have eight positions and 5 to 8 only
  // five, so 56, 66, 76 and 86 are refused although 16 is a tooth.
  for (int tooth : {10, 19, 20, 29, 49, 50, 56, 59, 86, 90, 0, -11, 9, 100, 66, 76, 89}) {
    EXPECT_EQ(chart_error(R"({"patient_id":"p1","tooth_fdi":)" + std::to_string(tooth) + R"(,"condition_code":"caries"})"),
              std::to_string(tooth) + kFdiMessage);
  }
  // Both ends of the eight ranges, 16 teeth in all.
  for (int tooth : {11, 18, 21, 28, 31, 38, 41, 48, 51, 55, 61, 65, 71, 75, 81, 85}) {
    auto f = chart(R"({"patient_id":"p1","tooth_fdi":)" + std::to_string(tooth) + R"(,"condition_code":"caries"})");
    EXPECT_EQ(f["tooth_fdi"], tooth);
  }
  // Counts the accepted teeth only, so it also shows that the 17 refused calls before them stored
  // nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dental_conditions"), "16");
}

TEST_F(DentalCommands, RefusesInputInTheFixedOrderAndWritesNothing) {
  struct Case {
    const char* input;
    std::string message;
  };
  // Rows with several bad values pin which check speaks first. The first has a bad tooth, code and
  // status and hears only about the tooth; the fourth has a bad status and a bad surface and hears
  // about the status. The blank notes include a no-break space and an em space, so trimming has to
  // know more than ASCII blanks. The unknown patient passes all these checks and is stopped by the
  // database's foreign key.
  const Case cases[] = {
      {R"({"patient_id":"p1","tooth_fdi":19,"condition_code":"Caries","status":""})", "19" + kFdiMessage},
      {R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"Caries"})",
       "'Caries' is not a charted condition (" + kCodes + ")"},
      {R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"caries","status":""})",
       "'' is not a condition status (existing, planned, completed)"},
      {R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"caries","status":"Planned","surface":"x"})",
       "'Planned' is not a condition status (existing, planned, completed)"},
      {R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"caries","surface":""})",
       "'' is not a tooth surface (any combination of M, O, D, B, L)"},
      {R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"caries","surface":"mo"})",
       "'mo' is not a tooth surface (any combination of M, O, D, B, L)"},
      {R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"caries","surface":"X"})",
       "'X' is not a tooth surface (any combination of M, O, D, B, L)"},
      {R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"caries","surface":"MODBLM"})",
       "'MODBLM' is not a tooth surface (any combination of M, O, D, B, L)"},
      {R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"missing","indication":"trauma"})", "invalid_indication"},
      {R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"extract","indication":"Caries"})", "invalid_indication"},
      {R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"other","note":"   "})",
       "an 'other' finding needs a note describing it"},
      {R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"other","note":"\u00a0\u2003\n"})",
       "an 'other' finding needs a note describing it"},
      {R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"other"})", "an 'other' finding needs a note describing it"},
      {R"({"patient_id":"nobody","tooth_fdi":16,"condition_code":"caries"})", "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(chart_error(c.input), c.message) << c.input;
  EXPECT_EQ(count("SELECT COUNT(*) FROM dental_conditions"), "0");
  // A refused finding must not be announced to the sync log either, including the one that got as
  // far as the foreign key.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog"), "0");

  // A value of the wrong type fails while the arguments are decoded. Comparing find() with 0
  // requires the message to start with this text; the two checks after it accept their fragment
  // anywhere.
  EXPECT_EQ(chart_error(R"({"patient_id":"p1","tooth_fdi":16.5,"condition_code":"caries"})").find(
                "invalid args `input` for command `set_dental_condition`"),
            0u);
  EXPECT_NE(chart_error(R"({"patient_id":"p1","condition_code":"caries"})").find("missing field `tooth_fdi`"),
            std::string::npos);
  EXPECT_NE(chart_error(R"("16")").find("struct SetDentalConditionInput"), std::string::npos)
      << chart_error(R"("16")");
}

TEST_F(DentalCommands, StoresWhatWasSentAndDefaultsTheStatus) {
  struct Case {
    const char* input;
    const char* surface;
    const char* status;
    const char* note;
    const char* indication;
  };
  // What is taken and how it is stored. Unknown keys are ignored and a null status counts as left
  // out. A surface keeps its letters in the order sent (DOM stays DOM) and may repeat one (MM). An
  // empty indication becomes NULL, and one sent with a code such as caries is dropped without an
  // error, while missing and extract keep theirs. A note keeps its outer spaces.
  const Case cases[] = {
      {R"({"patient_id":"p1","tooth_fdi":11,"condition_code":"caries","surface":"MOD","extra":1})", "MOD", "existing",
       "<null>", "<null>"},
      {R"({"patient_id":"p1","tooth_fdi":12,"condition_code":"caries","surface":"DOM","status":null})", "DOM",
       "existing", "<null>", "<null>"},
      {R"({"patient_id":"p1","tooth_fdi":13,"condition_code":"filling","surface":"MM","status":"planned"})", "MM",
       "planned", "<null>", "<null>"},
      {R"({"patient_id":"p1","tooth_fdi":14,"condition_code":"sealant","surface":"I","status":"completed"})", "I",
       "completed", "<null>", "<null>"},
      {R"({"patient_id":"p1","tooth_fdi":15,"condition_code":"crown","surface":"FP"})", "FP", "existing", "<null>",
       "<null>"},
      {R"({"patient_id":"p1","tooth_fdi":21,"condition_code":"missing","indication":""})", "<null>", "existing",
       "<null>", "<null>"},
      {R"({"patient_id":"p1","tooth_fdi":22,"condition_code":"missing","indication":"caries"})", "<null>", "existing",
       "<null>", "caries"},
      {R"({"patient_id":"p1","tooth_fdi":23,"condition_code":"extract","indication":"other"})", "<null>", "existing",
       "<null>", "other"},
      {R"({"patient_id":"p1","tooth_fdi":24,"condition_code":"caries","indication":"caries"})", "<null>", "existing",
       "<null>", "<null>"},
      {R"({"patient_id":"p1","tooth_fdi":25,"condition_code":"other","note":" a "})", "<null>", "existing", " a ",
       "<null>"},
  };
  for (const auto& c : cases) {
    auto f = chart(c.input);
    // Fatal, because the query below reads the id out of this answer.
    ASSERT_TRUE(f.is_object()) << c.input;
    // COALESCE turns NULL into a visible marker, so a stored empty string cannot pass for NULL.
    // The row with the empty indication depends on this.
    EXPECT_EQ(t.rows("SELECT COALESCE(surface, '<null>'), status, COALESCE(note, '<null>'), "
                     "COALESCE(indication, '<null>') FROM dental_conditions WHERE id = '" +
                     f["id"].get<std::string>() + "'"),
              (Rows{{c.surface, c.status, c.note, c.indication}}))
        << c.input;
  }
  // The answer: the twelve fields in order, open, charted at the held clock's time.
  auto f = chart(R"({"patient_id":"p1","tooth_fdi":46,"condition_code":"rct","appointment_id":null,"note":"n"})");
  const auto id = f["id"].get<std::string>();
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Compared as text, so the order of the keys counts as well as the values. Only the id differs
  // from run to run and is spliced in.
  EXPECT_EQ(json::dump(f), R"({"id":")" + id +
                               R"(","patient_id":"p1","tooth_fdi":46,"surface":null,"condition_code":"rct",)"
                               R"("status":"existing","appointment_id":null,"detected_at":"2023-11-14 22:13:20.000",)"
                               R"("resolved_at":null,"note":"n","indication":null,"treatment_item_id":null})");
  EXPECT_EQ(t.rows("SELECT entity_type, operation FROM sync_changelog WHERE entity_id = '" + id + "'"),
            (Rows{{"dental_condition", "create"}}));
  // A single create ends at version 2, not 1. The deletion test builds on this when it adds up the
  // later writes of one finding.
  EXPECT_EQ(t.rows("SELECT sync_version, last_modified_device FROM dental_conditions WHERE id = '" + id + "'"),
            (Rows{{"2", ctx->device_id}}));
}

// Times of one tooth only move forward: within one millisecond, and after the clock stepped back.
TEST_F(DentalCommands, DetectionTimesOfAToothAreStrictlyIncreasing) {
  // Three different surfaces, so none of these findings retires another; the time line belongs to
  // the tooth and not to the surface.
  const auto a = chart(R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"caries","surface":"O"})");
  const auto b = chart(R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"filling","surface":"D"})");
  EXPECT_EQ(a["detected_at"], "2023-11-14 22:13:20.000");
  EXPECT_EQ(b["detected_at"], "2023-11-14 22:13:20.001");
  // The clock now reads 22:12:50, before both findings. The next one on tooth 16 therefore takes
  // the newest stored time plus one millisecond, .001 to .002, instead of the clock.
  ctx->manual_clock()->advance(std::chrono::seconds(-30));
  const auto c = chart(R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"crown"})");
  EXPECT_EQ(c["detected_at"], "2023-11-14 22:13:20.002");
  // Another tooth or patient has its own time line; deleted findings still count for theirs.
  EXPECT_EQ(chart(R"({"patient_id":"p1","tooth_fdi":17,"condition_code":"crown"})")["detected_at"],
            "2023-11-14 22:12:50.000");
  EXPECT_EQ(ok_text("delete_dental_condition", R"({"id":")" + c["id"].get<std::string>() + R"("})"), "null");
  // .003 although the finding at .002 was just deleted; reusing .002 would give two findings of
  // one tooth the same time.
  EXPECT_EQ(chart(R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"crown"})")["detected_at"],
            "2023-11-14 22:13:20.003");
  // 22:12:50 plus one hour is later than every stored time of the tooth, so the clock is used
  // again, with no offset carried along.
  ctx->manual_clock()->advance(std::chrono::hours(1));
  EXPECT_EQ(chart(R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"crown"})")["detected_at"],
            "2023-11-14 23:12:50.000");
  // A second rolls over without loss.
  t.sql("UPDATE dental_conditions SET detected_at = '2030-12-31 23:59:59.999' WHERE tooth_fdi = 17");
  // One millisecond after 23:59:59.999 on the last day of the year carries through seconds,
  // minutes, hours, day, month and year.
  EXPECT_EQ(chart(R"({"patient_id":"p1","tooth_fdi":17,"condition_code":"crown"})")["detected_at"],
            "2031-01-01 00:00:00.000");
}

// Which open findings of tooth 16 a new finding retires: same surface text (none matching none),
// any surface for missing and extract; code and status never matter.
TEST_F(DentalCommands, SupersedingMatrix) {
  struct Case {
    const char* code;
    const char* surface;                // JSON
    std::vector<std::string> resolved;  // labels of the fixture's findings the new one retires
  };
  // OM retires nothing because surfaces are compared as text: it is not the open MO. A crown
  // without a surface takes both whole-tooth findings, the planned one included, but leaves O and
  // MO. An extract retires all four even though it names a surface itself.
  const Case cases[] = {
      {"caries", R"("O")", {"O"}},
      {"filling", R"("MO")", {"MO"}},
      {"sealant", R"("OM")", {}},
      {"crown", "null", {"whole", "whole planned"}},
      {"bridge", R"("D")", {}},
      {"missing", "null", {"O", "MO", "whole", "whole planned"}},
      {"extract", R"("O")", {"O", "MO", "whole", "whole planned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.surface);
    // Rows are really removed here, not marked deleted, so each case starts with an empty tooth
    // and its times begin at the clock again.
    t.sql("DELETE FROM sync_changelog; DELETE FROM dental_conditions");
    // Braced initializers run from left to right, so these findings are charted in the order
    // written. That order matters: the missing tooth comes after O and MO and retires both.
    std::map<std::string, std::string> fixture{
        {"O", chart_id(16, "filling", R"("O")")},
        {"MO", chart_id(16, "caries", R"("MO")")},
        {"whole", chart_id(16, "missing")},
        {"other tooth", chart_id(17, "caries", R"("O")")},
        {"other patient", chart_id(16, "caries", R"("O")", "p2")},
    };
    fixture["whole planned"] =
        chart(R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"implant","status":"planned"})")["id"]
            .get<std::string>();
    // The missing tooth above retired O and MO when charted; chart them again so all four are open.
    fixture["O"] = chart_id(16, "filling", R"("O")");
    // Charting O and MO again replaces the ids in the map; the first two findings stay in the
    // table, retired, and are no longer looked at.
    fixture["MO"] = chart_id(16, "caries", R"("MO")");
    // Drops the log rows of the setup, so the counts below belong to the one new finding.
    t.sql("DELETE FROM sync_changelog");
    // Checks the setup before relying on it: a label that was already retired here would later
    // look as if the new finding had retired it.
    auto opened = open_by_id();
    for (const char* label : {"O", "MO", "whole planned", "other tooth"}) ASSERT_TRUE(opened[fixture[label]]) << label;
    // "whole" was retired by "whole planned" (same surface): put it back open to hold two whole-tooth findings.
    t.sql("UPDATE dental_conditions SET resolved_at = NULL WHERE id = '" + fixture["whole"] + "'");

    // The call under test. Everything before it is setup, and everything after it compares its
    // effect with the row of the table.
    const auto fresh = chart_id(16, c.code, c.surface);
    auto now_open = open_by_id();
    EXPECT_TRUE(now_open[fresh]);
    std::vector<std::string> resolved;
    for (const auto& [label, id] : fixture) {
      // The other patient's finding is not in p1's list and would read as retired there, so it is
      // looked up in p2's own list.
      const bool open = label == "other patient" ? open_by_id("p2")[id] : now_open[id];
      if (!open) resolved.push_back(label);
    }
    // The map hands out its labels in sorted order, which puts MO before O, so the expected labels
    // are sorted the same way before comparing.
    auto expected = c.resolved;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(resolved, expected);
    // One change-log row for the new finding and one per retired finding, nothing else.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog WHERE operation = 'create' AND entity_id = '" + fresh + "'"),
              "1");
    // The total rules out updates of findings that were not retired; the loop after it shows that
    // each retired one got exactly one. For the crown that is 2 rows, for the sealant 0.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog WHERE operation = 'update'"),
              std::to_string(expected.size()));
    for (const auto& label : expected)
      EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog WHERE operation = 'update' AND entity_type = "
                      "'dental_condition' AND entity_id = '" +
                      fixture[label] + "'"),
                "1")
          << label;
  }
}

TEST_F(DentalCommands, ListsByToothThenNewestWithRetiredFindingsKept) {
  // Charted as tooth 16, 11, 16, so neither the order of entry nor its reverse gives the expected
  // list. The second finding on surface O retires the first but does not remove it from the list.
  const auto old_o = chart_id(16, "filling", R"("O")");
  const auto tooth11 = chart_id(11, "crown");
  const auto new_o = chart_id(16, "caries", R"("O")");
  auto list = ok_json("get_dental_conditions", R"({"patientId":"p1"})");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], tooth11);
  EXPECT_EQ(list[1]["id"], new_o);
  EXPECT_TRUE(list[1]["resolved_at"].is_null());
  EXPECT_EQ(list[2]["id"], old_o);
  // The time of retirement is the clock's, .000, and not the new finding's detected_at, which was
  // pushed to .001. updated_at gets the same value.
  EXPECT_EQ(list[2]["resolved_at"], "2023-11-14 22:13:20.000");
  EXPECT_EQ(t.rows("SELECT updated_at FROM dental_conditions WHERE id = '" + old_o + "'"),
            (Rows{{"2023-11-14 22:13:20.000"}}));
  EXPECT_EQ(ok_text("get_dental_conditions", R"({"patientId":"nobody"})"), "[]");
  chart_id(12, "caries", "null", "p2");
  EXPECT_EQ(ok_text("get_patients_with_odontograms"), R"(["p1","p2"])");
}

TEST_F(DentalCommands, DeletingRetiresTheSurfacesOtherOpenFindings) {
  // The filling retires the caries on O as it is charted; the one on D has another surface and
  // stays open throughout.
  const auto first = chart_id(16, "caries", R"("O")");
  const auto second = chart_id(16, "filling", R"("O")");
  const auto other_surface = chart_id(16, "caries", R"("D")");
  // Two open findings on one surface, as after findings from two devices met.
  t.sql("UPDATE dental_conditions SET resolved_at = NULL WHERE id = '" + first + "'");
  t.sql("DELETE FROM sync_changelog");
  EXPECT_EQ(ok_text("delete_dental_condition", R"({"id":")" + second + R"("})"), "null");
  auto open = open_by_id();
  EXPECT_FALSE(open.count(second)) << "a deleted finding leaves the list";
  // Deleting the open finding does not bring the older one back as current: it is retired along
  // with it, but stays in the list.
  EXPECT_FALSE(open[first]);
  EXPECT_TRUE(open[other_surface]);
  // Sorting by operation gives a fixed order, delete before update. The finding on D has no row,
  // so it was not touched.
  EXPECT_EQ(t.rows("SELECT entity_id, operation FROM sync_changelog ORDER BY operation"),
            (Rows{{second, "delete"}, {first, "update"}}));

  // A retired finding goes alone; a second delete answers null again; an unknown id fails.
  t.sql("DELETE FROM sync_changelog");
  // The crown has the same empty surface and retires the caries at once, so the finding deleted
  // next is already closed and the crown must stay open.
  const auto retired = chart_id(17, "caries");
  const auto current = chart_id(17, "crown");
  EXPECT_EQ(ok_text("delete_dental_condition", R"({"id":")" + retired + R"("})"), "null");
  EXPECT_TRUE(open_by_id()[current]);
  EXPECT_EQ(ok_text("delete_dental_condition", R"({"id":")" + retired + R"("})"), "null");
  // The versions add up as 2 after the create, 3 when the crown retired it, 4 after the first
  // delete and 5 after the second. Deleting again is therefore still a write, although it answers
  // null both times.
  EXPECT_EQ(count("SELECT sync_version FROM dental_conditions WHERE id = '" + retired + "'"), "5");
  EXPECT_EQ(error("delete_dental_condition", R"({"id":"never"})"),
            "no rows returned by a query that expected to return at least one row");
  // All-deleted patients drop out of the charted list; all-retired ones stay.
  EXPECT_EQ(ok_text("get_patients_with_odontograms"), R"(["p1"])");
  // The only finding of p2, so deleting it leaves that patient with nothing charted.
  const auto only = chart_id(11, "caries", "null", "p2");
  EXPECT_EQ(ok_text("delete_dental_condition", R"({"id":")" + only + R"("})"), "null");
  EXPECT_EQ(ok_text("get_patients_with_odontograms"), R"(["p1"])");
}

// The version bump of the new finding, or of a finding it retires, fails: the whole command is undone.
TEST_F(DentalCommands, AFailedVersionBumpLeavesNothingWritten) {
  const auto before = chart_id(16, "filling", R"("O")");
  // resolved_at is reduced to open or not, which is enough to notice a retirement that was not
  // undone. Ordering by id makes the two snapshots comparable.
  const Rows snapshot = t.rows("SELECT id, resolved_at IS NULL, sync_version FROM dental_conditions ORDER BY id");
  const std::string log_count = count("SELECT COUNT(*) FROM sync_changelog");
  const std::string audit_count = count("SELECT COUNT(*) FROM audit_log");
  const std::string capture_count = count("SELECT COUNT(*) FROM sync_field_capture");

  // Two ways to fail. With <> the trigger hits the new finding, whose row must already exist for
  // its version to be updated; with = it hits the older finding being retired. The closing quote
  // is added after the id below.
  for (const char* when : {"NEW.id <> '", "NEW.id = '"}) {
    SCOPED_TRACE(when);
    // Both rounds use the same trigger name, so the second has to remove the first one's trigger;
    // in the first round there is none yet.
    t.sql("DROP TRIGGER IF EXISTS refuse_bump");
    t.sql(std::string("CREATE TRIGGER refuse_bump BEFORE UPDATE OF sync_version ON dental_conditions WHEN ") + when +
          before + "' BEGIN SELECT RAISE(ABORT, 'bump refused'); END");
    EXPECT_EQ(chart_error(R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"caries","surface":"O"})"),
              "bump refused");
    // Neither the new row nor the retirement of the old finding may survive, and the three
    // bookkeeping tables checked next must be back at their counts too.
    EXPECT_EQ(t.rows("SELECT id, resolved_at IS NULL, sync_version FROM dental_conditions ORDER BY id"), snapshot);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog"), log_count);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), audit_count);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_field_capture"), capture_count);
  }
  t.sql("DROP TRIGGER refuse_bump");
  // The same input goes through once the trigger is gone, so the trigger alone caused the
  // refusals, and the failed attempts did not block later writes.
  EXPECT_TRUE(chart(R"({"patient_id":"p1","tooth_fdi":16,"condition_code":"caries","surface":"O"})").is_object());
}

// ---------------------------------------------------------------------------------------------
// Periodontal charting

class PerioCommands : public DentalCommands {
 protected:
  Json exam(const std::string& patient = "p1") {
    return ok_json("create_perio_exam", R"({"patientId":")" + patient + R"(","note":null})");
  }
  // Wraps the inner object under input, as chart does, and is for calls expected to succeed;
  // refused measurements are sent through error directly.
  Json measure(const std::string& input) { return ok_json("set_perio_measurement", R"({"input":)" + input + "}"); }
};

TEST_F(PerioCommands, ExamDatesAreLocalMillisecondsAndStrictlyIncreasing) {
  const auto first = exam();
  // Exam dates are local time, so the text depends on the machine's time zone and is not written
  // out here. The pattern check that follows pins the shape independently of exam_time.
  EXPECT_EQ(first["exam_date"], db::perio::exam_time(*ctx));
  EXPECT_TRUE(std::regex_match(first["exam_date"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")));
  EXPECT_EQ(json::dump(first), R"({"id":")" + first["id"].get<std::string>() + R"(","patient_id":"p1",)"
                                   R"("appointment_id":null,"exam_date":")" +
                                   first["exam_date"].get<std::string>() +
                                   R"(","examiner_staff_id":null,"note":null})");
  // Same millisecond: one millisecond later, listed first.
  const auto second = exam();
  // SQLite adds the millisecond, so any carry is worked out apart from the code under test. %f
  // prints seconds with three decimals, which gives the same shape as exam_date.
  t.sql("CREATE TEMP TABLE d AS SELECT strftime('%Y-%m-%d %H:%M:%f', '" + first["exam_date"].get<std::string>() +
        "', '+0.001 seconds') AS v");
  EXPECT_EQ(second["exam_date"], t.rows("SELECT v FROM d")[0][0]);
  auto list = ok_json("get_perio_exams", R"({"patientId":"p1"})");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second["id"]);

  // A latest exam (deleted or not) dated in the future is stepped past; one in the past is not.
  EXPECT_EQ(ok_text("delete_perio_exam", R"({"id":")" + second["id"].get<std::string>() + R"("})"), "null");
  // This exam was deleted just before, yet the next one steps past its date: .999 plus one
  // millisecond is 09:41:08.000.
  t.sql("UPDATE perio_exams SET exam_date = '2099-05-02 09:41:07.999' WHERE id = '" +
        second["id"].get<std::string>() + "'");
  EXPECT_EQ(exam()["exam_date"], "2099-05-02 09:41:08.000");
  // Without a WHERE this moves every exam, the 2099 ones too, into the past, so the clock's time
  // is used unchanged.
  t.sql("UPDATE perio_exams SET exam_date = '2001-01-01 00:00:00.000'");
  EXPECT_EQ(exam()["exam_date"], db::perio::exam_time(*ctx));
  // A latest date in another shape is not stepped past.
  t.sql("UPDATE perio_exams SET exam_date = '2099-05-02T09:41:07Z'");
  EXPECT_EQ(exam()["exam_date"], db::perio::exam_time(*ctx));
  EXPECT_EQ(ok_text("get_perio_exams", R"({"patientId":"p2"})"), "[]");
  // The five calls of exam() in this test. Neither the deletion nor the dates changed by SQL
  // affect the number of create rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'perio_exam' AND operation = 'create'"),
            "5");
}

TEST_F(PerioCommands, OneRowPerExamToothAndSiteRewrittenInPlace) {
  const auto e = exam()["id"].get<std::string>();
  auto m = measure(R"({"perio_exam_id":")" + e +
                   R"(","tooth_fdi":16,"site":"MB","pocket_depth_mm":4,"recession_mm":1,"bleeding":1,"mobility":2})");
  // The id is built from the exam, the tooth and the site. Measuring the same place again
  // therefore lands on the same row instead of adding one.
  EXPECT_EQ(json::dump(m), R"({"id":"pm-)" + e +
                               R"(-16-MB","perio_exam_id":")" + e +
                               R"(","tooth_fdi":16,"site":"MB","pocket_depth_mm":4,"recession_mm":1,"bleeding":1,)"
                               R"("suppuration":null,"mobility":2,"furcation":null})");
  // The second write replaces the whole reading and does not merge: mobility 2 and bleeding 1 are
  // gone because they were not sent again.
  auto again = measure(R"({"perio_exam_id":")" + e + R"(","tooth_fdi":16,"site":"MB","pocket_depth_mm":5})");
  EXPECT_EQ(again["id"], m["id"]);
  EXPECT_TRUE(again["mobility"].is_null()) << "a reading left out is stored empty";
  EXPECT_TRUE(again["bleeding"].is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM perio_measurements"), "1");
  // Should both rows carry the same created_at, the operation decides, and create sorts before
  // update.
  EXPECT_EQ(t.rows("SELECT operation FROM sync_changelog WHERE entity_type = 'perio_measurement' ORDER BY created_at, "
                   "operation"),
            (Rows{{"create"}, {"update"}}));

  // Values, teeth and sites are the page's to check; they are stored as sent. Site order per tooth.
  for (const char* site : {"L", "XY", "DL", "B", "AA", "ML", "DB"})
    measure(R"({"perio_exam_id":")" + e + R"(","tooth_fdi":16,"site":")" + site + R"(","bleeding":0})");
  // Tooth 99 and a depth of 40 mm are stored without complaint, unlike in set_dental_condition,
  // which checks its teeth.
  measure(R"({"perio_exam_id":")" + e + R"(","tooth_fdi":99,"site":"XY","pocket_depth_mm":40})");
  measure(R"({"perio_exam_id":")" + e + R"(","tooth_fdi":11,"site":"DL","pocket_depth_mm":2})");
  std::vector<std::string> order;
  for (const auto& row : ok_json("get_perio_measurements", R"({"examId":")" + e + R"("})"))
    order.push_back(std::to_string(row["tooth_fdi"].get<int>()) + row["site"].get<std::string>());
  // Teeth ascend, and within a tooth the sites run MB, B, DB, ML, L, DL. Unknown sites follow in
  // alphabetical order: AA comes before XY although XY was sent first.
  EXPECT_EQ(order, (std::vector<std::string>{"11DL", "16MB", "16B", "16DB", "16ML", "16L", "16DL", "16AA", "16XY",
                                             "99XY"}));

  // Whole numbers only; a site is a short code.
  for (const char* bad : {R"("pocket_depth_mm":2.5)", R"("bleeding":true)"})
    EXPECT_EQ(error("set_perio_measurement",
                    R"({"input":{"perio_exam_id":")" + e + R"(","tooth_fdi":16,"site":"B",)" + bad + "}}")
                  .find("invalid args `input` for command `set_perio_measurement`"),
              0u)
        << bad;
  // Nine times MB makes 18 characters, two over the limit. Length is checked even though unknown
  // site names are accepted.
  EXPECT_EQ(error("set_perio_measurement",
                  R"({"input":{"perio_exam_id":")" + e + R"(","tooth_fdi":16,"site":"MBMBMBMBMBMBMBMBMB"}})"),
            "A site is 1 to 16 characters (got 18).");
  EXPECT_NE(error("set_perio_measurement", R"({"input":"x"})").find("struct SetPerioMeasurementInput"),
            std::string::npos);
}

TEST_F(PerioCommands, ADeletedExamTakesItsMeasurementsOutOfViewAndRefusesMore) {
  const auto e = exam()["id"].get<std::string>();
  measure(R"({"perio_exam_id":")" + e + R"(","tooth_fdi":16,"site":"MB","bleeding":1})");
  EXPECT_EQ(ok_text("delete_perio_exam", R"({"id":")" + e + R"("})"), "null");
  EXPECT_EQ(ok_text("get_perio_exams", R"({"patientId":"p1"})"), "[]");
  EXPECT_EQ(ok_text("get_perio_measurements", R"({"examId":")" + e + R"("})"), "[]");
  // The measurement is not marked deleted itself; it disappears from view only because its exam
  // is. Code that reads this table directly has to look at the exam as well.
  EXPECT_EQ(count("SELECT is_deleted FROM perio_measurements"), "0") << "the rows themselves stay";
  const std::string none = "no rows returned by a query that expected to return at least one row";
  // A deleted exam and an unknown one are refused with the same message, so a caller cannot tell
  // them apart by it.
  EXPECT_EQ(error("set_perio_measurement",
                  R"({"input":{"perio_exam_id":")" + e + R"(","tooth_fdi":16,"site":"B","bleeding":1}})"),
            none);
  EXPECT_EQ(error("set_perio_measurement",
                  R"({"input":{"perio_exam_id":"unknown","tooth_fdi":16,"site":"B","bleeding":1}})"),
            none);
  EXPECT_EQ(count("SELECT COUNT(*) FROM perio_measurements"), "1");
  EXPECT_EQ(ok_text("delete_perio_exam", R"({"id":")" + e + R"("})"), "null") << "deleting again is no error";
  EXPECT_EQ(error("delete_perio_exam", R"({"id":"unknown"})"), none);
  EXPECT_EQ(error("create_perio_exam", R"({"patientId":"nobody"})"), "FOREIGN KEY constraint failed");
  // The one row is the deleted exam, which is still stored; the exam for the unknown patient left
  // none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM perio_exams"), "1");
}

// A measurement and its bookkeeping go together: a failed bump leaves neither.
TEST_F(PerioCommands, AFailedVersionBumpLeavesNoMeasurement) {
  // Created before the triggers exist, because creating an exam updates its version too and would
  // be refused by the second one.
  const auto e = exam()["id"].get<std::string>();
  const std::string log_count = count("SELECT COUNT(*) FROM sync_changelog");
  // No WHEN clause is needed: the table is empty, so the only version update that can occur is
  // that of the measurement being written.
  t.sql("CREATE TRIGGER refuse_bump BEFORE UPDATE OF sync_version ON perio_measurements "
        "BEGIN SELECT RAISE(ABORT, 'bump refused'); END");
  EXPECT_EQ(error("set_perio_measurement",
                  R"({"input":{"perio_exam_id":")" + e + R"(","tooth_fdi":16,"site":"B","bleeding":1}})"),
            "bump refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM perio_measurements"), "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog"), log_count);
  t.sql("DROP TRIGGER refuse_bump");
  t.sql("CREATE TRIGGER refuse_exam BEFORE UPDATE OF sync_version ON perio_exams "
        "BEGIN SELECT RAISE(ABORT, 'bump refused'); END");
  EXPECT_EQ(error("create_perio_exam", R"({"patientId":"p1"})"), "bump refused");
  // Only the exam from the start of the test remains; the refused one was rolled back with its
  // failed version update.
  EXPECT_EQ(count("SELECT COUNT(*) FROM perio_exams"), "1");
}

}  // namespace
}  // namespace kalvoro::main
