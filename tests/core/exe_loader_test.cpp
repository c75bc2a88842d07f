/*
 * Builds small PS-X EXE images in memory, changes a header field or a length, and checks how the
 * loader judges them. Images go straight to exe_parse, or through a temporary directory to
 * exe_load_file where opening and reading matter. Most checks compare the whole message as well as
 * the valid flag, so rewording a loader message breaks them. Separate tests cover the extension
 * value in the header and cutting a parsed image to a configured text size, and the last one loads
 * a program built by the guest toolchain.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/exe_loader.h"
#include "support/test_support.h"

namespace {

// Writes the value lowest byte first, whatever the host's byte order; the vector must already
// reach o + 4.
void put32(std::vector<uint8_t>& b, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + i] = (uint8_t)(v >> (8 * i));
}

// A header plus `size` payload bytes (0xAA unless zero_tail says how many trailing bytes are 0).
std::vector<uint8_t> make_exe(uint32_t load, uint32_t entry, uint32_t size, size_t payload = ~size_t(0)) {
  // The all-ones default means as many bytes as the header declares. A different payload makes the
  // file length disagree with the header.
  if (payload == ~size_t(0)) payload = size;
  std::vector<uint8_t> b(2048 + payload, 0xAA);
  // Only the header is cleared, so fields not set below, such as the BSS range, read as 0. The
  // payload stays 0xAA, and a test that needs zero bytes there must write them itself.
  std::memset(b.data(), 0, 2048);
  std::memcpy(b.data(), "PS-X EXE", 8);
  put32(b, 0x10, entry);
  put32(b, 0x18, load);
  put32(b, 0x1C, size);
  return b;
}

// The flag and the message are independent: an entry point outside the text gives a warning on an
// image that is still valid.
struct ParseCase {
  const char* name;
  uint32_t load, entry, size;
  bool valid;
  const char* message;  // expected message (empty: none)
};

TEST(ExeLoader, AddressAndSizeRules) {
  // Main RAM counts as an 8 MiB window ending at 0x80800000. 0x807FF000 + 0x1000 ends exactly
  // there and passes, while 0x1004 runs 4 bytes over.
  const ParseCase cases[] = {
      {"smallest", 0x80010000, 0x80010000, 4, true, ""},
      {"top of RAM", 0x807FF000, 0x807FF000, 0x1000, true, ""},
      {"overflow", 0x807FF000, 0x807FF000, 0x1004, false,
       "Load region overflows RAM: 0x807FF000-0x80800004 (beyond 0x80800000)"},
      {"segments differ", 0xA0010000, 0x80010000, 4, false,
       "Entry point 0x80010000 (KSEG0) and load address 0xA0010000 (KSEG1) are in different "
       "segments; an image has one link segment"},
      {"scratchpad load", 0x1F800000, 0x1F800000, 4, false,
       "Invalid load address 0x1F800000. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 "
       "0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF"},
      {"bad entry", 0x80010000, 0x1F800000, 4, false,
       "Invalid entry point 0x1F800000. Must be in main RAM (KUSEG, KSEG0 or KSEG1)"},
      {"entry outside text", 0x80010000, 0x80020000, 4, true,
       "Warning: Entry point 0x80020000 is outside loaded range [0x80010000, 0x80010004). This "
       "may indicate overlay-based loading."},
      {"too large", 0x80000000, 0x80000000, 0x800004, false,
       "Suspicious file size: 8388612 bytes (> 8 MiB main-RAM window)"},
  };
  for (const auto& c : cases) {
    // Keep the payload small for the refused oversize case; the address checks come first.
    auto bytes = make_exe(c.load, c.entry, c.size, c.size > 0x800000 ? 4 : c.size);
    // A new string for each case, so that a message from the previous one can't be mistaken for
    // this one's.
    std::string msg;
    ExeImage img = exe_parse(bytes, msg);
    EXPECT_EQ(img.valid, c.valid) << c.name << ": " << msg;
    EXPECT_EQ(msg, c.message) << c.name;
  }
}

TEST(ExeLoader, FileMessages) {
  corvael_test::TempDir dir;
  std::string msg;
  EXPECT_FALSE(exe_load_file(dir.file("missing.exe"), msg).valid);
  EXPECT_EQ(msg, "Failed to open file: " + dir.file("missing.exe"));

  auto bytes = make_exe(0x80010000, 0x80010000, 4);
  // One byte short of the minimum, which is the 2048-byte header plus one 4-byte instruction.
  ASSERT_TRUE(corvael_test::write_file(dir.file("short.exe"), bytes.data(), 2051));
  EXPECT_FALSE(exe_load_file(dir.file("short.exe"), msg).valid);
  EXPECT_EQ(msg, "File too small: 2051 bytes (minimum 2052 bytes)");

  ASSERT_TRUE(corvael_test::write_file(dir.file("ok.exe"), bytes.data(), bytes.size()));
  msg.clear();
  ExeImage img = exe_load_file(dir.file("ok.exe"), msg);
  EXPECT_TRUE(img.valid) << msg;
  EXPECT_EQ(img.payload.size(), 4u);

  bytes.push_back(0);  // one byte more than the header says
  EXPECT_FALSE(exe_parse(bytes, msg).valid);
  EXPECT_EQ(msg, "File size mismatch: header specifies 2052 bytes total (2048 + 4), got 2053");

  std::vector<uint8_t> bad = make_exe(0x80010000, 0x80010000, 4);
  std::memcpy(bad.data(), "PS-Y EXE", 8);
  EXPECT_FALSE(exe_parse(bad, msg).valid);
  EXPECT_EQ(msg, "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-Y EXE'");
  // The magic is put right again below, leaving the zero size as the fault to report. The file
  // still has 4 payload bytes, so the size check must come before the comparison of lengths.
  put32(bad, 0x1C, 0);
  std::memcpy(bad.data(), "PS-X EXE", 8);
  EXPECT_FALSE(exe_parse(bad, msg).valid);
  EXPECT_EQ(msg, "Invalid file size: 0 bytes");
}

// The text ends at 0x80010010 and the BSS starts at 0x80010008, so they share 8 bytes. That is
// accepted while those bytes are zero, since clearing the BSS then changes nothing in the image.
TEST(ExeLoader, BssOverTheTextTail) {
  auto bytes = make_exe(0x80010000, 0x80010000, 16);
  std::memset(bytes.data() + 2048 + 8, 0, 8);  // zero tail of 8 bytes
  put32(bytes, 0x28, 0x80010008);
  put32(bytes, 0x2C, 0x100);
  std::string msg;
  EXPECT_TRUE(exe_parse(bytes, msg).valid) << msg;

  // Payload offset 12 is address 0x8001000C, inside the shared 8 bytes.
  bytes[2048 + 12] = 1;
  EXPECT_FALSE(exe_parse(bytes, msg).valid);
  EXPECT_EQ(msg, "BSS section [0x80010008, 0x80010108) overlaps non-zero code/data [0x80010000, 0x80010010)");

  // This range ends at 0x8000F100 and doesn't touch the text at all; starting below the code is
  // enough to be refused.
  put32(bytes, 0x28, 0x8000F000);
  EXPECT_FALSE(exe_parse(bytes, msg).valid);
  EXPECT_EQ(msg, "BSS section [0x8000F000, 0x8000F100) begins before code [0x80010000, 0x80010010)");
}

TEST(ExeLoader, ExtensionValue) {
  // The cases fit a value that is non-zero, a multiple of 4, at most 4096 and smaller than the
  // text; otherwise the result is 0. So 4096 passes with a text of 4100, but 4100 fails even with
  // 8192.
  struct { uint32_t value, text; uint32_t want; } cases[] = {
      {4, 4, 0}, {4, 8, 4}, {6, 16, 0}, {4096, 4100, 4096}, {4100, 8192, 0}, {0, 16, 0}};
  for (auto c : cases) {
    std::vector<uint8_t> h(2048, 0);
    std::memcpy(&h[0x7E0], "PSXRGRD1", 8);
    put32(h, 0x7E8, c.value);
    EXPECT_EQ(exe_extension_value(h.data(), c.text), c.want) << c.value << "/" << c.text;
  }
}

TEST(ExeLoader, ConfiguredTextSize) {
  auto bytes = make_exe(0x80010000, 0x80010000, 0x2800);
  std::string msg;
  ExeImage img = exe_parse(bytes, msg);
  ASSERT_TRUE(img.valid);
  EXPECT_EQ(exe_check_text_size(img, 0x2800, msg), 1);
  EXPECT_EQ(exe_check_text_size(img, 0x3000, msg), 1);  // page-rounded reservation
  // The message still names 0x2800, so accepting 0x3000 just before did not change the size of the
  // image.
  EXPECT_EQ(exe_check_text_size(img, 0x3004, msg), 0);
  EXPECT_EQ(msg, "game.text_size 0x3004 exceeds PS-X EXE size 0x2800 and is not its canonical page-rounded reservation");
  EXPECT_EQ(exe_check_text_size(img, 0x1800, msg), 0);
  EXPECT_EQ(msg, "truncated game.text_size 0x1800 must be 4 KiB page-aligned");
  EXPECT_EQ(exe_check_text_size(img, 6, msg), 0);
  EXPECT_EQ(msg, "game.text_size 0x6 is not instruction-aligned");
  // A smaller page-aligned size is accepted and cuts the image itself, text size and payload both,
  // so this check has to come after those that need the full 0x2800 bytes.
  EXPECT_EQ(exe_check_text_size(img, 0x1000, msg), 1);
  EXPECT_EQ(img.text_size(), 0x1000u);
  EXPECT_EQ(img.payload.size(), 0x1000u);
}

TEST(ExeLoader, GuestToolchainOutputLoads) {
  std::string msg;
  ExeImage img = exe_load_file(corvael_test::guest_path("guest_hello.exe"), msg);
  ASSERT_TRUE(img.valid) << msg;
  EXPECT_EQ(img.load_addr(), 0x80010000u);
  EXPECT_EQ(img.entry_pc(), 0x80010000u);
  // PS-X EXE text is padded to whole 2048-byte CD sectors.
  EXPECT_EQ(img.text_size() % 2048, 0u);
  EXPECT_EQ(img.stack_base(), 0x801FFFF0u);
}

}  // namespace
