// Whole-file reading under the 256 MiB limit, and bytes and digests as text, on real files.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mods/package_files.h"
#include "support/test_support.h"

using namespace CorvaelV4;

namespace {

// A sparse file of `size` bytes whose last byte is 0x5A.
void make_sparse(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  const char last = 0x5A;
  ASSERT_EQ(::pwrite(fd, &last, 1, size - 1), 1);
  ::close(fd);
}

}  // namespace

TEST(PackageFiles, ReadsUpToTheLimitAndNoFurther) {
  corvael_test::TempDir dir;
  const std::string path = dir.file("big.zip");
  make_sparse(path, kArchiveFileLimit);
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(read_archive_file(path, bytes, &error)) << error;
  ASSERT_EQ(bytes.size(), size_t(kArchiveFileLimit));
  EXPECT_EQ(bytes.back(), 0x5A);
  EXPECT_EQ(bytes.front(), 0);
  std::vector<uint8_t>().swap(bytes);

  make_sparse(path, kArchiveFileLimit + 1);
  bytes = {1, 2};
  EXPECT_FALSE(read_archive_file(path, bytes, &error));
  EXPECT_EQ(error, "archive is too large");
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2}));  // nothing changes on failure
}

TEST(PackageFiles, EmptyMissingAndUnreadableFiles) {
  corvael_test::TempDir dir;
  ASSERT_TRUE(corvael_test::write_file(dir.file("empty"), ""));
  std::vector<uint8_t> bytes{7};
  std::string error;
  ASSERT_TRUE(read_archive_file(dir.file("empty"), bytes, &error));
  EXPECT_TRUE(bytes.empty());

  EXPECT_FALSE(read_archive_file(dir.file("absent"), bytes, &error));
  EXPECT_EQ(error, "cannot open " + dir.file("absent"));
  EXPECT_FALSE(read_archive_file(dir.file("absent"), bytes, nullptr));
  // A folder opens but does not read as a file.
  EXPECT_FALSE(read_archive_file(dir.path(), bytes, &error));
}

TEST(PackageFiles, HexAndDigestText) {
  EXPECT_EQ(bytes_to_hex({}), "");
  EXPECT_EQ(bytes_to_hex({0x0A, 0xFF}), "0aff");
  EXPECT_EQ(sha256_hex(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
