// A seeded random mutator over the frame reader: the golden frames, cut, spliced, repeated and
// flipped, go through parse_sync_message under the sanitizers. Whatever reads must write back to a
// text that reads as the same message; whatever is refused must say where.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "replication/sealed_frame.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(fs::path(KALVORO_SOURCE_DIR) / "tests/data/wire/golden")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    out.push_back(s.str());
  }
  std::sort(out.begin(), out.end());  // directory order is not stable; the run must be
  return out;
}

const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "null", "true", "false", "-0", "1e3", "2.0",
    "18446744073709551616", "-9223372036854775809", "\"type\"", "\"payload\"", "\\u0000", "\\ud800", "\xff", "\xc3",
    "[[[[[[[[[[[[[[[[", "]]]]]]]]", "{\"a\":", "\"Ping\"", "\"Encrypted\"",
};

std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& pool) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!s.empty()) s[at % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // delete a run
        if (!s.empty()) s.erase(at % s.size(), 1 + rng() % 8);
        break;
      case 2:  // insert a token
        s.insert(at, kTokens[rng() % kTokens.size()]);
        break;
      case 3:  // cut the text
        s.resize(at);
        break;
      case 4: {  // repeat a slice
        if (s.empty()) break;
        const std::size_t from = rng() % s.size();
        const std::size_t len = 1 + rng() % std::min<std::size_t>(64, s.size() - from);
        s.insert(at, s.substr(from, len));
        break;
      }
      case 5: {  // splice in a piece of another frame
        const auto& other = pool[rng() % pool.size()];
        const std::size_t from = rng() % other.size();
        s.insert(at, other.substr(from, 1 + rng() % std::min<std::size_t>(128, other.size() - from)));
        break;
      }
      default:  // replace a byte with a random one
        if (!s.empty()) s[at % s.size()] = static_cast<char>(rng() & 0xff);
    }
  }
  return s;
}

TEST(WireFuzz, MutatedFramesNeverCrashAndRoundTrip) {
  const auto pool = seeds();
  ASSERT_FALSE(pool.empty());
  std::mt19937_64 rng(0x5eed'0f'f1a3e5ULL);
  std::size_t read = 0;
  std::size_t refused = 0;
  crypto::Key32 key{};
  key.fill(3);
  for (int i = 0; i < 20000; ++i) {
    const std::string input = mutate(pool[rng() % pool.size()], rng, pool);
    auto m = parse_sync_message(input);
    if (!m) {
      ++refused;
      ASSERT_NE(m.error().find(" at line "), std::string::npos) << "no position for: " << input << " -> " << m.error();
      continue;
    }
    ++read;
    auto text = write_sync_message(*m);
    ASSERT_TRUE(text.has_value()) << input;
    auto again = parse_sync_message(*text);
    ASSERT_TRUE(again.has_value()) << *text << " -> " << again.error();
    ASSERT_EQ(*again, *m) << input;
    // Sealing and opening what was read gives it back as well.
    if (i % 16 == 0) {
      auto sealed = encrypt_sync_message(key.view(), "0011223344556677", *m);
      ASSERT_TRUE(sealed.has_value());
      auto opened = decrypt_sync_message(key.view(), "0011223344556677", *sealed->get<MessageKind::Encrypted>());
      ASSERT_TRUE(opened.has_value()) << opened.error();
      ASSERT_EQ(*opened, *m);
    }
  }
  // The mutator must reach both sides of the reader to be worth running.
  EXPECT_GT(read, 500u);
  EXPECT_GT(refused, 5000u);
}

// A sealed frame with random bytes in each field is refused, never opened.
TEST(WireFuzz, MutatedSealedFramesNeverOpen) {
  crypto::Key32 key{};
  key.fill(5);
  auto sealed = encrypt_sync_message(key.view(), "0011223344556677",
                                     SyncMessage::make<MessageKind::Ping>(PingPayload{"t", false}));
  ASSERT_TRUE(sealed.has_value());
  const auto good = *sealed->get<MessageKind::Encrypted>();
  std::mt19937_64 rng(77);
  const std::vector<std::string> pool = {good.n, good.c};
  for (int i = 0; i < 3000; ++i) {
    auto p = good;
    if (rng() % 2) p.n = mutate(p.n, rng, pool);
    else p.c = mutate(p.c, rng, pool);
    if (p == good) continue;
    auto opened = decrypt_sync_message(key.view(), "0011223344556677", p);
    ASSERT_FALSE(opened.has_value()) << p.n << " " << p.c;
    ASSERT_TRUE(opened.error().starts_with("decrypt: ")) << opened.error();
  }
}

}  // namespace
}  // namespace kalvoro::local_sync
