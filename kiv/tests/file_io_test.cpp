// What the store relies on of the file system, on each system: a rename that
// refuses to replace, entries that can be renamed and deleted while another
// holder has them open (on Windows only when every open shares deletion), and
// directory locks that exclude everyone else until released.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "file_io.h"
#include "run_kiv.h"

namespace {

using kiv::test_support::read_file;
using kiv::test_support::Sandbox;

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

std::string at(const fs::path& path) { return kiv::utf8_of(path); }

TEST(FileIo, ARenameThatMustNotReplaceLeavesAnExistingTargetAsItWas) {
  const Sandbox sandbox;
  write_file(sandbox.home() / "new", "new");
  write_file(sandbox.home() / "old", "old");
  EXPECT_EQ(kiv::rename_no_replace(kiv::kByPath, at(sandbox.home() / "new"), kiv::kByPath, at(sandbox.home() / "old")),
            EEXIST);
  EXPECT_EQ(read_file(sandbox.home() / "new"), "new");
  EXPECT_EQ(read_file(sandbox.home() / "old"), "old");

  EXPECT_EQ(kiv::rename_entry(kiv::kByPath, at(sandbox.home() / "new"), kiv::kByPath, at(sandbox.home() / "old")), 0);
  EXPECT_FALSE(fs::exists(sandbox.home() / "new"));
  EXPECT_EQ(read_file(sandbox.home() / "old"), "new");
}

TEST(FileIo, AFileOpenForReadingCanBeRenamedAndDeletedMeanwhile) {
  const Sandbox sandbox;
  write_file(sandbox.home() / "message", "body");
  {
    const kiv::OpenResult opened = kiv::open_for_reading(kiv::kByPath, at(sandbox.home() / "message"));
    ASSERT_TRUE(opened.fd) << opened.error;

    ASSERT_EQ(
        kiv::rename_entry(kiv::kByPath, at(sandbox.home() / "message"), kiv::kByPath, at(sandbox.home() / "claimed")),
        0);
    std::string bytes(16, '\0');
    const kiv::ReadResult got = kiv::read_some(opened.fd.get(), bytes.data(), bytes.size());
    EXPECT_EQ(bytes.substr(0, got.bytes), "body");
    EXPECT_TRUE(kiv::remove_file(kiv::kByPath, at(sandbox.home() / "claimed")));
  }
  // Windows may keep the name of a deleted file until its last handle closes.
  EXPECT_FALSE(fs::exists(sandbox.home() / "claimed"));
}

TEST(FileIo, ADirectoryHeldOpenCanBeRenamedAndIsStillKnownByItsIdentity) {
  const Sandbox sandbox;
  fs::create_directory(sandbox.home() / "perch");
  write_file(sandbox.home() / "perch" / "ready", "");
  const auto held = kiv::open_directory(kiv::kByPath, at(sandbox.home() / "perch"));
  ASSERT_TRUE(held);
  const kiv::FileIdentity identity = kiv::identity_of(held->get());

  ASSERT_EQ(kiv::rename_entry(kiv::kByPath, at(sandbox.home() / "perch"), kiv::kByPath, at(sandbox.home() / ".gone")),
            0);
  EXPECT_EQ(kiv::identity_of_entry(kiv::kByPath, at(sandbox.home() / "perch")), std::nullopt);
  EXPECT_EQ(kiv::identity_of_entry(kiv::kByPath, at(sandbox.home() / ".gone")), identity);
  EXPECT_EQ(kiv::list_directory(*held), std::vector<std::string>{"ready"});
  fs::create_directory(sandbox.home() / "perch");
  EXPECT_NE(kiv::identity_of_entry(kiv::kByPath, at(sandbox.home() / "perch")), identity);
}

// Locks are asked for from another thread, with a directory opened anew, as
// another process would.
TEST(FileIo, ADirectoryLockExcludesOthersUntilReleased) {
  const Sandbox sandbox;
  fs::create_directory(sandbox.home() / "claim");
  const auto try_elsewhere = [&] {
    return std::async(std::launch::async,
                      [&] {
                        const auto dir = kiv::open_directory(kiv::kByPath, at(sandbox.home() / "claim"));
                        return dir && kiv::DirectoryLock::try_lock(*dir).has_value();
                      })
        .get();
  };
  const auto dir = kiv::open_directory(kiv::kByPath, at(sandbox.home() / "claim"));
  ASSERT_TRUE(dir);
  {
    const kiv::DirectoryLock lock(*dir, "claim");
    EXPECT_FALSE(try_elsewhere());
  }
  EXPECT_TRUE(try_elsewhere());
}

// The read that every small store file goes through: whole across chunks, up
// to and at its cap, refused one byte past it, and never of what is not a
// regular file.
TEST(FileIo, ASmallFileIsReadWholeUpToItsCapAndRefusedPastIt) {
  const Sandbox sandbox;
  const fs::path file = sandbox.home() / "info.json";
  struct Read {
    std::size_t size;
    std::size_t cap;
  };
  for (const Read read : {Read{0, 0}, Read{1, 1}, Read{4096, 4096}, Read{9000, 9000}, Read{9000, 100000}}) {
    std::string contents(read.size, '\0');
    for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>('a' + i % 26);
    write_file(file, contents);
    EXPECT_EQ(kiv::read_small_file(kiv::kByPath, at(file), read.cap), contents) << read.size << " bytes";
  }
  for (const Read read : {Read{1, 0}, Read{4097, 4096}, Read{9000, 8999}}) {
    write_file(file, std::string(read.size, 'x'));
    try {
      kiv::read_small_file(kiv::kByPath, at(file), read.cap);
      ADD_FAILURE() << read.size << " bytes were read under a cap of " << read.cap;
    } catch (const kiv::Failure& failure) {
      EXPECT_EQ(failure.what(), at(file) + " is larger than " + std::to_string(read.cap) + " bytes");
    }
  }

  EXPECT_EQ(kiv::read_small_file(kiv::kByPath, at(sandbox.home() / "absent"), 10), std::nullopt);
  fs::create_directory(sandbox.home() / "dir");
  try {
    kiv::read_small_file(kiv::kByPath, at(sandbox.home() / "dir"), 10);
    ADD_FAILURE() << "a directory was read as a file";
  } catch (const kiv::Failure& failure) {
    EXPECT_EQ(failure.what(), at(sandbox.home() / "dir") + " is not a regular file");
  }
}

}  // namespace
