// The snapshot document read back from its own text and from what another device may send: missing
// baselines read as none, a missing, repeated or mistyped field refuses the whole text, unknown keys
// are ignored; the digest and the 65,536-byte pieces.
#include "replication/snapshot_document.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "replication/snapshot_stream.hpp"

namespace kalvoro::local_sync {
namespace {

// The sample puts the awkward shapes side by side: a null and a fraction in the row's data, an
// empty updated_at, a table with no rows, and baselines with and without a lot. None of its texts
// contains a space, which the compactness check below counts on.
SnapshotData sample() {
  SnapshotData s;
  s.metadata = {"2026-12-19T10:00:00+00:00", "dev-a", "org-1", {}, 0, ""};
  s.metadata.entity_counts.entries = {{"patients", 1}, {"operatories", 0}};
  EntitySnapshot row;
  row.id = "p1";
  row.data.value = json::Json::parse(R"({"first_name":"Ana","id":"p1","notes":null,"weight":61.5})");
  row.field_timestamps.entries = {{"first_name", FieldTimestamp{"2026-12-19T09:00:00.000000000Z", "dev-a"}}};
  row.created_at = "2026-01-01T00:00:00+00:00";
  row.updated_at = "";
  s.entities.entries = {{"patients", {row}}, {"operatories", {}}};
  s.po_receipt_baselines = {{"po1", "i1", "", 2.5}, {"po1", "i2", "l1", 3}};
  return s;
}

TEST(SnapshotDocument, ItsOwnTextReadsBackTheSameDocument) {
  const auto s = sample();
  auto text = serialize_snapshot_data(s);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->find(' '), std::string::npos) << "compact";
  EXPECT_TRUE(text->starts_with(R"({"metadata":{"created_at":"2026-12-19T10:00:00+00:00","created_by_device":"dev-a",)"))
      << *text;
  auto back = deserialize_snapshot_data("  " + *text + "\n");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(SnapshotDocument, WhatAnotherDeviceSendsIsReadWholeOrNotAtAll) {
  // One member without the outer braces, so that a case can wrap it, give it twice, or cut its
  // closing brace with substr and append an unknown key before closing it again.
  const std::string meta =
      R"("metadata":{"created_at":"t","created_by_device":"d","organization_id":"o","entity_counts":{"patients":1},"total_size":0,"checksum":""})";
  const std::string row = R"({"id":"p1","data":{"id":"p1"},"field_timestamps":{},"created_at":"","updated_at":""})";
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // Each refused text is built around a single fault, so the name printed on failure tells which
  // rule gave way. The first two entries are read again by index after the loop and must stay in
  // front.
  const std::vector<Case> cases = {
      {"no baselines", "{" + meta + R"(,"entities":{"patients":[)" + row + "]}}", true},
      {"unknown keys everywhere",
       "{" + meta.substr(0, meta.size() - 1) + R"(,"extra":1},"entities":{"patients":[)" + row.substr(0, row.size() - 1) +
           R"(,"x":true}]},"po_receipt_baselines":[{"purchase_order_id":"po","item_id":"i","lot_id":"","value_before":1,"y":2}],"z":[]})",
       true},
      {"no metadata", R"({"entities":{}})", false},
      {"no entities", "{" + meta + "}", false},
      {"a row without updated_at",
       "{" + meta + R"(,"entities":{"patients":[{"id":"p1","data":{},"field_timestamps":{},"created_at":""}]}})", false},
      {"a stamp without its device",
       "{" + meta +
           R"(,"entities":{"patients":[{"id":"p1","data":{},"field_timestamps":{"a":{"updated_at":"t"}},"created_at":"","updated_at":""}]}})",
       false},
      {"a baseline without its value",
       "{" + meta + R"(,"entities":{},"po_receipt_baselines":[{"purchase_order_id":"po","item_id":"i","lot_id":""}]})",
       false},
      {"a baseline value that is text",
       "{" + meta +
           R"(,"entities":{},"po_receipt_baselines":[{"purchase_order_id":"po","item_id":"i","lot_id":"","value_before":"1"}]})",
       false},
      {"metadata given twice", "{" + meta + "," + meta + R"(,"entities":{}})", false},
      {"a count that is negative", R"({"metadata":{"created_at":"t","created_by_device":"d","organization_id":"o","entity_counts":{"p":-1},"total_size":0,"checksum":""},"entities":{}})", false},
      {"text after the document", "{" + meta + R"(,"entities":{}} {})", false},
  };
  for (const auto& c : cases) {
    auto r = deserialize_snapshot_data(c.text);
    EXPECT_EQ(r.has_value(), c.readable) << c.name << ": " << (r ? std::string("read") : std::string(r.error()));
  }
  auto no_baselines = deserialize_snapshot_data(cases[0].text);
  ASSERT_TRUE(no_baselines.has_value());
  EXPECT_TRUE(no_baselines->po_receipt_baselines.empty());
  auto with_unknown = deserialize_snapshot_data(cases[1].text);
  ASSERT_TRUE(with_unknown.has_value());
  EXPECT_EQ(with_unknown->po_receipt_baselines, (std::vector<BaselineRow>{{"po", "i", "", 1.0}}));
}

TEST(SnapshotDocument, DigestAndPieces) {
  // A digest written out in full pins the algorithm and the lowercase spelling; the loop below
  // compares checksum_hex with its own result and would not notice a change in either.
  EXPECT_EQ(checksum_hex(as_bytes(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  // The sizes sit on both sides of the piece boundary: no bytes give no pieces, 65537 bytes give a
  // full piece and one of a single byte, and 131072 give two full pieces with no empty third.
  const std::vector<Case> cases = {{0, {}}, {1, {1}}, {65536, {65536}}, {65537, {65536, 1}}, {131072, {65536, 65536}}};
  for (const auto& c : cases) {
    Bytes buffer(c.size);
    // The product is cut to its low byte, so i = 37 gives 259 and is stored as 3; all 256 byte
    // values come up before the pattern starts again.
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 7);
    const auto pieces = split_into_chunks(buffer);
    ASSERT_EQ(pieces.size(), c.pieces.size()) << c.size;
    Bytes joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].index, i);
      EXPECT_EQ(pieces[i].count, pieces.size());
      EXPECT_EQ(pieces[i].bytes.size(), c.pieces[i]);
      EXPECT_EQ(pieces[i].digest, checksum_hex(pieces[i].bytes));
      joined.insert(joined.end(), pieces[i].bytes.begin(), pieces[i].bytes.end());
    }
    EXPECT_EQ(joined, buffer) << c.size;
  }
}

// The stream reader takes the text a megabyte at a time: rows whose strings, escapes and white space
// straddle those pieces read as the whole-document reader reads them, and a fault past the first
// piece is refused with the whole reader's words, at the fault.
TEST(SnapshotDocument, TheStreamReaderReadsAcrossItsPiecesWhatTheWholeReaderReads) {
  SnapshotData s = sample();
  std::vector<EntitySnapshot> rows;
  for (int i = 0; i < 9000; ++i) {
    EntitySnapshot row;
    row.id = fmt::format("p{}", i);
    json::Json data = json::Json::object();
    data["id"] = row.id;
    // The run of x grows from 0 to 210 and starts again, so rows differ in length and the piece
    // boundaries fall at different places in them. The line break, tab, quotes and backslash have
    // to be escaped in the text, and the accented letter takes two bytes in UTF-8.
    data["notes"] = fmt::format("line one\n\t\"quoted\" \\ caf\u00e9 {} {}", i, std::string(static_cast<std::size_t>(i % 211), 'x'));
    data["weight"] = i * 0.5;
    row.data.value = std::move(data);
    row.field_timestamps.entries = {{"notes", FieldTimestamp{"2026-12-19T09:00:00.000000000Z", "dev-a"}}};
    rows.push_back(std::move(row));
  }
  // This replaces the sample's tables but leaves its metadata, which still counts one patient
  // against 9000 rows; both readers are expected to hand the stated count back as it is.
  s.entities.entries = {{"patients", std::move(rows)}, {"operatories", {}}};
  auto compact = serialize_snapshot_data(s);
  ASSERT_TRUE(compact.has_value()) << compact.error();
  // The same document spread over lines, so that line breaks fall inside the pieces too.
  std::string spread;
  // Line breaks may go in only between tokens, since a raw one inside a string is refused, so the
  // loop keeps track of whether it is in a string.
  bool in_string = false, escaped = false;
  for (char c : *compact) {
    spread += c;
    if (in_string) {
      // The character after a backslash is passed over whatever it is: in \" the quote does not
      // end the string, while in \\" the second backslash uses up the escape and the quote does
      // end it.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' && spread.size() % 7 == 0) {
      spread += "\n  ";
    }
  }
  ASSERT_GT(compact->size(), std::size_t{2} << 20);

  auto walked = [](std::string_view text) -> Result<SnapshotData> {
    SnapshotData out;
    MemorySource source(text);
    SnapshotVisitor v;
    v.metadata = [&](const SnapshotMetadata& m) -> Status {
      out.metadata = m;
      return ok();
    };
    // Opening the entry here rather than at the first row keeps a table without rows, such as
    // operatories, in the result.
    v.begin_table = [&](const std::string& table, std::size_t) -> Status {
      out.entities.entries.emplace_back(table, std::vector<EntitySnapshot>{});
      return ok();
    };
    v.row = [&](const std::string&, std::size_t, EntitySnapshot row) -> Status {
      // The row goes to the table opened last, which relies on begin_table being called before
      // that table's rows.
      out.entities.entries.back().second.push_back(std::move(row));
      return ok();
    };
    v.baselines = [&](std::vector<BaselineRow> b) -> Status {
      out.po_receipt_baselines = std::move(b);
      return ok();
    };
    RETURN_IF_ERROR(walk_snapshot(source, v));
    return out;
  };
  for (const std::string* text : {&*compact, &spread}) {
    auto whole = deserialize_snapshot_data(*text);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    auto streamed = walked(*text);
    ASSERT_TRUE(streamed.has_value()) << streamed.error();
    EXPECT_EQ(*streamed, *whole);
    EXPECT_EQ(*streamed, s);

    // Past the first piece: a stamp's device that is not a text (refused by the part's reader, in the
    // whole reader's words), and a raw line break inside a string (refused by the walk itself, at the
    // whole reader's position).
    const auto past = text->find("dev-a", std::size_t{5} << 19);
    ASSERT_NE(past, std::string::npos);
    std::string mistyped = *text;
    // Starting one character back and taking seven covers both quotes around dev-a, which leaves
    // the bare number 5.
    mistyped.replace(past - 1, 7, "5");
    std::string broken = *text;
    broken.insert(text->find("caf", std::size_t{5} << 19), "\n");
    for (const std::string* bad : {&mistyped, &broken}) {
      auto refused_whole = deserialize_snapshot_data(*bad);
      auto refused_streamed = walked(*bad);
      ASSERT_FALSE(refused_whole.has_value());
      ASSERT_FALSE(refused_streamed.has_value());
      const std::string a = refused_streamed.error(), b = refused_whole.error();
      ASSERT_NE(a.rfind(" at line "), std::string::npos) << a;
      // For the line break only the position has to agree; the two readers may word the fault
      // differently.
      if (bad == &broken) {
        EXPECT_EQ(a.substr(a.rfind(" at line ")), b.substr(b.rfind(" at line "))) << a << " | " << b;
        continue;
      }
      EXPECT_EQ(a.substr(0, a.rfind(" at line ")), b.substr(0, b.rfind(" at line ")));
      // Where the walk says it is: in the mistyped row (a row's fields are checked once it is read
      // whole, and told at the part that holds them).
      unsigned long line = 0, column = 0;
      ASSERT_EQ(std::sscanf(a.c_str() + a.rfind(" at line "), " at line %lu column %lu", &line, &column), 2) << a;
      std::size_t offset = 0;
      for (unsigned long l = 1; l < line; ++l) offset = bad->find('\n', offset) + 1;
      offset += column;
      // The offsets are unsigned, so the smaller is taken from the larger; the other way round
      // would wrap to a huge number.
      EXPECT_LT(offset > past ? offset - past : past - offset, 256u) << a << " for a fault at " << past;
    }
  }
}

}  // namespace
}  // namespace kalvoro::local_sync
