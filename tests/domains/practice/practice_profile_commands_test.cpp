// The practice profile and member specialty commands through the gateway with JSON arguments, on a
// real migrated database: the default record, partial saves, the scheme check, stored texts kept as
// sent, the bookkeeping of each save, and who may write a member's specialty and licence.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "session_state.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using kalvoro::testing::call;
using Rows = std::vector<std::vector<std::string>>;

// Sends commands as JSON text, compares the JSON answers, then reads the tables directly to see
// what was stored and logged. SetUp seeds three members with different rights and signs in the
// owner, so a test starts out able to write and changes the session when it wants a refusal. The
// profile is a single row with the id singleton, while specialties have one row per user id. Some
// tests edit rows with SQL between commands to reach a state such as a hidden row, and those edits
// leave no change-log entry that the later checks would have to count.
constexpr const char* kDefaultProfile =
    R"({"id":"singleton","specialties":null,"tooth_numbering":"fdi","dental_image_types":null,"document_categories":null})";

class ProfileCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so this one has to stop by
    // itself before it touches a database that may not be there.
    if (HasFatalFailure()) return;
    t.sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) VALUES "
          "('u-owner', 'owner@clinic.test', 'O', 'owner', 'active', 'x'), "
          "('u-nurse', 'nurse@clinic.test', 'N', 'member', 'active', 'x'), "
          "('u-head', 'head@clinic.test', 'H', 'member', 'active', 'x')");
    // The staff rows below link a member to a role: the email matches the mirror row and the role
    // text matches the role name. So u-nurse gets records:view and u-head gets staff:manage, while
    // u-owner has no staff row and relies on being the owner.
    t.sql("INSERT INTO roles (id, name, permissions) VALUES ('role-n', 'nurse', '[\"records:view\"]'), "
          "('role-h', 'head', '[\"staff:manage\"]')");
    t.sql("INSERT INTO staff (id, first_name, last_name, email, role) VALUES "
          "('s1', 'Ana', 'Ruiz', 'nurse@clinic.test', 'nurse'), ('s2', 'Eva', 'Paz', 'head@clinic.test', 'head')");
    // Signing in comes last so that the owner's access is worked out from rows that already exist.
    sign_in("u-owner");
  }

  // The answer as compact text, failing the test on an error.
  std::string ok(const std::string& name, const std::string& args = "{}") { return ok_text(name, args); }
  // There is no filter on id or is_deleted, so a second row or a hidden one would show up here.
  // SQL NULL reads as "<null>", which keeps it apart from a stored empty text.
  Rows profile_row() {
    return t.rows("SELECT specialties, tooth_numbering, dental_image_types, document_categories FROM practice_profile");
  }
};

TEST_F(ProfileCommands, AnEmptyTableReadsAsTheDefaultProfile) {
  EXPECT_EQ(ok("get_practice_profile"), kDefaultProfile);
  EXPECT_EQ(ok("save_practice_profile", R"({})"), "null");
  // A null argument counts as not given. It does not clear the column, and with both null there is
  // nothing to save.
  EXPECT_EQ(ok("save_practice_profile", R"({"specialties":null,"toothNumbering":null})"), "null");
  EXPECT_EQ(profile_row(), Rows{}) << "a save with nothing to save creates no row";
  // The change log stays empty too, so an empty save sends nothing to other devices.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog"), (Rows{{"0"}}));
}

TEST_F(ProfileCommands, SavesChangeOnlyTheColumnsTheyAreGiven) {
  // An empty list is a value, unlike null: it creates the row and is stored as the text []. The
  // numbering was not given and takes its default, fdi.
  EXPECT_EQ(ok("save_practice_profile", R"({"specialties":[]})"), "null");
  EXPECT_EQ(profile_row(), (Rows{{"[]", "fdi", "<null>", "<null>"}}));
  ok("save_practice_profile", R"({"toothNumbering":"palmer"})");
  EXPECT_EQ(profile_row(), (Rows{{"[]", "palmer", "<null>", "<null>"}}));
  // The list is stored as compact JSON text with the accented letter unescaped. The two commands
  // after it take text that is already JSON and keep it without parsing, which is why "not json {"
  // is accepted.
  ok("save_practice_profile", R"({"specialties":["dental","pediatrics","Odontología"]})");
  ok("save_dental_image_types", R"({"typesJson":"[]"})");
  ok("save_document_categories", R"({"categoriesJson":"not json {"})");
  // The stored columns come back as strings, not as nested arrays, so the quotes inside
  // specialties are escaped.
  EXPECT_EQ(ok("get_practice_profile"),
            R"({"id":"singleton","specialties":"[\"dental\",\"pediatrics\",\"Odontología\"]","tooth_numbering":"palmer",)"
            R"("dental_image_types":"[]","document_categories":"not json {"})");
  ok("save_tooth_numbering", R"({"numbering":"universal"})");
  EXPECT_EQ(profile_row(), (Rows{{R"(["dental","pediatrics","Odontología"])", "universal", "[]", "not json {"}}));
}

TEST_F(ProfileCommands, EachFirstSaveCreatesTheRowWithTheDefaults) {
  struct Case {
    const char* command;
    const char* args;
    Rows row;
  } cases[] = {
      {"save_practice_profile", R"({"toothNumbering":"palmer"})", {{"<null>", "palmer", "<null>", "<null>"}}},
      {"save_tooth_numbering", R"({"numbering":"palmer"})", {{"<null>", "palmer", "<null>", "<null>"}}},
      {"save_dental_image_types", R"({"typesJson":"[{\"key\":\"bitewing\"}]"})",
       {{"<null>", "fdi", R"([{"key":"bitewing"}])", "<null>"}}},
      {"save_document_categories", R"({"categoriesJson":""})", {{"<null>", "fdi", "<null>", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Emptying the tables makes the next save a first save again. field_timestamps is left alone,
    // so its rows add up over the cases and are checked after the loop.
    t.sql("DELETE FROM practice_profile; DELETE FROM sync_changelog; DELETE FROM audit_log");
    EXPECT_EQ(ok(c.command, c.args), "null");
    EXPECT_EQ(profile_row(), c.row);
    // The write travels: version, device, one change-log row and one audit row, in one transaction.
    EXPECT_EQ(t.rows("SELECT sync_version, last_modified_device, is_deleted FROM practice_profile"),
              (Rows{{"2", ctx->device_id, "0"}}));
    // One save gives one log row, and it says create because the profile row did not exist before.
    EXPECT_EQ(t.rows("SELECT entity_type, entity_id, operation FROM sync_changelog"),
              (Rows{{"practice_profile", "singleton", "create"}}));
    EXPECT_EQ(t.rows("SELECT action, entity_type, entity_id FROM audit_log"),
              (Rows{{"mutate", "practice_profile", "singleton"}}));
  }
  // The row of the last case is still there, so this save is an update. It sets two columns but
  // adds a single log row, taking the version from 2 to 3.
  ok("save_practice_profile", R"({"specialties":["dental"],"toothNumbering":"fdi"})");
  EXPECT_EQ(t.rows("SELECT operation, sync_version FROM sync_changelog ORDER BY sync_version"),
            (Rows{{"create", "2"}, {"update", "3"}}));
  // These are the stamps gathered over the four cases and the save above, sorted by name. A column
  // missing here would mean that its save left no field stamp.
  EXPECT_EQ(t.rows("SELECT field_name FROM field_timestamps WHERE entity_type = 'practice_profile' ORDER BY 1"),
            (Rows{{"dental_image_types"}, {"document_categories"}, {"specialties"}, {"tooth_numbering"}}));
}

TEST_F(ProfileCommands, OnlyTheSchemeCommandChecksTheScheme) {
  ok("save_tooth_numbering", R"({"numbering":"fdi"})");
  // The match is exact: other capitals, a blank at either end, a trailing newline and the empty
  // text are all refused, and the error repeats the text as it was sent.
  for (const char* bad : {"FDI", " fdi", "fdi ", "Palmer", "universal\n", "iso", ""}) {
    // Building the arguments as a JSON object escapes the newline in "universal\n"; pasted raw
    // into the text it would be invalid JSON.
    nlohmann::json args = {{"numbering", bad}};
    EXPECT_EQ(error("save_tooth_numbering", args.dump()), std::string("unknown tooth numbering: ") + bad);
  }
  EXPECT_EQ(profile_row(), (Rows{{"<null>", "fdi", "<null>", "<null>"}}));
  // The one log row belongs to the accepted fdi save at the top.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM sync_changelog"), (Rows{{"1"}})) << "nothing written for a refused scheme";

  // The same column takes any text through this command, so readers of the profile cannot count on
  // one of the known schemes.
  ok("save_practice_profile", R"({"toothNumbering":"FDI "})");
  EXPECT_EQ(profile_row(), (Rows{{"<null>", "FDI ", "<null>", "<null>"}}));
}

TEST_F(ProfileCommands, HiddenAndOddRowsReadAsStored) {
  ok("save_practice_profile", R"({"specialties":["dental"]})");
  // SQL is used because a null sent through the command would be ignored. The read then gives null
  // for the numbering; the default fdi stands in for a missing row, not for a NULL column.
  t.sql("UPDATE practice_profile SET tooth_numbering = NULL");
  EXPECT_EQ(ok("get_practice_profile"),
            R"({"id":"singleton","specialties":"[\"dental\"]","tooth_numbering":null,"dental_image_types":null,"document_categories":null})");
  // A soft-deleted row stays hidden; saves keep updating it.
  t.sql("UPDATE practice_profile SET is_deleted = 1");
  EXPECT_EQ(ok("get_practice_profile"), kDefaultProfile);
  // The save succeeds on the hidden row but leaves is_deleted at 1, so the read still gives the
  // default. Member specialties differ: there a write brings the row back.
  ok("save_tooth_numbering", R"({"numbering":"palmer"})");
  EXPECT_EQ(ok("get_practice_profile"), kDefaultProfile);
  EXPECT_EQ(t.rows("SELECT tooth_numbering, is_deleted FROM practice_profile"), (Rows{{"palmer", "1"}}));
}

TEST_F(ProfileCommands, ArgumentsOfTheWrongShapeAreRefusedBeforeWriting) {
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  } cases[] = {
      {"save_practice_profile", R"({"specialties":"dental"})", "specialties"},
      {"save_practice_profile", R"({"specialties":["dental",1]})", "specialties"},
      {"save_practice_profile", R"({"toothNumbering":7})", "toothNumbering"},
      {"save_tooth_numbering", R"({})", "numbering"},
      {"save_dental_image_types", R"({"typesJson":[]})", "typesJson"},
      {"save_document_categories", R"({})", "categoriesJson"},
  };
  for (const auto& c : cases) {
    // Just the start of the message is compared, up to the command name, because the rest depends
    // on the kind of mistake. One number in the specialties list refuses the whole list.
    EXPECT_TRUE(error(c.command, c.args).starts_with(std::string("invalid args `") + c.key + "` for command `" + c.command + "`"))
        << c.command << " " << c.args;
  }
  EXPECT_EQ(profile_row(), Rows{});
}

TEST_F(ProfileCommands, SavingNeedsTheSettingsRightReadingDoesNot) {
  sign_in("u-nurse");
  EXPECT_EQ(ok("get_practice_profile"), kDefaultProfile);
  for (const char* command : {"save_practice_profile", "save_tooth_numbering", "save_dental_image_types",
                              "save_document_categories"}) {
    // One argument object serves the four commands. It has neither specialties nor toothNumbering,
    // so save_practice_profile is refused for the missing right even though it was given no value
    // to save.
    EXPECT_EQ(error(command, R"({"numbering":"fdi","typesJson":"[]","categoriesJson":"[]"})"),
              "PERMISSION_DENIED: settings:manage");
  }
}

// ---- member specialties ------------------------------------------------------------------------

TEST_F(ProfileCommands, MemberRowsWithoutRowsOrHidden) {
  EXPECT_EQ(ok("get_member_specialty", R"({"userId":"u-owner"})"), "null");
  EXPECT_EQ(ok("list_member_specialties"), "[]");
  EXPECT_TRUE(error("get_member_specialty", R"({})").starts_with("invalid args `userId`"));
  // The id column holds the user id. Both reads must treat this hidden row as if it were absent.
  t.sql("INSERT INTO member_specialties (id, specialties, is_deleted) VALUES ('u-gone', '[\"x\"]', 1)");
  EXPECT_EQ(ok("get_member_specialty", R"({"userId":"u-gone"})"), "null");
  EXPECT_EQ(ok("list_member_specialties"), "[]");
}

TEST_F(ProfileCommands, SpecialtyAndLicenceAreWrittenApart) {
  EXPECT_EQ(ok("set_member_license", R"({"userId":"u-owner","licenseNumber":" \u00a0CED-1234\u3000\n"})"), "null");
  EXPECT_EQ(ok("get_member_specialty", R"({"userId":"u-owner"})"),
            R"({"user_id":"u-owner","specialties":null,"license_number":"CED-1234"})");
  ok("set_member_specialty", R"({"userId":"u-owner","specialties":["dental"]})");
  EXPECT_EQ(ok("get_member_specialty", R"({"userId":"u-owner"})"),
            R"({"user_id":"u-owner","specialties":"[\"dental\"]","license_number":"CED-1234"})");
  // An empty list is stored as [], not as NULL, and the licence stays.
  ok("set_member_specialty", R"({"userId":"u-owner","specialties":[]})");
  EXPECT_EQ(t.rows("SELECT specialties, license_number FROM member_specialties"), (Rows{{"[]", "CED-1234"}}));

  // A blank, null or missing licence number clears it and leaves the specialties.
  for (const char* args : {R"({"userId":"u-owner","licenseNumber":" \t "})", R"({"userId":"u-owner","licenseNumber":null})",
                           R"({"userId":"u-owner"})"}) {
    // Puts a number back so that each of the three argument forms has something to clear. Being
    // plain SQL, it changes neither the version nor the log.
    t.sql("UPDATE member_specialties SET license_number = 'L'");
    EXPECT_EQ(ok("set_member_license", args), "null");
    EXPECT_EQ(t.rows("SELECT specialties, license_number FROM member_specialties"), (Rows{{"[]", "<null>"}})) << args;
  }
  // Leaving out the list is an error here, whereas leaving out the licence number clears it.
  EXPECT_TRUE(error("set_member_specialty", R"({"userId":"u-owner"})").starts_with("invalid args `specialties`"));
  EXPECT_TRUE(error("set_member_license", R"({"userId":"u-owner","licenseNumber":5})").starts_with("invalid args `licenseNumber`"));

  // Six accepted writes: the first licence creates the row, then come two specialty saves and
  // three clearings. The two refused calls add nothing.
  EXPECT_EQ(t.rows("SELECT operation FROM sync_changelog WHERE entity_type = 'member_specialty' ORDER BY sync_version"),
            (Rows{{"create"}, {"update"}, {"update"}, {"update"}, {"update"}, {"update"}}));
  // The version starts at 1 and goes up by one per accepted write, so six writes give 7.
  EXPECT_EQ(t.rows("SELECT sync_version, last_modified_device FROM member_specialties"), (Rows{{"7", ctx->device_id}}));
}

TEST_F(ProfileCommands, EitherWriteRevivesAHiddenRowKeepingTheOtherColumn) {
  struct Case {
    const char* args_command;
    const char* args;
    Rows row;
  } cases[] = {
      {"set_member_specialty", R"({"userId":"u-owner","specialties":["dental"]})", {{"[\"dental\"]", "L-9", "0"}}},
      {"set_member_license", R"({"userId":"u-owner","licenseNumber":"L-10"})", {{"[\"old\"]", "L-10", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args_command);
    t.sql("DELETE FROM member_specialties; DELETE FROM sync_changelog");
    // The hidden row has old values in both columns, which shows whether the column that is not
    // written survives the revival.
    t.sql("INSERT INTO member_specialties (id, specialties, license_number, is_deleted) VALUES ('u-owner', '[\"old\"]', 'L-9', 1)");
    ok(c.args_command, c.args);
    EXPECT_EQ(t.rows("SELECT specialties, license_number, is_deleted FROM member_specialties"), c.row);
    // Bringing a row back is logged as restore, not as create or update.
    EXPECT_EQ(t.rows("SELECT operation FROM sync_changelog"), (Rows{{"restore"}}));
  }
}

TEST_F(ProfileCommands, AMemberWritesTheirOwnRowOthersNeedTheStaffRight) {
  struct Case {
    std::optional<std::string> session;  // none: nobody signed in
    std::string user_id;
    bool allowed;
  } cases[] = {
      {"u-nurse", "u-nurse", true},   {"u-nurse", "u-owner", false}, {"u-nurse", "", false},
      {"u-nurse", "U-NURSE", false},  {"u-head", "u-nurse", true},   {"u-head", "", true},
      {"u-owner", "u-head", true},    {std::nullopt, "u-nurse", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.session ? *c.session : "nobody") + " writing '" + c.user_id + "'");
    // Without this, rows from an earlier case would hide whether the current one was allowed to
    // write.
    t.sql("DELETE FROM member_specialties");
    if (c.session) {
      sign_in(*c.session);
    } else {
      // Clearing the session value is followed by a refresh so that the access held in the app
      // matches the missing session and not the member of the case before.
      app->try_state<session_state::SessionState>()->clear_session_value();
      refresh_access_role(*app);
    }
    for (const char* command : {"set_member_specialty", "set_member_license"}) {
      // The object holds the keys of both commands, and each picks its own. The inner braces
      // around "dental" make a one-element array, not a plain string.
      nlohmann::json args = {{"userId", c.user_id}, {"specialties", {"dental"}}, {"licenseNumber", "L-1"}};
      auto r = call(*gateway, command, args.dump());
      if (c.allowed) {
        EXPECT_EQ(r, Result<std::string>("null")) << command;
      } else {
        EXPECT_EQ(r, Result<std::string>(fail("PERMISSION_DENIED: staff:manage"))) << command;
      }
    }
    // The id is stored as sent, even the empty one that u-head may write. Own-row matching
    // respects case, so u-nurse is refused for U-NURSE.
    const Rows written = c.allowed ? Rows{{c.user_id, "[\"dental\"]", "L-1"}} : Rows{};
    EXPECT_EQ(t.rows("SELECT id, specialties, license_number FROM member_specialties"), written);
  }
  // Reading needs nothing.
  sign_in("u-nurse");
  // The last case wrote nothing after the table was emptied, so this is the one row the list can
  // return.
  ok("set_member_specialty", R"({"userId":"u-nurse","specialties":["general"]})");
  EXPECT_EQ(ok("list_member_specialties"), R"([{"user_id":"u-nurse","specialties":"[\"general\"]","license_number":null}])");
}

}  // namespace
}  // namespace kalvoro::main
