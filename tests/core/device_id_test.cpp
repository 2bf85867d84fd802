/*
 * Covers how a device gets an id that stays the same: the MD5 of a machine id file when one can be
 * read, otherwise a random id kept in the data folder. The fixture points DeviceIdSources at files
 * under a temporary root, so the host's own machine id plays no part. Tests add, remove or damage
 * those files and ask for the fingerprint again to see whether it holds.
 */
#include "core/device_id.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/hash.hpp"
#include "core/ids.hpp"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

struct DeviceIdFixture : ::testing::Test {
  // Must stay the first member, since the paths below are initialised from it in declaration
  // order.
  fs::path root = fs::path(::testing::TempDir()) / ("device-id-" + new_uuid_v4());
  fs::path dbus_file = root / "var-lib-dbus-machine-id";
  fs::path etc_file = root / "etc-machine-id";
  void SetUp() override { fs::create_directories(root); }
  void TearDown() override { fs::remove_all(root); }
  void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  // The data folder is only named here, not created, so each test starts without a kept id.
  DeviceIdSources sources() const { return {{dbus_file, etc_file}, root / "data"}; }
};

using DeviceId = DeviceIdFixture;

TEST_F(DeviceId, DigestsTheFirstReadableMachineIdFile) {
  const std::string id33 = "0123456789abcdef0123456789abcdef\n";
  struct Case {
    const char* name;
    std::optional<std::string> dbus, etc;
    std::string want;
  };
  // An empty file still counts as readable: its id is the MD5 of no bytes, not a random one.
  const Case cases[] = {
      {"whole file with its line feed", id33, std::nullopt, md5_hex(id33)},
      {"only /etc/machine-id", std::nullopt, "etc-id\n", md5_hex("etc-id\n")},
      {"dbus file wins", "dbus-id\n", "etc-id\n", md5_hex("dbus-id\n")},
      {"empty file", "", std::nullopt, "d41d8cd98f00b204e9800998ecf8427e"},
  };
  for (const auto& c : cases) {
    // A dbus file left from the case before would win over the etc file of the next.
    fs::remove(dbus_file);
    fs::remove(etc_file);
    if (c.dbus) write(dbus_file, *c.dbus);
    if (c.etc) write(etc_file, *c.etc);
    EXPECT_EQ(read_machine_id_digest(sources()).value(), c.want) << c.name;
    EXPECT_EQ(compute_device_fingerprint(sources()), c.want) << c.name;
  }
  // The line feed is part of the digest; trimming it would change the id of existing devices.
  EXPECT_NE(md5_hex(id33), md5_hex(id33.substr(0, 32)));
  EXPECT_FALSE(fs::exists(root / "data" / kFallbackDeviceIdFile));
}

TEST_F(DeviceId, WithoutMachineIdARandomIdIsMadeOnceAndKept) {
  EXPECT_FALSE(read_machine_id_digest(sources()));
  const std::string first = compute_device_fingerprint(sources());
  EXPECT_TRUE(is_device_id(first)) << first;
  // Not the shared constant every such machine would otherwise get.
  EXPECT_NE(first, "ad921d60486366258809553a3db49a4a");
  EXPECT_EQ(compute_device_fingerprint(sources()), first);
  const auto kept = root / "data" / kFallbackDeviceIdFile;
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another data directory (another machine) gets another id.
  DeviceIdSources other = sources();
  other.data_dir = root / "other";
  EXPECT_NE(compute_device_fingerprint(other), first);

  // A machine id appearing later takes over.
  write(etc_file, "now-there\n");
  // The machine id wins although the kept random id is still on disk.
  EXPECT_EQ(compute_device_fingerprint(sources()), md5_hex("now-there\n"));
}

TEST_F(DeviceId, DamagedFallbackFileIsReplacedOnce) {
  fs::create_directories(root / "data");
  write(root / "data" / kFallbackDeviceIdFile, "garbage");
  const std::string id = compute_device_fingerprint(sources());
  EXPECT_TRUE(is_device_id(id));
  // An equal second answer shows that the new id was stored over the damaged text.
  EXPECT_EQ(compute_device_fingerprint(sources()), id);
}

TEST_F(DeviceId, UnwritableDataDirStillGivesAnId) {
  write(root / "file", "x");
  DeviceIdSources s = sources();
  s.data_dir = root / "file" / "sub";  // cannot be created
  ::testing::internal::CaptureStderr();
  // Nothing can be stored here, so the failure goes to stderr and the caller still receives a
  // well-formed id.
  const std::string id = compute_device_fingerprint(s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(is_device_id(id));
  EXPECT_NE(err.find("[device-id]"), std::string::npos) << err;
}

}  // namespace
}  // namespace kalvoro
