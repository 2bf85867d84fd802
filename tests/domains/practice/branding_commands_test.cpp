// The branding commands through the gateway with JSON arguments: the answer's form, the partial
// save and its refusals, the one-time import of a legacy branding file, where the row lives once an
// organization is active, and the cloud name taken over into it.
#include <gtest/gtest.h>

#include <fstream>

#include "core/app_context.hpp"
#include "core/json.hpp"
#include "domains/practice/branding.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"
#include "gateway/file_access.hpp"
#include "gateway/picked_paths.hpp"
#include "session_state.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using kalvoro::testing::call;
using Rows = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;

// Each test sends commands with JSON text and then reads the tables directly, so it checks both
// the answer and what was stored. Tests that never call switch_to stay on the database the base
// fixture set up; the others move between personal.db and organization files. The helpers look up
// the active pool on each call, so the same query reads a different file after a switch.
class BrandingCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below would go on with a half-built app.
    if (HasFatalFailure()) return;
    pools = app->try_state<db::DatabasePool>();
    // The folders the tests save as the acquisition folder, as the folder dialog returned them.
    for (const char* folder : {"/srv/scans", "/mnt/xray"}) picked->record(folder);
    app->manage(picked);
    become_owner();
  }

  // The owner of whatever database is active.
  void become_owner() {
    // Each database has its own member table, so this runs again after each switch. OR REPLACE
    // lets it run on a file that already holds the owner, as when a test returns to org-1.
    sql(active_pool(),
        "INSERT OR REPLACE INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
        "VALUES ('u-owner', 'o@clinic.test', 'O', 'owner', 'active', 'x')");
    sign_in("u-owner");
  }

  // Makes personal.db (no organization) or the organization's file the active database, as the
  // program does when the member switches.
  void switch_to(const std::optional<std::string>& organization) {
    // Created on the first switch and then reused, so later switches act on the same object the
    // app was given.
    if (!active) {
      active = std::make_shared<db::ActiveDatabase>();
      app->manage(active);
    }
    auto opened = db::open_and_initialize_database(*ctx, *active, *pools, organization);
    // This assertion leaves only switch_to. The calling test carries on, so later failures there
    // may just follow from this one.
    ASSERT_TRUE(opened.has_value()) << opened.error();
    become_owner();
  }

  // Taken anew on each call: a handle kept from before a switch_to would still point at the
  // earlier database.
  db::PoolHandle active_pool() { return *pools->take(); }
  // Reaches personal.db whichever database is active, which lets a test check that an
  // organization's write did or did not touch it. On failure it records the error and returns
  // null.
  db::PoolHandle personal_pool() {
    auto p = db::branding::open_branding_database(*ctx);
    EXPECT_TRUE(p.has_value()) << p.error();
    return p ? *p : nullptr;
  }

  // Writes past the commands, so no validation, version step or change record comes with it; tests
  // use this to plant states a save would refuse. It returns void because ASSERT macros need that.
  static void sql(const db::PoolHandle& pool, const std::string& text) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto r = conn->get().exec(text);
    ASSERT_TRUE(r.has_value()) << r.error() << "\n" << text;
  }
  // Uses EXPECT and an early return, as ASSERT cannot be used in a function that returns a value.
  // Cells come back as text: a NULL is "<null>" and a real 16 is "16.0".
  static Rows rows(const db::PoolHandle& pool, const std::string& q) {
    auto conn = pool->acquire();
    EXPECT_TRUE(conn.has_value()) << conn.error();
    if (!conn) return {};
    return kalvoro::testing::query_rows(conn->get(), q);
  }
  Rows rows(const std::string& q) { return rows(active_pool(), q); }

  // Keeps the answer as text for checks that parsing would blur, such as 16 against 16.0 or the
  // order and spacing of the output.
  std::string raw(const std::string& name, const std::string& args = "{}") { return ok_text(name, args); }
  Json ok(const std::string& name, const std::string& args = "{}") { return ok_json(name, args); }
  // Takes the inner object as JSON text and wraps it, so save("{}") sends {"branding":{}}. A
  // successful save answers null.
  void save(const std::string& fields) { EXPECT_EQ(raw("save_branding", R"({"branding":)" + fields + "}"), "null"); }

  fs::path data_dir() const { return ctx->paths.data_dir; }
  // Binary mode keeps the bytes as given, including the invalid UTF-8 one test needs. An existing
  // file is replaced, and the stream closes on return, before a command reads it.
  void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }

  std::shared_ptr<db::DatabasePool> pools;
  std::shared_ptr<PickedPaths> picked = std::make_shared<PickedPaths>();
  std::shared_ptr<db::ActiveDatabase> active;
};

// The exact key order of the get_branding answer. The array form of the legacy file is read by
// position in the same order, where the fourth element is primary_color.
const std::vector<std::string> kFieldOrder = {
    "practice_name", "tagline", "logo_path", "primary_color", "secondary_color", "accent_color", "contact_email",
    "contact_phone", "address", "city", "state", "postal_code", "country", "phone", "email", "website", "tax_id",
    "invoice_footer", "default_tax_rate", "default_tax_name", "default_patient_id_type", "default_currency",
    "card_colors", "text_color_mode", "text_color", "tax_base", "tax_rounding", "regimen_fiscal", "fiscal_name",
    "acquisition_folder", "invoice_thank_you"};

TEST_F(BrandingCommands, FreshDatabaseHasNoBrandingAndAnEmptySaveWritesNothing) {
  EXPECT_EQ(raw("get_branding"), "null");
  EXPECT_EQ(raw("is_setup_complete"), "false");
  // A save without fields succeeds but creates no row, so setup does not count as started and
  // nothing is queued for sync.
  save("{}");
  EXPECT_EQ(raw("get_branding"), "null");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM branding"), (Rows{{"0"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'branding'"), (Rows{{"0"}}));
  EXPECT_FALSE(fs::exists(data_dir() / "personal.db")) << "personal.db is the active database only when chosen";
}

TEST_F(BrandingCommands, SaveThenGetAnswersEveryFieldInOrderAndRecordsTheWrite) {
  // The card colours are sent with profit first and the tax rate as a whole number, so the checks
  // below can tell a normalized answer from an echo of the input.
  save(R"({"practice_name":"Clínica Sol","primary_color":"#112233","default_tax_rate":16,"tax_rounding":"up",
           "card_colors":{"profit":"#000006","patients":"#000001","today":"#000002","week":"#000003",
                          "completed":"#000004","revenue":"#000005"},"acquisition_folder":"/srv/scans"})");
  const std::string text = raw("get_branding");
  // Checked on the raw text because a parsed 16.0 equals 16 and the difference would be lost.
  EXPECT_NE(text.find(R"("default_tax_rate":16.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("card_colors":{"patients":"#000001","today":"#000002","week":"#000003",)"
                      R"("completed":"#000004","revenue":"#000005","profit":"#000006"},)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(' '), text.find("Sol") - 1) << "compact: the only blank is the name's";
  const Json b = json::parse(text)->value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : b.items()) keys.push_back(k);
  // Works only because Json keeps keys in the order they were read; a type that sorts its keys
  // could not show this.
  EXPECT_EQ(keys, kFieldOrder);
  EXPECT_EQ(b["practice_name"], "Clínica Sol");
  EXPECT_EQ(b["tagline"], Json(nullptr));
  EXPECT_EQ(b["acquisition_folder"], "/srv/scans");
  EXPECT_EQ(raw("is_setup_complete"), "true");

  const std::string now = "2023-11-14T22:13:20+00:00";  // the test clock
  // A first save ends at version 2, not 1: the save adds its step to a new row as well. The card
  // colours are stored as one text in the fixed order, not the order sent.
  EXPECT_EQ(rows("SELECT id, created_at, updated_at, sync_version, last_modified_device, is_deleted, card_colors "
                 "FROM branding"),
            (Rows{{"singleton", now, now, "2", ctx->device_id, "0",
                   R"({"patients":"#000001","today":"#000002","week":"#000003","completed":"#000004",)"
                   R"("revenue":"#000005","profit":"#000006"})"}}));
  const auto log = rows("SELECT entity_type, entity_id, operation, sync_version, data FROM sync_changelog");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ((std::vector<std::string>{log[0].begin(), log[0].begin() + 4}),
            (std::vector<std::string>{"branding", "singleton", "update", "2"}));
  auto data = json::parse(log[0][4]);
  ASSERT_TRUE(data.has_value()) << log[0][4];
  // The six are practice_name, primary_color, default_tax_rate, tax_rounding, card_colors and
  // acquisition_folder. The other fields of the record stay out of the change, so it does not
  // carry values the user never touched.
  EXPECT_EQ(data->value().size(), 6u) << "the change is the fields sent";
  EXPECT_EQ(data->value()["default_tax_rate"], 16);
  EXPECT_EQ(rows("SELECT action FROM audit_log WHERE entity_type = 'branding'"), (Rows{{"mutate"}}));
}

TEST_F(BrandingCommands, PartialSavesChangeOnlyTheNamedFields) {
  // Only the tagline is sent, so the row shows what the rest starts as: empty name and colour, but
  // the default card colours.
  save(R"({"tagline":"Smiles"})");
  EXPECT_EQ(rows("SELECT practice_name, primary_color, tagline, card_colors, sync_version FROM branding"),
            (Rows{{"", "", "Smiles", db::branding::card_colors_text(db::branding::default_card_colors()), "2"}}))
      << "a first save starts from the empty record, not the column defaults";
  // Setup counts as complete once a row exists, even with an empty practice name.
  EXPECT_EQ(raw("is_setup_complete"), "true");

  // Moves the clock from 22:13:20 to 22:13:21.500 so that created_at and updated_at can differ;
  // both following saves carry the later time.
  ctx->manual_clock()->advance(std::chrono::milliseconds(1500));
  save(R"({"practice_name":"Sol","default_tax_rate":8.5,"tax_rounding":"down"})");
  // An absent key and a null mean different things: practice_name is absent and stays "Sol", while
  // the three nulls erase what the saves before had set.
  save(R"({"tagline":null,"default_tax_rate":null,"tax_rounding":null,"city":"Puebla"})");
  const Json b = ok("get_branding");
  EXPECT_EQ(b["practice_name"], "Sol") << "absent keeps";
  EXPECT_EQ(b["tagline"], Json(nullptr)) << "null clears";
  EXPECT_EQ(b["default_tax_rate"], Json(nullptr));
  EXPECT_EQ(b["tax_rounding"], Json(nullptr));
  EXPECT_EQ(b["city"], "Puebla");
  // Three saves take the version from 2 through 3 to 4, and created_at keeps the time of the
  // first.
  EXPECT_EQ(rows("SELECT created_at, updated_at, sync_version FROM branding"),
            (Rows{{"2023-11-14T22:13:20+00:00", "2023-11-14T22:13:21.500+00:00", "4"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'branding'"), (Rows{{"3"}}));

  // A soft-deleted row reads as none and the next save brings it back with the saved fields.
  sql(active_pool(), "UPDATE branding SET is_deleted = 1");
  EXPECT_EQ(raw("get_branding"), "null");
  save(R"({"tagline":"Back"})");
  EXPECT_EQ(rows("SELECT practice_name, tagline, is_deleted FROM branding"), (Rows{{"", "Back", "0"}}))
      << "the deleted row was not read, so the save started from the empty record";
}

TEST_F(BrandingCommands, RefusalsNameTheProblemAndWriteNothing) {
  struct Case {
    std::string args;
    std::string message;
  };
  // Several rows fix the order of the checks. Of several unknown fields the first in byte order is
  // named, so "Alpha" wins although "zeta" was sent first. A bad rate is reported before a bad
  // rounding in the same save. Numbers are printed without an exponent, so 1e300 becomes a 1 with
  // 300 zeros, and text is quoted untrimmed, which gives two blanks before "up".
  const std::vector<Case> cases = {
      {R"({"branding":5})", "Branding must be sent as an object of the fields to change."},
      {R"({"branding":null})", "Branding must be sent as an object of the fields to change."},
      {R"({"branding":["Sol"]})", "Branding must be sent as an object of the fields to change."},
      {R"({"branding":{"tagline":"x","unknown":1}})", "Unknown branding field: unknown"},
      {R"({"branding":{"zeta":1,"Alpha":2,"beta":3}})", "Unknown branding field: Alpha"},
      {R"({"branding":{"default_tax_rate":100.5}})", "Default tax rate must be between 0 and 100 (got 100.5)."},
      {R"({"branding":{"default_tax_rate":-0.01}})", "Default tax rate must be between 0 and 100 (got -0.01)."},
      {R"({"branding":{"default_tax_rate":-1}})", "Default tax rate must be between 0 and 100 (got -1)."},
      {R"({"branding":{"default_tax_rate":1e300}})",
       "Default tax rate must be between 0 and 100 (got 1" + std::string(300, '0') + ")."},
      {R"({"branding":{"default_tax_rate":200,"tax_rounding":"Up"}})",
       "Default tax rate must be between 0 and 100 (got 200)."},
      {R"({"branding":{"tax_rounding":"Up"}})", "Tax rounding must be nearest, up or down (got Up)."},
      {R"({"branding":{"tax_rounding":" up"}})", "Tax rounding must be nearest, up or down (got  up)."},
      {R"({"branding":{"practice_name":null}})", "Invalid branding: invalid type: null, expected a string"},
      {R"({"branding":{"default_tax_rate":"16"}})", "Invalid branding: invalid type: string \"16\", expected f64"},
      {R"({"branding":{"card_colors":{"patients":"a","today":"b","week":"c","completed":"d","revenue":"e"}}})",
       "Invalid branding: missing field `profit`"},
      {R"({"branding":{"card_colors":null}})", "Invalid branding: invalid type: null, expected struct CardColors"},
      {"{}", "invalid args `branding` for command `save_branding`: command save_branding missing required key branding"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("save_branding", c.args), c.message) << c.args;
  // One check after all refusals is enough, since a single write by any of them would leave a row
  // or a change record behind.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM branding"), (Rows{{"0"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sync_changelog"), (Rows{{"0"}}));

  // The bounds themselves are accepted; a stored value that breaks a rule blocks saves until mended.
  for (const char* rate : {"0", "100"}) save(std::string(R"({"default_tax_rate":)") + rate + "}");
  // Set directly because a save would refuse this value.
  sql(active_pool(), "UPDATE branding SET tax_rounding = 'half'");
  // The rules run on the merged record, not just on the fields sent, so changing the tagline fails
  // over the stored rounding.
  EXPECT_EQ(error("save_branding", R"({"branding":{"tagline":"x"}})"),
            "Tax rounding must be nearest, up or down (got half).");
  save(R"({"tagline":"x","tax_rounding":"nearest"})");
  // Version 4 counts the saves of 0, 100 and the mended record, 2, 3 and 4. The refused save and
  // the direct update add nothing.
  EXPECT_EQ(rows("SELECT tagline, tax_rounding, default_tax_rate, sync_version FROM branding"),
            (Rows{{"x", "nearest", "100.0", "4"}}));
}

TEST_F(BrandingCommands, SavingNeedsTheSettingsPermissionReadingDoesNot) {
  app->try_state<session_state::SessionState>()->clear_session_value();
  // The role is held apart from the session, so it has to be worked out again after the session is
  // cleared; otherwise the owner's role could still apply.
  refresh_access_role(*app);
  // Only that an error comes back matters here, not its wording.
  EXPECT_NE(error("save_branding", R"({"branding":{"tagline":"x"}})"), "");
  EXPECT_EQ(raw("get_branding"), "null");
  EXPECT_EQ(raw("is_setup_complete"), "false");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM branding"), (Rows{{"0"}}));
}

// The file carries an unknown key with nested values and a trailing newline, and both must be
// tolerated. Card colours are missing from it and come from the defaults.
TEST_F(BrandingCommands, LegacyFileIsImportedOnceAndRenamed) {
  write_file(data_dir() / "branding.json",
             R"({"practice_name":"Old Clinic","primary_color":"#abcdef","tagline":"Since 1990","extra":[1,{"a":2}],)"
             R"("default_tax_rate":16})" "\n");
  const Json b = ok("get_branding");
  EXPECT_EQ(b["practice_name"], "Old Clinic");
  EXPECT_EQ(b["tagline"], "Since 1990");
  EXPECT_EQ(b["default_tax_rate"], 16.0);
  EXPECT_EQ(b["card_colors"], db::branding::branding_to_json(db::branding::default_branding())["card_colors"]);
  EXPECT_FALSE(fs::exists(data_dir() / "branding.json"));
  // The rename keeps the old content on disk under a name the import does not look for.
  EXPECT_TRUE(fs::exists(data_dir() / "branding.json.migrated"));
  // The comparison yields "1" when both times are equal. Version 1 and no device mark a row that
  // was filled in but never saved by a user, whereas a first save gives 2.
  EXPECT_EQ(rows("SELECT practice_name, created_at = updated_at, sync_version, last_modified_device FROM branding"),
            (Rows{{"Old Clinic", "1", "1", "<null>"}}))
      << "imported without sync bookkeeping";
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sync_changelog"), (Rows{{"0"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sync_field_capture"), (Rows{{"0"}})) << "no notes left for the next save";

  // With a row in place a new file is never read.
  write_file(data_dir() / "branding.json", R"({"practice_name":"Newer","primary_color":"#000000"})");
  // The stored row wins over the file, so a file put back later cannot overwrite what the user has
  // since saved.
  EXPECT_EQ(ok("get_branding")["practice_name"], "Old Clinic");
  EXPECT_EQ(raw("is_setup_complete"), "true");
}

TEST_F(BrandingCommands, UnreadableLegacyFileFailsEveryLoadAndStaysInPlace) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  // Positions point at where reading stopped: in the first row column 21 is the closing brace,
  // where primary_color is known to be missing, and in the second column 43 is the stray x. In the
  // array row two elements were sent, but the 3 is the zero-based position of primary_color, the
  // field that could not go without a value.
  const std::vector<Case> cases = {
      {R"({"practice_name":"A"})", "Failed to parse legacy branding: missing field `primary_color` at line 1 column 21"},
      {R"({"practice_name":"A","primary_color":"b"} x)", "Failed to parse legacy branding: trailing characters at line 1 column 43"},
      {R"({"practice_name":"A","practice_name":"B","primary_color":"b"})",
       "Failed to parse legacy branding: duplicate field `practice_name` at line 1 column 36"},
      {"[\"A\",null]", "Failed to parse legacy branding: invalid length 3, expected struct Branding with 31 elements at line 1 column 10"},
      {"{\"practice_name\":\"\xff\",\"primary_color\":\"b\"}",
       "Failed to read legacy branding file: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(data_dir() / "branding.json", c.bytes);
    // Both commands load the branding and so both try the import. Running them in turn also shows
    // that the first failure did not move the file or leave a row that would hide the second.
    for (const char* command : {"get_branding", "is_setup_complete"}) EXPECT_EQ(error(command, "{}"), c.message) << c.bytes;
    EXPECT_TRUE(fs::exists(data_dir() / "branding.json"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM branding"), (Rows{{"0"}}));
  }
  // Once corrected, it imports.
  write_file(data_dir() / "branding.json", R"(["A",null,null,"#fff"])");
  // The array is matched by position, and the elements after the fourth may be left out.
  EXPECT_EQ(ok("get_branding")["primary_color"], "#fff");
}

// The acquisition folder widens every file command to what is inside it: the page may set only a
// folder the dialog returned in this run, or keep the stored one, and never the disk's root, a system
// folder, the home folder or a folder holding (or inside) the data folder, even one a dialog returned.
TEST_F(BrandingCommands, TheAcquisitionFolderIsOnlyOneTheDialogReturned) {
  const std::string not_picked(kNotPickedMessage);
  const std::string forbidden(kForbiddenAcquisitionFolder);
  // A forbidden folder an earlier version stored gives no file command a way in.
  save(R"({"practice_name":"Clínica Sol"})");
  // Planted directly, since a save refuses this folder.
  sql(active_pool(), "UPDATE branding SET acquisition_folder = '/'");
  // Loads the branding with the planted folder first, so the refusal below also covers a folder
  // that has just been read from the row.
  ok("get_branding");
  EXPECT_EQ(error("read_picked_file", R"({"path":"/etc/hostname"})"), not_picked);
  // Sending back the stored value is normally allowed, but not for a forbidden folder.
  EXPECT_EQ(error("save_branding", R"({"branding":{"acquisition_folder":"/"}})"), forbidden);
  // Clears the planted folder so the table below starts with none stored.
  sql(active_pool(), "UPDATE branding SET acquisition_folder = NULL");

  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  const std::string data = data_dir().string();
  // These are recorded as picked so that their refusal can only come from the forbidden list.
  // /etc/ssl and /proc/self are left out and still get the forbidden message, which shows that
  // this check comes before the one for picked folders.
  for (const std::string& f : {std::string("/"), std::string("/etc"), home, data, data + "/backups",
                               data_dir().parent_path().string()})
    picked->record(f);
  struct Case {
    std::string folder;
    std::string error;  // empty when saved
  };
  // The rows run in order against one database: the second resends what the first stored. The path
  // with ".." starts inside a picked folder but leads to /srv/other, so comparing only the
  // beginning of the text would let it through.
  const Case cases[] = {
      {"/srv/scans", ""},          // returned by the dialog
      {"/srv/scans", ""},          // unchanged
      {"/srv/other", not_picked},  // never returned
      {"/srv/scans/../other", not_picked},
      {"/", forbidden},
      {"/etc", forbidden},
      {"/etc/ssl", forbidden},
      {"/proc/self", forbidden},
      {home, forbidden},
      {data, forbidden},
      {data + "/backups", forbidden},
      {data_dir().parent_path().string(), forbidden},
      {"/mnt/xray", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // dump() quotes and escapes the path, so it stays valid JSON whatever the home or data folder
    // is called.
    const std::string args = R"({"branding":{"acquisition_folder":)" + Json(c.folder).dump() + "}}";
    if (c.error.empty()) {
      EXPECT_EQ(raw("save_branding", args), "null");
      EXPECT_EQ(ok("get_branding")["acquisition_folder"], c.folder);
    } else {
      EXPECT_EQ(error("save_branding", args), c.error);
    }
  }
  EXPECT_EQ(ok("get_branding")["acquisition_folder"], "/mnt/xray");
  // Null clears the folder and needs no pick, as it opens nothing.
  save(R"({"acquisition_folder":null})");
  EXPECT_EQ(ok("get_branding")["acquisition_folder"], nullptr);
}

TEST_F(BrandingCommands, AnOrganizationKeepsItsOwnRowStartingFromACopyOfPersonal) {
  // Opens personal.db first, so that the save lands in the row the organizations will copy.
  switch_to(std::nullopt);
  save(R"({"practice_name":"Personal","default_tax_rate":8,"default_patient_id_type":"CURP",)"
       R"("acquisition_folder":"/srv/scans"})");
  const auto personal_before = rows(personal_pool(), "SELECT practice_name, sync_version FROM branding");
  EXPECT_EQ(personal_before, (Rows{{"Personal", "2"}}));

  switch_to("org-1");
  // Opening the organization's file copies nothing; the get_branding that follows does.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM branding"), (Rows{{"0"}}));
  Json b = ok("get_branding");
  EXPECT_EQ(b["practice_name"], "Personal");
  EXPECT_EQ(b["default_tax_rate"], 8.0);
  // The answer joins two databases: the folder is read from personal.db while the other fields
  // come from the organization's row, where the folder stays NULL.
  EXPECT_EQ(b["acquisition_folder"], "/srv/scans") << "the workstation's folder";
  EXPECT_EQ(rows("SELECT practice_name, acquisition_folder, sync_version, last_modified_device FROM branding"),
            (Rows{{"Personal", "<null>", "1", "<null>"}}))
      << "copied once, unstamped, without the folder";
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sync_changelog"), (Rows{{"0"}}));

  // Saves in the organization write its row; the folder goes to personal.db.
  save(R"({"default_tax_rate":16,"tax_rounding":"up","acquisition_folder":"/mnt/xray","default_patient_id_type":"RFC"})");
  // Version 2 is the unstamped copy at 1 plus this one save.
  EXPECT_EQ(rows("SELECT default_tax_rate, tax_rounding, acquisition_folder, sync_version FROM branding"),
            (Rows{{"16.0", "up", "<null>", "2"}}));
  // Only the folder moved in personal.db; the rate is still 8.0 and the rounding was never set
  // there.
  EXPECT_EQ(rows(personal_pool(), "SELECT default_tax_rate, tax_rounding, acquisition_folder FROM branding"),
            (Rows{{"8.0", "<null>", "/mnt/xray"}}));
  b = ok("get_branding");
  EXPECT_EQ(b["default_tax_rate"], 16.0);
  EXPECT_EQ(b["acquisition_folder"], "/mnt/xray");
  const auto log = rows("SELECT entity_type, data FROM sync_changelog");
  ASSERT_EQ(log.size(), 1u);
  // A folder path means something only on this workstation, so it must not travel to others with
  // the change record.
  EXPECT_EQ(log[0][1].find("acquisition_folder"), std::string::npos) << log[0][1];

  // New patients take the organization's identifier type.
  EXPECT_EQ(ok("create_patient", R"({"input":{"first_name":"A","last_name":"B"}})")["id_type"], "RFC");

  // Later changes in personal.db no longer reach the organization.
  switch_to(std::nullopt);
  EXPECT_EQ(ok("get_branding")["default_tax_rate"], 8.0);
  save(R"({"practice_name":"Renamed"})");
  switch_to("org-1");
  // The copy was made at the first read and is not repeated, so the rename in personal.db does not
  // show here.
  b = ok("get_branding");
  EXPECT_EQ(b["practice_name"], "Personal");
  EXPECT_EQ(b["default_tax_rate"], 16.0);

  // A second organization starts from personal.db's row as it is now.
  switch_to("org-2");
  EXPECT_EQ(ok("get_branding")["practice_name"], "Renamed");
}

TEST_F(BrandingCommands, AnOrganizationSaveWithoutARowStartsFromPersonal) {
  switch_to(std::nullopt);
  save(R"({"practice_name":"Personal","primary_color":"#123456"})");
  switch_to("org-1");
  // Saves before any read of the organization's branding, so the save itself must fetch the
  // starting record. Without the copy from personal.db the name and colour would be empty, as in a
  // first save where there is nothing to copy.
  save(R"({"tagline":"Org"})");
  EXPECT_EQ(rows("SELECT practice_name, primary_color, tagline FROM branding"),
            (Rows{{"Personal", "#123456", "Org"}}));

  // Neither database has a row: the legacy file goes to personal.db, then the copy to the organization.
  switch_to("org-2");
  // Removes the source row as well, so the next read has to go down the whole chain: organization,
  // personal.db, legacy file.
  sql(personal_pool(), "DELETE FROM branding");
  write_file(data_dir() / "branding.json", R"({"practice_name":"Legacy","primary_color":"#010101"})");
  EXPECT_EQ(ok("get_branding")["practice_name"], "Legacy");
  EXPECT_EQ(rows(personal_pool(), "SELECT practice_name FROM branding"), (Rows{{"Legacy"}}));
  EXPECT_EQ(rows("SELECT practice_name FROM branding"), (Rows{{"Legacy"}}));
  EXPECT_TRUE(fs::exists(data_dir() / "branding.json.migrated"));
}

TEST_F(BrandingCommands, CloudNameIsTakenOverOnlyWhenNewer) {
  // Builds the arguments with a JSON writer because one of the names contains a tab, which must be
  // escaped.
  auto apply = [&](const std::string& name, const std::string& at) {
    return raw("apply_remote_org_name", json::dump(Json{{"name", name}, {"remoteNameUpdatedAt", at}}));
  };
  auto setting = [&](const std::string& key) {
    auto r = rows("SELECT value FROM settings WHERE key = '" + key + "'");
    return r.empty() ? std::string("<none>") : r[0][0];
  };

  // Personal space: nothing to mirror, and the fixture's database is not touched.
  EXPECT_EQ(apply("Sol", "2026-01-01T08:00:00Z"), "false");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM settings WHERE key LIKE 'org_name_%'"), (Rows{{"0"}}));

  // personal.db is opened but left without branding, so the organization has nothing to copy and
  // its row first appears when a cloud name is accepted.
  switch_to(std::nullopt);
  switch_to("org-1");
  struct Step {
    std::string name;
    std::string at;
    std::string answer;
    std::string practice_name;  // after the step; "<none>" while there is no row
  };
  // The steps build on one another. A blank name and an unreadable time are refused before
  // anything is stored, and the accepted name is trimmed. The saved time is then 08:00:00Z: the
  // same instant and one nanosecond earlier are refused, one nanosecond later is taken, so times
  // must be compared to the nanosecond.
  const std::vector<Step> steps = {
      {"   ", "2026-01-01T08:00:00Z", "false", "<none>"},
      {"Sol", "yesterday", "false", "<none>"},
      {"  Clínica Sol \t", "2026-01-01T08:00:00Z", "true", "Clínica Sol"},
      {"Other", "2026-01-01T08:00:00Z", "false", "Clínica Sol"},
      {"Other", "2026-01-01T07:59:59.999999999Z", "false", "Clínica Sol"},
      {"Other", "2026-01-01T08:00:00.000000001Z", "true", "Other"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(apply(s.name, s.at), s.answer) << s.name << " " << s.at;
    auto r = rows("SELECT practice_name FROM branding");
    EXPECT_EQ(r.empty() ? "<none>" : r[0][0], s.practice_name) << s.name << " " << s.at;
  }
  EXPECT_EQ(setting("org_name_shadow"), "Other");
  EXPECT_EQ(setting("org_name_saved_at"), "2026-01-01T08:00:00.000000001Z") << "kept exactly as sent";
  // The row made for the cloud name gets a default primary colour instead of an empty one. The two
  // accepted names bring it to versions 2 and 3.
  EXPECT_EQ(rows("SELECT primary_color, sync_version FROM branding"), (Rows{{"#2563EB", "3"}}));

  // Offsets compare as instants: 10:00+02:00 is 08:00Z, so 08:30Z is later.
  sql(active_pool(), "UPDATE settings SET value = '2026-03-01T10:00:00+02:00' WHERE key = 'org_name_saved_at'");
  sql(active_pool(), "UPDATE branding SET primary_color = '#999999'");
  // Compared as text, "08:30" would sort before "10:00" and the newer name would be refused.
  EXPECT_EQ(apply("Third", "2026-03-01T08:30:00Z"), "true");
  EXPECT_EQ(rows("SELECT practice_name, primary_color FROM branding"), (Rows{{"Third", "#999999"}}));

  // The same name again: the branding is left alone, the settings advance.
  EXPECT_EQ(apply("Third", "2026-03-02T00:00:00+00:00"), "true");
  // Still the 4 that "Third" reached the first time. Skipping the write avoids a version step and
  // a change to sync when nothing differs.
  EXPECT_EQ(rows("SELECT sync_version FROM branding"), (Rows{{"4"}}));
  EXPECT_EQ(setting("org_name_saved_at"), "2026-03-02T00:00:00+00:00");

  // A saved time that does not read counts as none; an empty primary colour is filled in.
  sql(active_pool(), "UPDATE settings SET value = 'garbage' WHERE key = 'org_name_saved_at'");
  sql(active_pool(), "UPDATE branding SET primary_color = ''");
  // A time as old as 2000 is accepted because there is no readable time to compare it with.
  EXPECT_EQ(apply("Fourth", "2000-01-01T00:00:00Z"), "true");
  EXPECT_EQ(rows("SELECT practice_name, primary_color FROM branding"), (Rows{{"Fourth", "#2563EB"}}));
  EXPECT_EQ(rows(personal_pool(), "SELECT COUNT(*) FROM branding"), (Rows{{"0"}})) << "personal.db is untouched";

  EXPECT_EQ(error("apply_remote_org_name", R"({"name":"X"})"),
            "invalid args `remoteNameUpdatedAt` for command `apply_remote_org_name`: command apply_remote_org_name "
            "missing required key remoteNameUpdatedAt");
}

// The organization has no row when the name arrives, so the copy from personal.db must come first
// and the name replace only practice_name in it. Creating a bare row instead would lose the colour
// and tagline, and would also keep the later copy from happening.
TEST_F(BrandingCommands, CloudNameLandsOnTheCopyOfPersonal) {
  switch_to(std::nullopt);
  save(R"({"practice_name":"Personal","primary_color":"#123456","tagline":"T"})");
  switch_to("org-1");
  EXPECT_EQ(raw("apply_remote_org_name", R"({"name":"Cloud","remoteNameUpdatedAt":"2026-01-01T08:00:00Z"})"), "true");
  EXPECT_EQ(rows("SELECT practice_name, primary_color, tagline FROM branding"), (Rows{{"Cloud", "#123456", "T"}}));
  // The cloud name belongs to the organization, so the personal row keeps its own.
  EXPECT_EQ(rows(personal_pool(), "SELECT practice_name FROM branding"), (Rows{{"Personal"}}));
}

}  // namespace
}  // namespace kalvoro::main
