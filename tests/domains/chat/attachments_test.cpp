// Chat attachments through the real gateway: raw upload bodies, byte answers, sealed frames in the
// real attachment store, and the copies written for opening and saving.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>

#include <fmt/format.h>

#include "core/codec.hpp"
#include "core/hash.hpp"
#include "core/keyring.hpp"
#include "database/attachments.hpp"
#include "domains/chat/attachments.hpp"
#include "domains/chat/room_keys.hpp"
#include "gateway/picked_paths.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::testing {
namespace {

namespace chat = db::chat;
using Bytes = std::vector<std::uint8_t>;

// Runs a raw-body command and waits for its answer. The arguments are fixed at "{}", so what a
// case has to say travels in the headers and the body. `size` is the length the body claims: left
// at ~0ULL it is the real byte count, and any other value lets a case claim a length without
// holding that many bytes.
Result<std::string> call_with_body(main::CommandSink& sink, std::string name, Bytes bytes,
                                   std::map<std::string, std::string> headers, std::uint64_t size = ~0ULL) {
  main::CommandSink::RawBody body;
  // The length is read before the bytes are moved out. The other way round it would be taken from
  // a moved-from vector.
  body.size = size == ~0ULL ? bytes.size() : size;
  body.bytes = std::move(bytes);
  body.headers = std::move(headers);
  // A promise cannot be copied, so the callback holds it through a shared pointer. That also keeps
  // it alive until the answer arrives, on whatever thread that happens.
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  sink.invoke_with_body(std::move(name), "{}", std::move(body),
                        [answer](Result<std::string> r) { answer->set_value(std::move(r)); });
  return future.get();
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Four rooms cover the cases of access. The organization room has no member rows, dm has alice and
// bob, grp has alice and the departed carol, and keyless has alice but gets no key in the keyring.
class ChatAttachments : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this test the
    // inserts below would run on a half-built gateway.
    if (HasFatalFailure()) return;
    t.sql("INSERT INTO chat_rooms (id, kind) VALUES ('org-room', 'org'), ('dm', 'direct'), ('grp', 'group'), "
          "('keyless', 'direct')");
    t.sql("INSERT INTO chat_room_members (id, room_id, user_id) VALUES ('m1', 'dm', 'alice'), ('m2', 'dm', 'bob'), "
          "('m3', 'grp', 'alice'), ('m4', 'keyless', 'alice')");
    // A filled left_at is what marks carol as departed. The value is not a time, and the tests
    // rest only on it being set.
    t.sql("INSERT INTO chat_room_members (id, room_id, user_id, left_at) VALUES ('m5', 'grp', 'carol', 'x')");
    // dm holds keys for epochs 0 and 1, so a frame can be tried under a key that is present but
    // wrong. Uploads here are sealed under epoch 0.
    put_key("dm", 0, key0);
    put_key("grp", 0, key0);
    put_key("dm", 1, key1);
    app->manage(std::make_shared<main::PickedPaths>());
  }

  // Stores the key as the base64 text of its 32 bytes, under the account "<room>:<epoch>", for
  // example "dm:1". The span points into `text`, which therefore has to stay alive through the
  // call.
  void put_key(std::string_view room, std::int64_t epoch, const crypto::Key32& key) {
    const std::string text = base64_encode(key.view());
    ASSERT_TRUE(crypto::keyring_set_bytes(*ctx->keyring, kalvoro::chat::kRoomKeyService,
                                          std::string(room) + ":" + std::to_string(epoch),
                                          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                    .has_value());
  }

  std::map<std::string, std::string> headers(std::string room = "dm") {
    return {{"x-room-id", std::move(room)}, {"x-mime", "text/plain"}};
  }

  // Uploads and returns the parsed answer. A refusal fails the test and gives a JSON null, so
  // callers go on without looking at the result themselves.
  main::Json upload(Bytes bytes, std::string room = "dm") {
    auto r = call_with_body(*gateway, "chat_attach_upload", std::move(bytes), headers(std::move(room)));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? json::parse(*r)->value() : main::Json(nullptr);
  }

  // A message naming the attachment, sealed at `epoch`.
  void message(std::string_view id, std::string_view room, std::string_view attachment, std::int64_t epoch = 0) {
    // The sender is alice whoever is signed in, and `epoch` is stored as given, even if the file
    // was sealed under another one. The values go into the SQL text as they are, so ids must not
    // contain a single quote.
    t.sql(fmt::format("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at, attachment_id, key_epoch) "
                      "VALUES ('{}', '{}', 'alice', 'file', 'now', '{}', {})",
                      id, room, attachment, epoch));
  }

  db::PoolHandle pool() { return *app->try_state<db::DatabasePool>()->take(); }

  // Counts rows in the attachment store itself and not through a command. A count that fails comes
  // back as -1, so it cannot pass for an empty store.
  std::int64_t stored_rows() {
    auto store = db::open_attachment_store(*ctx, pool());
    EXPECT_TRUE(store.has_value());
    auto conn = (*store)->pool()->acquire();
    return db::query_scalar<std::int64_t>(conn->get(), "SELECT count(*) FROM attachments", -1).value_or(-1);
  }

  // Gives the bytes as they lie in the store, with no frame opened, so a test can look at the
  // sealed form. A failed read and an unknown id both come back as nullopt.
  std::optional<Bytes> stored_bytes(const std::string& id) {
    auto store = db::open_attachment_store(*ctx, pool());
    auto bytes = (*store)->read(id);
    return bytes ? *bytes : std::nullopt;
  }

  // Reads the file the way the page does, through the command and its base64 answer. Failure gives
  // an empty vector, so compare the result with content that is not empty.
  Bytes read_data(const std::string& id) {
    auto r = call(*gateway, "chat_attachment_data", main::Json{{"attachmentId", id}}.dump());
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r) return {};
    auto doc = json::parse(*r);
    auto decoded = base64_decode(doc->value().at("bytesBase64").get<std::string>());
    return decoded ? *decoded : Bytes{};
  }

  // The two keys differ in every byte, and neither opens a frame sealed under the other.
  crypto::Key32 key0 = crypto::Key32::from(Bytes(32, 0x11));
  crypto::Key32 key1 = crypto::Key32::from(Bytes(32, 0x22));
};

// The order of the checks is tested by rows with more than one fault: the error wanted is the one
// that must win. The first row has no session, no headers and no body, and must answer
// AUTH_REQUIRED. The departed member also sends an empty body, yet membership is what gets
// refused.
TEST_F(ChatAttachments, UploadRefusalsComeInOrderAndStoreNothing) {
  struct Case {
    const char* what;
    bool sign_in;
    std::optional<std::map<std::string, std::string>> headers;  // none: no body at all
    Bytes body;
    // The claimed length, passed on as it stands. The row for an oversized file carries no bytes
    // and only claims kMaxAttachmentBytes + 1, so its refusal comes from this number.
    std::uint64_t size;
    std::string want;
  };
  const std::map<std::string, std::string> good = {{"x-room-id", "dm"}, {"x-mime", "text/plain"}};
  const std::vector<Case> cases = {
      {"nobody signed in, bad headers too", false, std::map<std::string, std::string>{}, {}, 0, "AUTH_REQUIRED"},
      {"no room header", true, std::map<std::string, std::string>{{"x-mime", "a/b"}}, bytes_of("x"), 1,
       std::string(chat::kBadRoomHeader)},
      {"room header with DEL, empty body", true,
       std::map<std::string, std::string>{{"x-room-id", "d\x7fm"}, {"x-mime", "a/b"}}, {}, 0,
       std::string(chat::kBadRoomHeader)},
      {"room header not ASCII", true, std::map<std::string, std::string>{{"x-room-id", "d\xc3\xa9"}, {"x-mime", "a"}},
       bytes_of("x"), 1, std::string(chat::kBadRoomHeader)},
      {"no mime header", true, std::map<std::string, std::string>{{"x-room-id", "dm"}}, bytes_of("x"), 1,
       std::string(chat::kBadMimeHeader)},
      // Headers travel with the body: a call without one has neither.
      {"no raw body", true, std::nullopt, {}, 0, std::string(chat::kBadRoomHeader)},
      {"unknown room", true, std::map<std::string, std::string>{{"x-room-id", "nope"}, {"x-mime", "a/b"}},
       bytes_of("x"), 1, "Chat room not found."},
      {"departed member, empty body", true, std::map<std::string, std::string>{{"x-room-id", "grp"}, {"x-mime", "a"}},
       {}, 0, std::string(chat::kNotMember)},
      {"empty body", true, good, {}, 0, std::string(chat::kEmptyFile)},
      {"body too long to keep", true, good, {}, chat::kMaxAttachmentBytes + 1, std::string(chat::kTooLarge)},
      {"no key here yet", true, std::map<std::string, std::string>{{"x-room-id", "keyless"}, {"x-mime", "a"}},
       bytes_of("x"), 1,
       "This conversation's encryption key has not reached this device yet. Try sending again in a moment."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The label of the row decides who signs in. If it were reworded here or in the table alone,
    // alice would be used, who is active in grp, and the row would no longer test a departed
    // member. The session is cleared for the signed-out row because sign-ins carry over from row
    // to row.
    if (c.sign_in) sign_in(c.what == std::string("departed member, empty body") ? "carol" : "alice");
    else app->try_state<session_state::SessionState>()->clear_session_value();
    Result<std::string> r = c.headers ? call_with_body(*gateway, "chat_attach_upload", c.body, *c.headers, c.size)
                                      : call(*gateway, "chat_attach_upload");
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(std::string(r.error()), c.want);
  }
  // Checked once after all the rows: a refusal that still stored its bytes would show up here.
  EXPECT_EQ(stored_rows(), 0);
}

// The 41 extra bytes are one version byte, a 24-byte nonce and the 16 bytes by which sealing
// lengthens the content. The 15 bytes of "a small picture" are therefore stored as 56.
TEST_F(ChatAttachments, DirectRoomStoresAFrame41BytesLongerStartingWithVersionOne) {
  sign_in("alice");
  const Bytes file = bytes_of("a small picture");
  auto first = upload(file);
  auto second = upload(file);
  const std::string id = first["attachmentId"];
  EXPECT_EQ(first["byteSize"], file.size() + 41);
  auto stored = stored_bytes(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), file.size() + 41);
  EXPECT_EQ((*stored)[0], 0x01);
  // Digest and size describe the sealed frame as stored, not the file that was picked. A device
  // holding only the frame can check both without a key.
  EXPECT_EQ(first["sha256"], sha256_hex_bytes(*stored));
  EXPECT_NE(second["attachmentId"], first["attachmentId"]) << "fresh nonces give other frames";
  // The answer's keys in their order.
  EXPECT_EQ(first.begin().key(), "attachmentId");
  EXPECT_EQ(std::next(first.begin(), 2).key(), "byteSize");

  // The upload alone does not make the file readable. The read goes by a message that names the
  // attachment, so one is needed first.
  message("msg-1", "dm", id);
  EXPECT_EQ(read_data(id), file);
}

// The bytes are stored unsealed here, with nothing random added, so the same content gives the
// same id twice. Size and digest are those of the file: 22 bytes stay 22, without the 41 of a
// frame.
TEST_F(ChatAttachments, OrganizationRoomStoresThePlainBytesOnce) {
  sign_in("nobody-special");  // everyone belongs to the organization room
  const Bytes file = bytes_of("minutes of the meeting");
  auto first = upload(file, "org-room");
  auto second = upload(file, "org-room");
  EXPECT_EQ(first["attachmentId"], second["attachmentId"]);
  EXPECT_EQ(first["byteSize"], file.size());
  EXPECT_EQ(first["sha256"], sha256_hex_bytes(file));
  message("msg-1", "org-room", first["attachmentId"].get<std::string>());
  EXPECT_EQ(read_data(first["attachmentId"].get<std::string>()), file);
}

// The limit counts the bytes of the file, not of the frame. A file of exactly kMaxAttachmentBytes
// is accepted although what gets stored is 41 bytes longer.
TEST_F(ChatAttachments, TheLimitIsAcceptedAndOneByteMoreRefused) {
  sign_in("alice");
  Bytes at_limit(chat::kMaxAttachmentBytes, 0x5a);
  // The buffer is passed as a copy because the next step adds one byte to it and sends it again.
  auto r = call_with_body(*gateway, "chat_attach_upload", at_limit, headers());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(json::parse(*r)->value()["byteSize"], chat::kMaxAttachmentBytes + 41);
  at_limit.push_back(0x5a);
  // The longer file goes to the organization room, where nothing is added for a frame. The refusal
  // can then only come from the one byte too many.
  auto over = call_with_body(*gateway, "chat_attach_upload", std::move(at_limit), headers("org-room"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(std::string(over.error()), chat::kTooLarge);
  EXPECT_EQ(stored_rows(), 1);
}

TEST(ChatAttachmentFrames, AFixedNonceGivesTheCryptoCoresBytesAndTheFrameCheckTable) {
  const auto key = crypto::Key32::from(Bytes(32, 0x42));
  std::array<std::uint8_t, 24> nonce{};
  // The nonce counts 0, 1, 2 up to 23, which makes its place in the frame easy to see in the hex
  // text below.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  const Bytes plain = bytes_of("hello, bob");
  auto frame = chat::seal_attachment_frame(key.view(), plain, "dm:alice:bob", std::span<const std::uint8_t, 24>(nonce));
  ASSERT_TRUE(frame.has_value());
  const std::string room = "dm:alice:bob";
  // Seals the same content with the same key, nonce and room id through the crypto core alone. The
  // frame must be nothing but this record laid out in bytes.
  auto record = crypto::seal_ciphertext_with_nonce(
      key.view(), nonce, plain, std::span(reinterpret_cast<const std::uint8_t*>(room.data()), room.size()));
  ASSERT_TRUE(record.has_value());
  // The layout is byte 0 for the version, bytes 1 to 24 for the nonce, and the ciphertext from
  // byte 25 on. Stored attachments have this form, so a change to it would leave existing ones
  // unreadable.
  Bytes expected{0x01};
  expected.insert(expected.end(), nonce.begin(), nonce.end());
  auto c = base64_decode(record->c);
  expected.insert(expected.end(), c->begin(), c->end());
  EXPECT_EQ(*frame, expected);
  EXPECT_EQ(hex_encode(*frame),
            "01000102030405060708090a0b0c0d0e0f1011121314151617" + hex_encode(*c));
  auto parsed = chat::parse_binary_sealed_frame(*frame);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, *record);

  // Each row changes one thing about a good frame, and the first changes nothing, to show that the
  // frame opens at all. Byte 30 lies behind the version and the nonce, so flipping it damages the
  // sealed content and not the header.
  struct Tamper {
    const char* what;
    std::string room;
    crypto::Key32 key;
    std::size_t flip;  // byte index to change, or npos
  };
  const std::vector<Tamper> tampers = {
      {"as sealed", room, key, std::string::npos},
      {"other room id", "dm:alice:carol", key, std::string::npos},
      {"changed byte", room, key, 30},
      {"other epoch's key", room, crypto::Key32::from(Bytes(32, 0x43)), std::string::npos},
  };
  for (const auto& tc : tampers) {
    SCOPED_TRACE(tc.what);
    Bytes f = *frame;
    if (tc.flip != std::string::npos) f[tc.flip] ^= 1;
    auto opened = chat::open_attachment_frame(tc.key.view(), f, tc.room);
    // Opening must succeed exactly when room, key and bytes are all those used for sealing. The
    // room id is bound into the frame, so one moved to another room stays closed.
    EXPECT_EQ(opened.has_value(), tc.flip == std::string::npos && tc.room == room && tc.key == key);
    if (opened) {
      EXPECT_EQ(*opened, plain);
    }
  }

  // Parsing looks only at length and version. Forty bytes are one short of a frame around an empty
  // file. Forty-one bytes of 0x01 pass, though no key was asked for and nothing shows that they
  // would open.
  struct Shape {
    Bytes bytes;
    std::string want;  // empty: accepted
  };
  const std::vector<Shape> shapes = {
      {Bytes(40, 0x01), crypto::describe_cipher_error({crypto::CipherError::Kind::Malformed, 0, "frame too short"})},
      {Bytes(41, 0x02), "unsupported ciphertext format version: 2"},
      {Bytes(41, 0x01), ""},
  };
  for (const auto& s : shapes) {
    auto p = chat::parse_binary_sealed_frame(s.bytes);
    EXPECT_EQ(p ? std::string() : crypto::describe_cipher_error(p.error()), s.want);
  }
}

// The sealed file is named by a message in dm and by one in grp, the plain one only by a message
// in dm. Who may read is decided by those rooms and the user's place in them, not by who uploaded.
TEST_F(ChatAttachments, ReadsNeedAMessageInARoomWhereTheMemberIsActive) {
  sign_in("alice");
  const std::string sealed = upload(bytes_of("scan"))["attachmentId"];
  const std::string plain = upload(bytes_of("notes"), "org-room")["attachmentId"];
  // Plain bytes sitting in a private room's message: served as they stand, they would leak.
  message("m-dm", "dm", sealed);
  message("m-plain-in-dm", "dm", plain);
  message("m-grp", "grp", sealed);
  struct Case {
    std::string user;
    std::string id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"alice", "never-named", std::string(chat::kRemoved)},
      {"carol", sealed, std::string(chat::kNotMember)},  // departed from grp, never in dm
      {"mallory", sealed, std::string(chat::kNotMember)},
      {"alice", plain, std::string(chat::kStillTransferring)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.id);
    sign_in(c.user);
    EXPECT_EQ(error("chat_attachment_data", main::Json{{"attachmentId", c.id}}.dump()), c.want);
  }
  // Two messages name this file and bob belongs to the room of only one. The read must find that
  // one and not give up at grp.
  sign_in("bob");  // in dm only
  EXPECT_EQ(read_data(sealed), bytes_of("scan"));
  EXPECT_EQ(error("chat_attachment_data"), "invalid args `attachmentId` for command `chat_attachment_data`: "
                                           "command chat_attachment_data missing required key attachmentId");
}

TEST_F(ChatAttachments, TheMessagesEpochPicksTheKeyAndAMissingKeyIsStillTransferring) {
  sign_in("alice");
  const std::string id = upload(bytes_of("epoch zero file"))["attachmentId"];
  message("m-1", "dm", id, 1);  // names the wrong epoch: the frame does not open under key1
  EXPECT_EQ(error("chat_attachment_data", main::Json{{"attachmentId", id}}.dump()), chat::kStillTransferring);
  t.sql("UPDATE chat_messages SET key_epoch = 7 WHERE id = 'm-1'");  // no key of that epoch here
  EXPECT_EQ(error("chat_attachment_data", main::Json{{"attachmentId", id}}.dump()), chat::kStillTransferring);
  // Only the epoch column has changed. The stored frame opens again, so the two failed reads left
  // it as it was.
  t.sql("UPDATE chat_messages SET key_epoch = 0 WHERE id = 'm-1'");
  EXPECT_EQ(read_data(id), bytes_of("epoch zero file"));
}

// The name is the attachment id, a dash and the cleaned file name. In "a/b:c?d ñ.txt" the slash,
// colon and question mark become underscores, while the space and the non-ASCII letter stay. The
// id in front keeps two attachments with equal file names apart.
TEST_F(ChatAttachments, SaveForOpenWritesIntoThisUsersPrivateFolder) {
  sign_in("alice");
  const std::string id = upload(bytes_of("report body"))["attachmentId"];
  message("m-1", "dm", id);
  auto path = ok_json("chat_attachment_save_for_open",
                      main::Json{{"attachmentId", id}, {"fileName", "a/b:c?d \xc3\xb1.txt"}}.dump());
  const auto dir = chat::attachments_temp_dir(*ctx);
  ASSERT_TRUE(path.is_string());
  EXPECT_EQ(path.get<std::string>(), (dir / (id + "-a_b_c_d \xc3\xb1.txt")).string());
  std::ifstream in(path.get<std::string>(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "report body");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The folder is open to its owner alone and the copy is readable and writable by the owner
  // alone, since it holds the opened content and no longer the sealed frame.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.get<std::string>().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The id becomes part of a path, so its form is checked before anything is looked up. None of
  // these ids is named by a message, yet the answer is kBadAttachmentId and not kRemoved.
  for (const std::string& bad : std::vector<std::string>{"", "../x", std::string(129, 'a'), "a/b", "a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error("chat_attachment_save_for_open", main::Json{{"attachmentId", bad}, {"fileName", "f"}}.dump()),
              chat::kBadAttachmentId);
  }
}

TEST_F(ChatAttachments, ALinkPlantedInPlaceOfTheFolderIsRefused) {
  sign_in("alice");
  const std::string id = upload(bytes_of("x"))["attachmentId"];
  message("m-1", "dm", id);
  const auto dir = chat::attachments_temp_dir(*ctx);
  std::filesystem::create_directories(t.dir() / "elsewhere");
  // The link can only be made while nothing stands at `dir`, so it has to come before the first
  // save of this test.
  std::filesystem::create_directory_symlink(t.dir() / "elsewhere", dir);
  auto e = error("chat_attachment_save_for_open", main::Json{{"attachmentId", id}, {"fileName", "f"}}.dump());
  EXPECT_NE(e.find("is not a folder of this user"), std::string::npos) << e;
  // The error alone would not show whether something had already been written through the link, so
  // the folder it points to is checked as well.
  EXPECT_TRUE(std::filesystem::is_empty(t.dir() / "elsewhere"));
}

TEST_F(ChatAttachments, SaveAsWritesOnlyWhereTheSaveDialogPointed) {
  sign_in("alice");
  const std::string id = upload(bytes_of("saved copy"))["attachmentId"];
  message("m-1", "dm", id);
  const auto target = t.dir() / "picked.txt";
  const auto other = t.dir() / "other.txt";
  // The attachment is readable by alice, so the path is the only ground for refusal. No pick was
  // recorded for it.
  EXPECT_EQ(error("chat_attachment_save_as", main::Json{{"attachmentId", id}, {"destPath", other.string()}}.dump()),
            main::kNotPickedMessage);
  EXPECT_FALSE(std::filesystem::exists(other));
  // Takes the part of the save dialog: it records the path as picked for writing, and the command
  // then accepts it.
  app->try_state<main::PickedPaths>()->record(target, main::PickedFor::Writing);
  EXPECT_EQ(ok_text("chat_attachment_save_as", main::Json{{"attachmentId", id}, {"destPath", target.string()}}.dump()),
            "null");
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "saved copy");
  // A removed attachment writes nothing, even to a picked path.
  std::filesystem::remove(target);
  EXPECT_EQ(error("chat_attachment_save_as", main::Json{{"attachmentId", "gone"}, {"destPath", target.string()}}.dump()),
            chat::kRemoved);
  // The copy saved before was deleted first, so a file here could only come from the refused call.
  EXPECT_FALSE(std::filesystem::exists(target));
}

// The size asked for is that of the stored bytes. "voice note" has 10 bytes and its frame 51, so
// size - 41 gives the length of the file itself and is refused. A wrong size, a wrong digest and
// an unknown id all get the same answer.
TEST_F(ChatAttachments, SendingNeedsTheAttachmentHereWithItsDigestAndSize) {
  sign_in("alice");
  auto up = upload(bytes_of("voice note"));
  auto pool = this->pool();
  const std::string id = up["attachmentId"], sha = up["sha256"];
  const std::int64_t size = up["byteSize"];
  EXPECT_TRUE(chat::check_attachment_for_send(*ctx, pool, id, sha, size).has_value());
  struct Case {
    std::string id, sha;
    std::int64_t size;
  };
  for (const auto& c : std::vector<Case>{{id, sha, size - 41}, {id, std::string(64, '0'), size}, {"elsewhere", sha, size}}) {
    auto r = chat::check_attachment_for_send(*ctx, pool, c.id, c.sha, c.size);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(std::string(r.error()), chat::kAttachmentNotHere);
  }
}

// The sender of a body learns whether the command exists: a known command says that it takes none,
// an unknown name is reported as not found.
TEST_F(ChatAttachments, OnlyTheUploadCommandTakesABody) {
  sign_in("alice");
  auto r = call_with_body(*gateway, "chat_attachment_data", bytes_of("x"), headers());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::string(r.error()), "Command chat_attachment_data takes no raw body");
  auto unknown = call_with_body(*gateway, "no_such_command", bytes_of("x"), headers());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(std::string(unknown.error()), "Command no_such_command not found");
}

}  // namespace
}  // namespace kalvoro::testing
