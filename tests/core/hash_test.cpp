/*
 * Pins SHA-256 and MD5 to known digests and checks that hashing in pieces equals hashing at once.
 */
#include "core/hash.hpp"

#include <gtest/gtest.h>

#include "core/codec.hpp"

namespace kalvoro {
namespace {

TEST(Hash, Sha256AndMd5MatchStandardVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex_bytes(as_bytes("abc")), sha256_hex("abc"));
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("unknown"), "ad921d60486366258809553a3db49a4a");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Hash, IncrementalSha256EqualsOneShot) {
  Sha256Hasher h;
  h.update("a");
  // An empty piece must leave the running digest unchanged, so the three updates together hash as
  // "abc".
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
  // Getting the empty digest next shows that nothing of "abc" was carried over.
  h.update("");
  EXPECT_EQ(h.finish_hex(), sha256_hex(""));  // finishing starts a new digest
}

}  // namespace
}  // namespace kalvoro
