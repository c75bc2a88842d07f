// Guest text replacement and the fixed-address and VRAM patches on the real bus, interpreter and
// GPU front end: our guest program passes Shift-JIS text pointers in a0..a3 to a function the
// dispatcher enters; single hook calls check the copy placement, the candidate rules and capture;
// the passes write RAM behind their expected bytes; GP0 uploads bring VRAM patches in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/bios_image.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "modrt/xlate.h"
#include "mods/package_files.h"
#include "tests/modrt/xlate_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kHello = "82B182F182C982BF82CD";    // こんにちは
const std::string kGoodbye = "82B382E682A482C882E7";  // さようなら

bool page_dirty(uint32_t address) {
  const uint32_t page = (address & 0x1FFFFF) >> 12;
  return (ram_dirty_bitmap_word(page >> 5) >> (page & 31)) & 1;
}

class XlateGuest : public xlate_test::XlateTest {
 protected:
  void SetUp() override {
    XlateTest::SetUp();
    guest_machine_reset(&ctx);
    ram = bus_ram_base();
  }
  void TearDown() override {
    g_text_image = TextImageRecord{};
    XlateTest::TearDown();
  }
  void put(uint32_t address, const Bytes& bytes) { std::memcpy(ram + (address & 0x1FFFFF), bytes.data(), bytes.size()); }
  Bytes get(uint32_t address, size_t n) const {
    const uint8_t* p = ram + (address & 0x1FFFFF);
    return Bytes(p, p + n);
  }
  // One function entry with the four argument registers and the stack pointer.
  void call(uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0, uint32_t sp = 0x801FF000) {
    ctx.gpr[4] = a0;
    ctx.gpr[5] = a1;
    ctx.gpr[6] = a2;
    ctx.gpr[7] = a3;
    ctx.gpr[29] = sp;
    ctx.gpr[31] = 0x80012344;
    translate_guest_text(&ctx, 0x80012000);
  }
  void load(const std::string& toml, const char* language = "en") {
    folder.write("t.toml", toml);
    init(language);
  }
  static std::string entry(const std::string& src_hex, const std::string& en, const std::string& extra = "") {
    return "[[entry]]\nsrc_hex = \"" + src_hex + "\"\nen = \"" + en + "\"\n" + extra;
  }
  static inline CpuContext ctx;
  uint8_t* ram = nullptr;
};

// The guest program's call: a0 and a1 are translated, each into its own copy below sp - 0x900,
// a2 (no translation) and a3 (no text) arrive as they were; capture records all three strings.
TEST_F(XlateGuest, GuestProgramReceivesOneCopyPerTranslatedRegister) {
  struct Case {
    bool low_byte_first;
    Bytes hello, goodbye;
  };
  const Case cases[] = {
      {false, {0x82, 0x60, 0x82, 0x4F, 0x81, 0x49, 0x00}, {0x82, 0x61, 0x82, 0x99, 0x82, 0x85, 0x00}},
      {true, {0x60, 0x82, 0x4F, 0x82, 0x49, 0x81, 0x00}, {0x61, 0x82, 0x99, 0x82, 0x85, 0x82, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.low_byte_first ? "PSX_XLATE_LE=1" : "PSX_XLATE_LE unset");
    reset_translation();
    if (c.low_byte_first) setenv("PSX_XLATE_LE", "1", 1);
    setenv("PSX_XLATE_CAPTURE", "1", 1);
    load(entry(kHello, "A0!") + entry(kGoodbye, "Bye"));
    GuestRun run;
    std::string error;
    ASSERT_TRUE(guest_run_exe(&ctx, "xlate_args.exe", &run, &error)) << error;
    const uint32_t sp = guest_mailbox(4);
    ASSERT_NE(sp, 0u) << "the trampoline ran";
    const uint32_t d0 = (sp - 0x900) & ~7u;
    EXPECT_EQ(guest_mailbox(0), d0);
    EXPECT_EQ(guest_mailbox(1), (d0 - 8) & ~7u) << "the second copy lies below the first";
    EXPECT_EQ(get(0x801F0100, 7), c.hello);
    EXPECT_EQ(get(0x801F0140, 7), c.goodbye);
    const uint32_t a2 = guest_mailbox(2);
    EXPECT_GE(a2, run.load_addr);
    EXPECT_LT(a2, run.load_addr + run.size);
    EXPECT_EQ(get(0x801F0180, 7), (Bytes{0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x00}));
    EXPECT_EQ(guest_mailbox(3), 0x1234u);
    EXPECT_EQ(translation_table().hits.load(), 2u);
    EXPECT_TRUE(page_dirty(d0)) << "the copies are marked for snapshots";

    const std::string todo = debug("todo");
    EXPECT_NE(todo.find("\"hex\":\"82a082a282a4\""), std::string::npos) << todo;
    EXPECT_NE(todo.find("\"xl\":false"), std::string::npos) << todo;
    EXPECT_EQ(todo.find("\"xl\":true"), std::string::npos) << todo;
    const std::string all = debug("all");
    EXPECT_NE(all.find("\"hex\":\"" + std::string("82b182f182c982bf82cd") + "\""), std::string::npos) << all;
    EXPECT_NE(all.find("\"pc\":\"8000f000\""), std::string::npos) << all;
  }
}

// Where the copy lands and when there is none.
TEST_F(XlateGuest, CopyPlacementAndRefusals) {
  std::string many(256, 'a'), too_many(257, 'a');
  load(entry("82A082A282A4", "A") + entry("82A082A2", many) + entry("82A082A4", too_many) +
       entry("41421043", "ok") + entry("41420143", "no"));
  put(0x80100000, {0x00, 0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x00});
  const uint32_t s = 0x80100001;
  struct Case {
    uint32_t sp;
    uint32_t copy;  // 0: no replacement
  };
  const Case cases[] = {
      {0x801FF000, 0x801FE700},  // a multiple of 8: sp - 0x900
      {0x801FF004, 0x801FE700},  // ending in 4: sp - 0x904
      {0x80001000, 0x80000700},
      {0x80000FFF, 0},           // below 0x80001000
      {0x001FF000, 0},           // a user-segment stack
  };
  for (const Case& c : cases) {
    call(s, 0, 0, 0, c.sp);
    EXPECT_EQ(ctx.gpr[4], c.copy ? c.copy : s) << std::hex << c.sp;
    if (c.copy) {
      EXPECT_EQ(get(c.copy, 3), (Bytes{0x82, 0x60, 0x00}));
    }
  }
  // 512 bytes of output are used, 514 are not.
  put(0x80100010, {0x00, 0x82, 0xA0, 0x82, 0xA2, 0x00, 0x82, 0xA0, 0x82, 0xA4, 0x00});
  call(0x80100011);
  EXPECT_EQ(ctx.gpr[4], 0x801FE700u);
  EXPECT_EQ(get(0x801FE700 + 510, 3), (Bytes{0x82, 0x81, 0x00}));
  call(0x80100016, 0, 0, 0, 0x801F0000);
  EXPECT_EQ(ctx.gpr[4], 0x80100016u);
  // Control codes: 0x10 passes, 0x01 keeps the game's own string.
  put(0x80100030, {0x00, 0x41, 0x42, 0x10, 0x43, 0x00, 0x41, 0x42, 0x01, 0x43, 0x00});
  call(0x80100031, 0x80100036, 0, 0, 0x801E0000);
  EXPECT_EQ(ctx.gpr[4], 0x801DF700u);
  EXPECT_EQ(ctx.gpr[5], 0x80100036u);
}

// A register pointing into a copy made earlier is left alone; 516 bytes past it, it is read again.
TEST_F(XlateGuest, RecentCopiesAreNotTranslatedAgain) {
  load(entry("82A082A282A4", "A"));
  put(0x80100000, {0x00, 0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x00});
  call(0x80100001);
  ASSERT_EQ(ctx.gpr[4], 0x801FE700u);
  put(0x801FE700 + 100, {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x00});
  put(0x801FE700 + 516, {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x00});
  call(0x801FE700 + 100, 0, 0, 0, 0x801F0000);
  EXPECT_EQ(ctx.gpr[4], 0x801FE700u + 100);
  call(0x801FE700 + 516, 0, 0, 0, 0x801F0000);
  EXPECT_EQ(ctx.gpr[4], 0x801EF700u);
}

// Line breaks: dropped for a string that ended with 0x00, FE FF for one that ended with FF FF; an
// entry's ffff end is used whatever the string ended with.
TEST_F(XlateGuest, LineBreaksFollowTheStringsEnd) {
  load(entry("82A082A282A4", "A\\nB") + entry("82A682A882AA", "C", "term = \"ffff\"\n"));
  put(0x80100000, {0x00, 0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x00});
  put(0x80100010, {0xFF, 0xFF, 0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0xFF, 0xFF});
  put(0x80100020, {0x00, 0x82, 0xA6, 0x82, 0xA8, 0x82, 0xAA, 0x00});
  call(0x80100001, 0, 0, 0, 0x801F0000);
  EXPECT_EQ(get(ctx.gpr[4], 5), (Bytes{0x82, 0x60, 0x82, 0x61, 0x00}));
  call(0x80100012, 0, 0, 0, 0x801E0000);
  EXPECT_EQ(get(ctx.gpr[4], 8), (Bytes{0x82, 0x60, 0xFE, 0xFF, 0x82, 0x61, 0xFF, 0xFF}));
  call(0x80100021, 0, 0, 0, 0x801D0000);
  EXPECT_EQ(get(ctx.gpr[4], 4), (Bytes{0x82, 0x62, 0xFF, 0xFF}));
}

TEST_F(XlateGuest, CandidateStrings) {
  struct Case {
    Bytes bytes;
    bool candidate;
    uint32_t length;
    TextTerminator end;
  };
  Bytes long_text(512, 'a');
  const Case cases[] = {
      {{0x41, 0x42, 0x00}, false, 0, TextTerminator::kNul},
      {{0x41, 0x42, 0x43, 0x00}, true, 3, TextTerminator::kNul},
      {{0x82, 0xA0, 0x82, 0xA2, 0x00}, true, 4, TextTerminator::kNul},
      {{0x41, 0xFF, 0x42, 0x43, 0x00}, true, 4, TextTerminator::kNul},
      {{0x41, 0x42, 0x43, 0xFF, 0xFF}, true, 3, TextTerminator::kFfff},
      {{0xFF, 0x41, 0x42, 0x43, 0x00}, false, 0, TextTerminator::kNul},
      {{0xA0, 0x41, 0x42, 0x43, 0x00}, false, 0, TextTerminator::kNul},
      {long_text, false, 0, TextTerminator::kNul},
  };
  uint8_t buffer[512];
  for (const Case& c : cases) {
    Bytes bytes = c.bytes;
    bytes.push_back(0x00);
    put(0x80100000, bytes);
    uint32_t length = 0;
    TextTerminator end = TextTerminator::kNone;
    const bool got = read_guest_text(ram, 0x80100000, buffer, &length, &end);
    EXPECT_EQ(got, c.candidate) << CorvaelV4::bytes_to_hex(c.bytes);
    if (!got || !c.candidate) continue;
    EXPECT_EQ(length, c.length) << CorvaelV4::bytes_to_hex(c.bytes);
    EXPECT_EQ(end, c.end) << CorvaelV4::bytes_to_hex(c.bytes);
  }
  // A 511-byte string still is one.
  put(0x80100000, Bytes(511, 'a'));
  put(0x80100000 + 511, {0x00});
  uint32_t length = 0;
  TextTerminator end;
  EXPECT_TRUE(read_guest_text(ram, 0x80100000, buffer, &length, &end));
  EXPECT_EQ(length, 511u);
}

TEST_F(XlateGuest, CharacterCodes) {
  EXPECT_EQ(xlate_char_code('A'), 0x8260);
  EXPECT_EQ(xlate_char_code('z'), 0x829A);
  EXPECT_EQ(xlate_char_code('0'), 0x824F);
  EXPECT_EQ(xlate_char_code('!'), 0x8149);
  EXPECT_EQ(xlate_char_code(0xFF21), 0x8260) << "full-width A";
  EXPECT_EQ(xlate_char_code('#'), 0x8140);
  EXPECT_EQ(xlate_char_code(0x3000), 0x8140);
  Bytes out;
  encode_translation_text("A\xC3\xA9\xE3\x81", &out);  // A, é, a cut three-byte sequence
  EXPECT_EQ(out, (Bytes{0x82, 0x60, 0x81, 0x40, 0x81, 0x40, 0x81, 0x40}));
}

// Capture: only at a string's start, only Japanese-looking text, and at most 60,000 strings.
TEST_F(XlateGuest, CaptureRules) {
  setenv("PSX_XLATE_CAPTURE", "1", 1);
  init("en");  // no translations folder: capture alone
  EXPECT_FALSE(translation_table().apply());
  put(0x80100000, {0x41, 0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x00});
  put(0x80100010, {0xFF, 0xFF, 0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA6, 0x00});
  put(0x80100020, {0x00, 0x41, 0x42, 0x43, 0x44, 0x00});
  call(0x80100001, 0x80100012, 0x80100021);
  TranslationTable& t = translation_table();
  {
    std::lock_guard<std::mutex> hold(t.lock);
    ASSERT_EQ(t.captured.size(), 1u) << "after 0x41 and ASCII text: nothing";
    const CapturedString& c = t.captured.begin()->second;
    EXPECT_EQ(c.address, 0x80100012u);
    EXPECT_EQ(c.pc, 0x80012000u);
    EXPECT_EQ(c.ra, 0x80012344u);
    EXPECT_EQ(c.length, 6u);
    EXPECT_EQ(c.count, 1u);
    // Fill the table to its limit with other strings.
    for (uint64_t k = 1; t.captured.size() < kMaxCapturedStrings; ++k) t.captured.emplace(k, CapturedString{});
  }
  put(0x80100030, {0x00, 0x82, 0xA8, 0x82, 0xAA, 0x82, 0xAC, 0x00});
  call(0x80100012, 0x80100031);
  std::lock_guard<std::mutex> hold(t.lock);
  EXPECT_EQ(t.captured.size(), kMaxCapturedStrings);
  const Bytes seen = {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA6};
  EXPECT_EQ(t.captured[xlate_hash(seen.data(), seen.size())].count, 2u);
}

TEST_F(XlateGuest, HookWithEverythingOffDoesNothing) {
  put(0x80100000, {0x00, 0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x00});
  call(0x80100001);
  EXPECT_EQ(translation_table().calls.load(), 0u);
  EXPECT_EQ(ctx.gpr[4], 0x80100001u);
}

// ---- Fixed-address text ----

// A glyph label waits for its bytes, is written on a 512th hook call, cut to an even width and
// padded; the shipped-text reference adopts exactly the bytes written.
TEST_F(XlateGuest, GlyphLabels) {
  load("[[glyph_label]]\naddr = 0x80100000\nsrc_hex = \"82A082A2\"\nen = \"Hi\"\nwidth = 7\n"
       "[[glyph_label]]\naddr = 0x80100010\nsrc_hex = \"41\"\nen = \"Q\"\nwidth = 1\n"
       "[[glyph_label]]\naddr = 0x80100020\nsrc_hex = \"8140\"\nen = \"Long\"\n"
       // A width of 4 GiB - 1 would end just below its start: it is never written.
       "[[glyph_label]]\naddr = 0x80100030\nsrc_hex = \"8140\"\nen = \"Wrap\"\nwidth = -1\n");
  std::vector<uint8_t> image(0x100, 0xEE);
  text_image_set(0x100000, image.data(), uint32_t(image.size()));
  call(0);  // call 0: the passes run, nothing is there yet
  EXPECT_EQ(translation_table().glyph_pending.load(), 4);
  put(0x80100000, {0x82, 0xA0, 0x82, 0xA2, 0x00, 0x00, 0x00, 0x77});
  put(0x80100010, {0x41});
  put(0x80100020, {0x81, 0x40});
  put(0x80100030, {0x81, 0x40, 0x55});
  for (int i = 1; i < 512; ++i) call(0);
  EXPECT_EQ(get(0x80100000, 4), (Bytes{0x82, 0xA0, 0x82, 0xA2})) << "only every 512th call";
  call(0);
  EXPECT_EQ(get(0x80100000, 8), (Bytes{0x67, 0x82, 0x89, 0x82, 0x40, 0x81, 0x00, 0x77}));
  EXPECT_EQ(get(0x80100010, 1), (Bytes{0x41})) << "width 1 is never written";
  EXPECT_EQ(get(0x80100020, 2), (Bytes{0x6B, 0x82})) << "cut at its room";
  EXPECT_EQ(get(0x80100030, 3), (Bytes{0x81, 0x40, 0x55}));
  EXPECT_EQ(translation_table().glyph_pending.load(), 2);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 7), (Bytes{0x67, 0x82, 0x89, 0x82, 0x40, 0x81, 0xEE}));
  EXPECT_TRUE(page_dirty(0x80100000));
  EXPECT_NE(debug("glyph").find("\"addr\":\"80100000\",\"width\":7,\"patched\":true"), std::string::npos);
}

TEST_F(XlateGuest, InPlaceMessagesAndSeparators) {
  const std::string src = "82A082A282A482A682A8";  // 10 bytes
  load(entry(src, "Hi", "ram_addr = 0x80100000\n") +
       entry("82A082A2", "Hi", "ram_addr = 0x80100020\nterm = \"none\"\n") +
       entry("82A0", "Longer", "ram_addr = 0x80100030\nterm = \"ffff\"\n") + entry("41", "X", "ram_addr = 0x80100040\n") +
       "[[msg_sep]]\naddr = 0x80100050\n[[msg_sep]]\naddr = 0x80100058\n");
  std::vector<uint8_t> image(0x100, 0xEE);
  text_image_set(0x100000, image.data(), uint32_t(image.size()));
  put(0x80100000, parse_hex_bytes(src + "5555"));
  put(0x80100020, parse_hex_bytes("82A082A25555"));
  put(0x80100030, parse_hex_bytes("82A05555"));
  put(0x80100040, {0x41, 0x55});
  put(0x80100050, {0x40, 0x81});
  put(0x80100058, {0x40, 0x82});
  call(0);
  EXPECT_EQ(get(0x80100000, 12), parse_hex_bytes("678289824081408140810055"));
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 12), parse_hex_bytes("6782898240814081408100EE")) << "11 adopted";
  EXPECT_EQ(get(0x80100020, 6), parse_hex_bytes("678289825555")) << "no padding, no end";
  EXPECT_EQ(get(0x80100030, 4), parse_hex_bytes("6B82FFFF")) << "cut to the source, then the end";
  EXPECT_EQ(get(0x80100040, 2), parse_hex_bytes("4155")) << "a 1-byte source gets nothing";
  EXPECT_EQ(get(0x80100050, 2), parse_hex_bytes("FFFF"));
  EXPECT_EQ(get(0x80100058, 2), parse_hex_bytes("4082"));
  EXPECT_EQ(translation_table().inplace_pending.load(), 0);
  EXPECT_EQ(translation_table().separator_pending.load(), 1);
  EXPECT_TRUE(page_dirty(0x80100000));
  EXPECT_NE(debug("stats").find("\"msg_inplace\":4,\"msg_inplace_patched\":4,\"msg_inplace_pending\":0"),
            std::string::npos)
      << debug("stats");
}

// ---- VRAM patches through GP0 uploads ----

class XlateVram : public XlateGuest {
 protected:
  void SetUp() override {
    XlateGuest::SetUp();
    renderer_select(kRendererSoftware);
    gpu_reset(1);
  }
  // A CPU-to-VRAM transfer whose pixel at (x, y) is pixel(x, y).
  template <typename Pixel>
  void upload(int x0, int y0, int w, int h, Pixel pixel) {
    gpu_gp0_write(0xA0000000u);
    gpu_gp0_write(uint32_t(y0) << 16 | uint32_t(x0));
    gpu_gp0_write(uint32_t(h) << 16 | uint32_t(w));
    std::vector<uint16_t> p;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) p.push_back(pixel(x, y));
    if (p.size() & 1) p.push_back(0);
    for (size_t i = 0; i < p.size(); i += 2) gpu_gp0_write(uint32_t(p[i]) | uint32_t(p[i + 1]) << 16);
  }
  uint16_t vram(int x, int y) { return renderer_vram_read(x, y); }
};

TEST_F(XlateVram, PatchAppliesInsideAnUploadThatBringsItsPixels) {
  // A 4 x 2 patch at (64, 32): source pixels 0x1000 + i, replacements 0x2000 + i.
  auto source = [](int x, int y) {
    return (x >= 64 && x < 68 && y >= 32 && y < 34) ? uint16_t(0x1000 + (y - 32) * 4 + (x - 64)) : uint16_t(0x0123);
  };
  upload(0, 0, 256, 256, source);  // before any translation: VRAM holds the source pixels
  load("[[vram_patch]]\nx = 64\ny = 32\nw = 4\nh = 2\nsrc_hex = \"0010011002100310041005100610071\"\n"
       "en_hex = \"0020012002200320042005200620072\"\n");
  // The hex above is one digit short of 16 bytes on purpose: the last pair is cut off.
  EXPECT_EQ(translation_table().lists.vram_patches.size(), 0u);
  load("[[vram_patch]]\nx = 64\ny = 32\nw = 4\nh = 2\nsrc_hex = \"0010011002100310041005100610071" "0\"\n"
       "en_hex = \"0020012002200320042005200620072" "0\"\n");
  ASSERT_EQ(translation_table().lists.vram_patches.size(), 1u);

  upload(0, 0, 66, 256, source);  // covers half of the patch
  EXPECT_EQ(vram(64, 32), 0x1000);
  upload(0, 0, 256, 256, source);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(vram(64 + i % 4, 32 + i / 4), 0x2000 + i) << i;
  EXPECT_EQ(translation_table().lists.vram_patches[0].applied, 1u);
  // An upload without the source pixels leaves the picture as it is.
  upload(0, 0, 256, 256, [](int, int) { return uint16_t(0x0456); });
  EXPECT_EQ(vram(64, 32), 0x0456);
  EXPECT_EQ(translation_table().lists.vram_patches[0].applied, 1u);

  // The debug command applies it wherever its pixels are, only while application is on.
  upload(64, 32, 4, 2, source);
  EXPECT_EQ(debug("vpatch"), "{\"applied_now\":0,\"patches\":[{\"x\":64,\"y\":32,\"w\":4,\"h\":2,\"applied\":2}]}")
      << "the upload of exactly the patch applied it";
  set_language("off");
  upload(0, 0, 256, 256, source);
  EXPECT_EQ(vram(64, 32), 0x1000) << "application off: the upload hook does nothing";
}

}  // namespace
