// Drafts kept per user and room on this device, a group admin adding members (their rows, then the
// current key sealed again to every member device other than this one), typing notices handed to
// the LAN side, and the sweep of old opened attachment copies, on real files and a real keyring.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "app/host.hpp"
#include "core/events.hpp"
#include "domains/chat/attachments.hpp"
#include "domains/chat/chat_ops.hpp"
#include "domains/chat/drafts.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/rooms.hpp"
#include "domains/chat/typing.hpp"
#include "chat_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::chat {
namespace {

using testing::ChatDevice;
using testing::ChatFixture;
using testing::RecordingLan;
using testing::Rows;

// Draft and membership tests call the chat operations on the fixture's database as one named user
// or another, then read the tables back with SQL and look at what the recording LAN captured. That
// recorder is replaced with a fresh one after setup steps, so later checks count only the calls
// under test. The sweep tests have a fixture of their own: a file is written, then backdated, then
// swept, and this order matters because writing again would make the file new. The last test runs
// the same sweep through the program's host, under temporarily changed environment variables.
class ChatDrafts : public ChatFixture {
 protected:
  ChatCall as(std::string user) { return ChatCall{*ctx, pool, lan, std::move(user)}; }
  // A failed read is recorded and returns a marker text, since an empty string already means that
  // no draft is stored.
  std::string draft(std::string_view user, std::string_view room) {
    auto d = get_draft(pool, user, room);
    EXPECT_TRUE(d) << d.error();
    return d ? *d : "<failed>";
  }
  // Every membership row as it stands, stamps included.
  Rows members() {
    // updated_at is part of the row so that a refused call which merely restamped a membership
    // would show up too; the fixed order makes two snapshots comparable.
    return rows("SELECT room_id, user_id, role, ifnull(left_at, '-'), is_deleted, updated_at FROM chat_room_members "
                "ORDER BY room_id, user_id");
  }
  RecordingLan lan;
};

TEST_F(ChatDrafts, EachUserKeepsADraftPerRoomExactlyAsTyped) {
  ASSERT_TRUE(set_draft(pool, *ctx->clock, "alice", "r1", "hola"));
  ASSERT_TRUE(set_draft(pool, *ctx->clock, "bob", "r1", "adiós"));
  // Blanks count as text: nothing is trimmed, and only the truly empty string removes a draft.
  ASSERT_TRUE(set_draft(pool, *ctx->clock, "alice", "r2", "   "));
  EXPECT_EQ(draft("alice", "r1"), "hola");
  EXPECT_EQ(draft("bob", "r1"), "adiós");
  EXPECT_EQ(draft("alice", "r2"), "   ");
  EXPECT_EQ(draft("bob", "r2"), "");
  // The settings key joins user and room, which is what keeps the drafts apart. SQLite gives LIKE
  // as 1 or 0, so "1" means the stamp ends in a UTC offset.
  EXPECT_EQ(one("SELECT updated_at LIKE '%+00:00' FROM settings WHERE key = 'chat.draft.alice.r1'"), "1");

  ASSERT_TRUE(set_draft(pool, *ctx->clock, "alice", "r1", "hola otra vez"));
  EXPECT_EQ(draft("alice", "r1"), "hola otra vez");
  // The empty text removes the row, as clearing does; clearing nothing succeeds.
  ASSERT_TRUE(set_draft(pool, *ctx->clock, "alice", "r1", ""));
  EXPECT_EQ(draft("alice", "r1"), "");
  EXPECT_EQ(one("SELECT COUNT(*) FROM settings WHERE key = 'chat.draft.alice.r1'"), "0");
  ASSERT_TRUE(delete_chat_draft(pool, "bob", "r1"));
  ASSERT_TRUE(delete_chat_draft(pool, "bob", "r1"));
  EXPECT_EQ(draft("bob", "r1"), "");
  EXPECT_EQ(draft("alice", "r2"), "   ");
}

TEST_F(ChatDrafts, OnlyAGroupsAdminAddsMembersAndARefusalWritesNothing) {
  raw_room("org", "org");
  raw_room("dm", "direct");
  raw_member("dm", "alice");
  auto made = create_group_room(as("alice"), "Desk", {"bob"});
  ASSERT_TRUE(made) << made.error();
  // Carol created this room and is its admin, so once she leaves, her role alone would still pass;
  // only the ended membership can refuse her.
  const std::string gone_admin = create_group_room(as("carol"), "Old", {"alice"})->id;
  ASSERT_TRUE(leave_room(as("carol"), gone_admin));
  lan = RecordingLan{};
  const auto before = members();
  struct Case {
    std::string user, room;
    std::string_view error;
  };
  const Case cases[] = {
      {"alice", "missing", kRoomNotFound},
      {"alice", "org", kOnlyGroupsTakeMembers},
      {"alice", "dm", kOnlyGroupsTakeMembers},
      {"bob", made->id, kOnlyAdminsAddMembers},        // a member
      {"dave", made->id, kOnlyAdminsAddMembers},       // no member at all
      {"carol", gone_admin, kOnlyAdminsAddMembers},    // an admin who left
  };
  for (const auto& c : cases) {
    // Erin belongs to none of these rooms, so an add that slipped through would leave a new row
    // for the snapshot comparison after the loop.
    auto r = add_room_members(as(c.user), c.room, {"erin"});
    ASSERT_FALSE(r) << c.user << " " << c.room;
    EXPECT_EQ(r.error(), c.error) << c.user << " " << c.room;
  }
  EXPECT_EQ(members(), before);
  EXPECT_TRUE(lan.room_keys.empty());
  EXPECT_TRUE(lan.calls.empty());
}

TEST_F(ChatDrafts, AddedMembersGetTheirRowsAndEveryMemberDeviceTheCurrentKey) {
  const ChatDevice bob_phone{"b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1", "bob"};
  const ChatDevice erin_laptop{"e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1", "erin"};
  const ChatDevice erin_unverified{"e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2", "erin"};
  const ChatDevice alice_other{"a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2", "alice"};
  const ChatDevice this_device{std::string(kThisDevice), "alice"};
  // Frank's device is verified, so only his ended membership can explain why it gets no frame.
  const ChatDevice frank_desk{"f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1", "frank"};  // left before, stays out
  for (const auto* d : {&bob_phone, &erin_laptop, &alice_other, &this_device, &frank_desk}) add_device(*d);
  add_device(erin_unverified, false);

  auto made = create_group_room(as("alice"), "Desk", {"bob", "frank"});
  ASSERT_TRUE(made) << made.error();
  const std::string room = made->id;
  ASSERT_TRUE(leave_room(as("frank"), room));
  // A former member comes back with the role it had.
  t.sql("UPDATE chat_room_members SET role = 'admin', left_at = '2026-01-01 00:00:00' WHERE user_id = 'bob'");
  // Read before the add: the frames must open to this same key at epoch 0, which shows that adding
  // members does not issue a new one.
  const auto key = load_room_key(*keyring, room, 0);
  ASSERT_TRUE(key);
  lan = RecordingLan{};

  // Erin is named twice and must end up with one row; Bob's old row is reopened with its admin
  // role instead of a second one being inserted.
  ASSERT_TRUE(add_room_members(as("alice"), room, {"erin", "bob", "erin"}));
  EXPECT_EQ(rows("SELECT user_id, role, left_at IS NULL, is_deleted FROM chat_room_members ORDER BY user_id"),
            (Rows{{"alice", "admin", "1", "0"}, {"bob", "admin", "1", "0"}, {"erin", "member", "1", "0"},
                  {"frank", "member", "0", "0"}}));
  // A single notice lists the active members, with Erin once and Frank absent.
  EXPECT_EQ(lan.calls, (std::vector<std::string>{"room " + room + " alice bob erin"}));

  // One frame per verified device of an active member, this one excepted, each opening to the key.
  std::map<std::string, const ChatDevice*> expected{
      {bob_phone.id, &bob_phone}, {erin_laptop.id, &erin_laptop}, {alice_other.id, &alice_other}};
  // The equal count and the erase on each match work together: a second frame for the same device
  // would no longer find its entry, so each expected device gets exactly one.
  ASSERT_EQ(lan.room_keys.size(), expected.size());
  for (const auto& message : lan.room_keys) {
    const auto* frame = message.get<local_sync::MessageKind::ChatRoomKey>();
    ASSERT_TRUE(frame);
    auto it = expected.find(frame->for_device_id);
    ASSERT_NE(it, expected.end()) << frame->for_device_id;
    EXPECT_EQ(frame->room_id, room);
    EXPECT_EQ(frame->epoch, 0);
    EXPECT_EQ(frame->sender_device_id, lan.device_id);
    auto opened = open_room_key(it->second->secret.view(), frame->sealed_key_b64);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, *key);
    expected.erase(it);
  }

  // No one new: the rows stay, the members' devices still get the key again.
  lan = RecordingLan{};
  ASSERT_TRUE(add_room_members(as("alice"), room, {}));
  // The three are Bob's phone, Erin's verified laptop and Alice's other device.
  EXPECT_EQ(lan.room_keys.size(), 3u);
}

TEST_F(ChatDrafts, WithoutTheCurrentKeyMembersAreStillAddedAndNoFrameLeaves) {
  add_device(ChatDevice{"b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1", "bob"});
  raw_room("g", "group", "alice");
  raw_member("g", "alice", "admin");
  // The room now stands at epoch 3, for which this test stores no key. Bob's device is registered
  // as verified, so the absent key is what holds the frame back, and the call still succeeds.
  t.sql("UPDATE chat_rooms SET key_epoch = 3 WHERE id = 'g'");
  ASSERT_TRUE(add_room_members(as("alice"), "g", {"bob"}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM chat_room_members WHERE room_id = 'g' AND user_id = 'bob' AND left_at IS NULL"),
            "1");
  EXPECT_TRUE(lan.room_keys.empty());
}

TEST(ChatTyping, TheNoticeNamesTheRoomAndTheUserWhateverTheRoom) {
  RecordingLan lan;
  send_typing(lan, "any-room", "alice");
  send_typing(lan, "", "bob");
  EXPECT_EQ(lan.typing, (std::vector<local_sync::ChatTypingPayload>{{"any-room", "alice"}, {"", "bob"}}));
}

// ---- the sweep of opened copies ----

class AttachmentSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = AppContext::for_tests(root.path() / "app", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    folder = db::chat::attachments_temp_dir(*ctx);
    ASSERT_TRUE(db::chat::prepare_attachments_temp_dir(folder));
  }
  // Stream errors are not checked here; a file that could not be made shows up when its time is
  // set, because utimensat fails on a missing path.
  static void write(const std::filesystem::path& p) { std::ofstream(p) << "opened"; }
  // Sets the entry's own modification time `age` before `now`, links included.
  void age(const std::filesystem::path& p, std::chrono::seconds by) {
    const auto t = now_sys - by;
    const auto since = t.time_since_epoch();
    timespec times[2];
    // The time is split into whole seconds and the remainder in nanoseconds, as timespec wants
    // tv_nsec below one second.
    times[0].tv_sec = times[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    times[0].tv_nsec = times[1].tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since % std::chrono::seconds{1}).count();
    // Without AT_SYMLINK_NOFOLLOW the target's time would change and the link itself would stay
    // new. A failed assertion leaves this helper only, not the calling test.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  std::filesystem::file_time_type now() const { return std::filesystem::file_time_type::clock::from_sys(now_sys); }

  testing::TempDir root;
  std::shared_ptr<AppContext> ctx;
  std::filesystem::path folder;
  // Taken once per test, so that ages and the sweep's reference time share one instant and a slow
  // run cannot shift a file across the limit.
  std::chrono::system_clock::time_point now_sys = std::chrono::system_clock::now();
};

TEST_F(AttachmentSweep, EntriesOlderThanADayGoLinksAsLinksFoldersStay) {
  const auto outside = root.path() / "target.pdf";
  write(outside);
  age(outside, std::chrono::hours{48});
  write(folder / "old.pdf");
  // A day is 86,400 seconds: 86,401 is one second past it and goes, while 86,399 below is one
  // second short and stays.
  age(folder / "old.pdf", std::chrono::seconds{86'401});
  write(folder / "young.pdf");
  age(folder / "young.pdf", std::chrono::seconds{86'399});
  std::filesystem::create_directory(folder / "sub");
  write(folder / "sub" / "inner.pdf");
  age(folder / "sub" / "inner.pdf", std::chrono::hours{72});
  // Set after the inner file is written, since creating an entry renews the folder's own time.
  // Both are 72 hours old and must survive, so the sweep neither removes folders nor descends into
  // them.
  age(folder / "sub", std::chrono::hours{72});
  std::filesystem::create_symlink(outside, folder / "link.pdf");
  age(folder / "link.pdf", std::chrono::hours{48});

  // The two are old.pdf and link.pdf. The link's target is 48 hours old as well, so a sweep that
  // followed the link would have reason to delete it.
  EXPECT_EQ(sweep_attachment_copies(folder, now()), 2u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "old.pdf")));
  EXPECT_TRUE(std::filesystem::exists(folder / "young.pdf"));
  EXPECT_TRUE(std::filesystem::exists(folder / "sub" / "inner.pdf"));
  // symlink_status looks at the entry itself; a plain exists would follow the link and report on
  // its target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "link.pdf")));
  EXPECT_TRUE(std::filesystem::exists(outside));
  // No folder: nothing to do.
  EXPECT_EQ(sweep_attachment_copies(root.path() / "none", now()), 0u);
}

// The temporary directory is shared: a link standing in for this user's folder is never followed.
TEST_F(AttachmentSweep, TheProgramsSweepLeavesAFolderThatIsALinkAlone) {
  write(folder / "old.pdf");
  age(folder / "old.pdf", std::chrono::hours{48});
  sweep_attachment_temp_dir(*ctx);
  // This shows that the sweep does delete from a real folder, so the surviving file below is not
  // just the result of a sweep that does nothing.
  EXPECT_FALSE(std::filesystem::exists(folder / "old.pdf"));

  const auto elsewhere = root.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  write(elsewhere / "theirs.pdf");
  age(elsewhere / "theirs.pdf", std::chrono::hours{48});
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory_symlink(elsewhere, folder);
  sweep_attachment_temp_dir(*ctx);
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "theirs.pdf"));
}

// The program itself sweeps this user's folder once as it starts and again as it leaves.
TEST_F(AttachmentSweep, TheProgramSweepsAtStartAndAtExit) {
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "TMPDIR", "KALVORO_KEYRING_MEMORY"}) {
    const char* v = std::getenv(name);
    // The value is copied because later setenv calls may invalidate the pointer from getenv. An
    // empty optional marks a variable that was unset, which is not the same as one set to an empty
    // text.
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  ::setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root.path() / "state").c_str(), 1);
  ::setenv("TMPDIR", (root.path() / "tmp").c_str(), 1);
  ::setenv("KALVORO_KEYRING_MEMORY", "1", 1);
  std::filesystem::create_directories(root.path() / "tmp");
  std::ostringstream err;
  {
    // Built after the variables are changed and destroyed at the end of this block, before they
    // are restored.
    main::Host host = main::make_host(std::make_shared<main::AppHandle>(), std::make_shared<NullEventSink>(), err);
    ASSERT_TRUE(host.context) << err.str();
    const auto mine = db::chat::attachments_temp_dir(*host.context);
    ASSERT_TRUE(db::chat::prepare_attachments_temp_dir(mine));
    write(mine / "old.pdf");
    age(mine / "old.pdf", std::chrono::hours{25});
    auto work = main::background_work_for(host);
    ASSERT_TRUE(work.attachment_temp_sweep);
    work.attachment_temp_sweep();
    EXPECT_FALSE(std::filesystem::exists(mine / "old.pdf"));
    // Made after the first sweep has run, so its removal is the work of the exit sweep, which is
    // called while the runtime is not yet shut down.
    write(mine / "later.pdf");
    age(mine / "later.pdf", std::chrono::hours{25});
    main::sweep_at_exit(host);
    EXPECT_FALSE(std::filesystem::exists(mine / "later.pdf"));
    host.runtime->shutdown();
  }
  for (const auto& [name, value] : saved) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

}  // namespace
}  // namespace kalvoro::chat
