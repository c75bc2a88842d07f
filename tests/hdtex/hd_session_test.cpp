// The texture-pack session on real folders: opening and closing, the dump switch and the report,
// the page candidates and compositions the lookup hands out, and the residency chunk.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hd_images.h"
#include "gpu/renderer.h"
#include "hdtex/session.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Gives each test an empty folder and a VRAM of its own, and hands that VRAM to the session code
// before any pack is opened.
struct Session : testing::Test {
  corvael_test::TempDir dir;
  std::vector<uint16_t> vram = std::vector<uint16_t>(kHdVramHalfwords);
  void SetUp() override {
    // The multiplication scatters the values, so different rectangles are very unlikely to share
    // contents and hashes. The mask keeps bit 15 clear.
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = (uint16_t)((i * 2654435761u) >> 7 & 0x7FFF);
    hd_set_vram(vram.data());
  }
  void TearDown() override {
    // The pack is closed while the VRAM pointer still stands, since closing may write dumps that
    // were asked for. Tests that have closed the pack themselves get here too, so a second close
    // must do nothing.
    hd_close_pack();
    hd_set_vram(nullptr);
  }
  // A successful open reports on standard output and a failed one through the message buffer; out
  // receives whichever applies.
  int open(const std::string& path, int replace, int dump, std::string* out = nullptr) {
    char msg[256] = "";
    testing::internal::CaptureStdout();
    const int r = hd_open_pack(path.c_str(), replace, dump, msg, sizeof msg);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = r ? printed : msg;
    return r;
  }
  // Lookups until the worker has decoded what the draw needs (bounded).
  int lookup_ready(const int32_t box[4], ReplacementView* view) {
    // At most 400 tries with 5 ms between them, about two seconds. A failed lookup is normal at
    // first, because the picture is decoded on another thread.
    for (int i = 0; i < 400; ++i) {
      // Bits 7 and 8 of the page word hold the colour mode, so 2 << 7 is the 15-bit mode on the
      // page at (0, 0).
      if (hd_lookup_compose(2u << 7, 0, 0, box, 0, 0, view, 0)) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }
  // Builds names through the formatter under test, so the sizes must make a valid key; an invalid
  // one would give an empty name.
  std::string c16_name(uint16_t sw, uint16_t sh, uint64_t hash, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    ReplacementKey k{};
    k.texture_hash = hash;
    k.source_width = sw, k.source_height = sh, k.x = x, k.y = y, k.width = w, k.height = h;
    k.mode = 2;
    return hd_format_name(k);
  }
};

TEST_F(Session, OpenPrintsTheCountsAndMakesTheFolders) {
  // The hash 1 need not match anything in VRAM, because opening counts names and not uses.
  hdtest::put(dir.file("replacements/" + c16_name(16, 16, 1, 0, 0, 16, 16) + ".png"), hdtest::png(4, 4));
  hdtest::put(dir.file("replacements/texupload-bad.png"), hdtest::png(4, 4));
  std::string out;
  const uint64_t gen = hd_session_generation();
  ASSERT_EQ(open(dir.path(), 1, 0, &out), 1) << out;
  EXPECT_EQ(out, "corvael: texture pack '" + dir.path() + "': 1 replacements, 0 ambiguous, 1 ignored\n");
  // The folder for dumps is made even though dumping is off.
  EXPECT_TRUE(fs::is_directory(dir.file("dumps")));
  // Each successful open raises the generation, so a holder of older data can tell that the
  // session has changed.
  EXPECT_EQ(hd_session_generation(), gen + 1);
  EXPECT_EQ(hd_tracking_active(), 1);
  EXPECT_EQ(hd_dumping_active(), 0);
  HdDiagReport r;
  hd_diag(&r);
  EXPECT_EQ(r.format, 2u);
  EXPECT_EQ(r.replacement_count, 1u);
  EXPECT_STREQ(r.diagnostic, "invalid or unsupported replacement filename");
}

TEST_F(Session, EmptyPathsCloseOrRefuse) {
  ASSERT_EQ(open(dir.path(), 0, 1), 1);
  std::string msg;
  // An empty path with a switch still on is an error and leaves the running session alone. With
  // both switches off, as below, it closes the session and succeeds.
  EXPECT_EQ(open("", 0, 1, &msg), 0);
  EXPECT_EQ(msg, "Select an external texture-pack directory.");
  EXPECT_NE(hd_current_session(), nullptr);
  const uint64_t gen = hd_session_generation();
  EXPECT_EQ(open("", 0, 0), 1);
  EXPECT_EQ(hd_current_session(), nullptr);
  // The refused open did not count; the close raised the generation by one.
  EXPECT_EQ(hd_session_generation(), gen + 1);
  char buf[128];
  EXPECT_EQ(hd_reload_pack(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "No texture-pack session is active.");
  EXPECT_EQ(open(dir.file("x-texture-replacements"), 1, 0, &msg), 0);
  EXPECT_FALSE(msg.empty());
}

TEST_F(Session, DumpingBackOnClearsAFailureAndTheReportKeepsFewTexts) {
  ASSERT_EQ(open(dir.path(), 0, 1), 1);
  TexturePackSession* s = hd_current_session();
  // Sets by hand what a failed write leaves: the session's flag and text, and the pack's own
  // error. Switching back on has to clear the flag and the pack's error, or later dumps would
  // still fail.
  s->dump_error = true;
  s->last_error = "cannot write texture dump PNG";
  s->yaml_pack->dump_error = "cannot write texture dump PNG";
  HdDiagReport r;
  hd_diag(&r);
  // The report shows dumping as off while an error stands, although the switch itself is on.
  EXPECT_EQ(r.dump, 0u);
  EXPECT_NE(std::string(r.diagnostic).find("cannot write texture dump PNG"), std::string::npos);
  hd_set_dump(1);
  EXPECT_TRUE(s->dump_error) << "already on: nothing changes";
  // The change from off to on is what clears the error, so the switch has to go off first.
  hd_set_dump(0);
  hd_set_dump(1);
  EXPECT_FALSE(s->dump_error);
  EXPECT_TRUE(s->yaml_pack->dump_error.empty());
  // The text alternates between 0 and 1, so each call brings one that differs from the call
  // before. Twenty such changes must not grow the list beyond its limit.
  for (int i = 0; i < 20; ++i) {
    s->last_error = std::to_string(i % 2);
    hd_diag(&r);
  }
  EXPECT_EQ(s->diag_texts.size(), kHdDiagTexts);
  hd_diag(&r);
  EXPECT_EQ(s->diag_texts.size(), kHdDiagTexts) << "the same text again adds none";
}

TEST_F(Session, ReloadCarriesTheTrackingOfTheSameRoot) {
  ASSERT_EQ(open(dir.path(), 0, 1), 1);
  // One upload leaves one write record, which serves below to tell carried tracking from a new
  // start.
  hd_on_vram_upload(0, 0, 16, 16);
  ASSERT_EQ(hd_current_session()->yaml_pack->write_records.size(), 1u);
  char msg[256] = "";
  // Keeps what the reload prints out of the test's output.
  testing::internal::CaptureStdout();
  ASSERT_EQ(hd_reload_pack(msg, sizeof msg), 1) << msg;
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(hd_current_session()->yaml_pack->write_records.size(), 1u);
  // The added slash names the same folder, but roots are compared as text, so nothing is carried
  // over.
  ASSERT_EQ(open(dir.path() + "/", 0, 1), 1);
  EXPECT_TRUE(hd_current_session()->yaml_pack->write_records.empty()) << "another root text starts afresh";
}

TEST_F(Session, ClosingDumpsWhatDrawsRecorded) {
  ASSERT_EQ(open(dir.path(), 0, 1), 1);
  hd_on_vram_upload(64, 0, 16, 16);
  // The box holds the first u and v and then the last, both inclusive. 64 texels of 4 bits are 16
  // halfwords, so the box covers the upload exactly.
  const int32_t box[4] = {0, 0, 63, 15};
  hd_on_draw(1, 0, 500, box, 0, 0);  // 4-bit page at (64, 0)
  EXPECT_EQ(hd_current_session()->yaml_pack->palette_record_count, 1u);
  hd_close_pack();
  // The folder is read right after the close, so closing must wait until the recorded dumps are
  // written.
  const std::vector<std::string> files = corvael_test::list_dir(dir.file("dumps"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("texupload-P4-", 0), 0u) << files[0];
}

TEST_F(Session, TheDrawsOfAGeneratedFrameAskForNoDumps) {
  ASSERT_EQ(open(dir.path(), 0, 1), 1);
  hd_on_vram_upload(64, 0, 16, 16);
  const int32_t box[4] = {0, 0, 63, 15};
  // The flag is global and outlives the draw, so it is reset below before the real frame's draw is
  // tried.
  hd_set_generated_frame(1);
  hd_on_draw(1, 0, 500, box, 0, 0);
  hd_count_applied_draw();
  EXPECT_EQ(hd_current_session()->yaml_pack->palette_record_count, 0u);
  EXPECT_EQ(hd_current_session()->applied_draws, 0u);
  hd_set_generated_frame(0);
  EXPECT_EQ(hd_generated_frame(), 0);
  hd_on_draw(1, 0, 500, box, 0, 0);
  EXPECT_EQ(hd_current_session()->yaml_pack->palette_record_count, 1u) << "the real frame's draw";
}

TEST_F(Session, SixtyFourCandidatesAreAnsweredSixtyFiveAreNot) {
  ASSERT_EQ(open(dir.path(), 1, 0), 1);
  ConfigYamlPack* pack = hd_current_session()->yaml_pack;
  // One row of 128 halfwords serves as the texture; the loop then registers parts of it that are
  // one texel in size.
  ASSERT_EQ(hd_track_upload(pack, 0, 0, 128, 1, vram.data(), vram.size()), 1);
  // Takes the hash that the tracker computed, so the names built from it belong to this upload.
  const uint64_t hash = pack->pending[0]->hash;
  TextureDrawKey k{0, 0, 2, 0, 127, 0, 0, 0, 0, vram.data(), vram.size()};
  for (uint16_t x = 0; x < 65; ++x) {
    std::string err;
    ReplacementKey key{};
    ASSERT_TRUE(hd_parse_replacement_name(c16_name(128, 1, hash, x, 0, 1, 1).c_str(), &key));
    ASSERT_TRUE(hd_index_add(pack, key, "unused.png", &err));
    // After x = 63 there are 64 parts, which just fit. After x = 64 there are 65, and the call
    // returns -1 with a count of 0 instead of a shortened list.
    if (x == 63 || x == 64) {
      // Lists found earlier are kept, so they are dropped here to have the new parts looked up.
      pack->candidate_lists.clear();
      PageCandidate out[64];
      // Starts at a value no call should leave, so the 0 of the refused call must have been
      // written.
      size_t n = 99;
      EXPECT_EQ(hd_page_candidates(pack, &k, 0, out, 64, &n), x == 63 ? 1 : -1) << x;
      EXPECT_EQ(n, x == 63 ? 64u : 0u);
    }
  }
  k.u_max = 0;
  k.u_min = 1;
  size_t n;
  EXPECT_EQ(hd_page_candidates(pack, &k, 0, nullptr, 0, &n), 0) << "u max below u min";
}

TEST_F(Session, APartialReplacementComposesAtItsScale) {
  // The game's 256 x 256 C16 texture at (0, 0); a replacement of its 16 x 16 corner at 4x.
  const uint64_t hash = hd_hash_rect(vram.data(), vram.size(), 0, 0, 256, 256);
  hdtest::put(dir.file("replacements/" + c16_name(256, 256, hash, 0, 0, 16, 16) + ".png"),
              hdtest::png(64, 64, 0x00FF00FFu));
  ASSERT_EQ(open(dir.path(), 1, 0), 1);
  hd_on_vram_upload(0, 0, 256, 256);
  const int32_t box[4] = {0, 0, 255, 255};
  ReplacementView view;
  ASSERT_EQ(lookup_ready(box, &view), 1);
  // Kind 4 is a picture put together from game texels and replacements. The replacement of a whole
  // texture further down gives kind 2.
  EXPECT_EQ(view.kind, 4);
  // 64 pixels for 16 texels is a scale of 4, so the 256 texels become 1024 pixels. texel_width
  // stays at 256, the size the game knows.
  EXPECT_EQ(view.width, 1024u);
  EXPECT_EQ(view.height, 1024u);
  EXPECT_NE(view.texture_key >> 63, 0u);
  EXPECT_EQ(view.texel_width, 256);
  // The colour 0x00FF00FF is read as red, green, blue and alpha, so the corner is opaque green.
  EXPECT_EQ(std::vector<uint8_t>(view.pixels, view.pixels + 4), (std::vector<uint8_t>{0, 255, 0, 255}));
  uint8_t game[4];
  const uint16_t c = vram[(size_t)100 * 1024 + 100];
  // Red is the low five bits, widened to 0..255 with rounding: 16 gives (4080 + 15) / 31 = 132.
  // Pixel 401 at a scale of 4 belongs to texel 100.
  game[0] = (uint8_t)(((c & 31) * 255 + 15) / 31);
  EXPECT_EQ(view.pixels[((size_t)401 * 1024 + 401) * 4], game[0]) << "outside the replacement: the game's texel";
  hd_release_replacement(&view);
  EXPECT_EQ(view.hold, nullptr);
  TexturePackSession* s = hd_current_session();
  // However many lookups the wait took, the picture was built once. It also stays cached after the
  // release, so the next lookup is a hit and not a second build.
  EXPECT_EQ(s->composition_builds, 1u);
  ASSERT_EQ(hd_lookup_compose(2u << 7, 0, 0, box, 0, 0, &view, 0), 1);
  EXPECT_EQ(s->composition_hits, 1u);
  hd_release_replacement(&view);
}

// Replacements switched off and on again (the debug server reopens the session each time) find a
// texture uploaded through the renderer while both switches were off: VRAM is tracked throughout.
TEST_F(Session, ReplacementsBackOnFindATextureUploadedWhileOff) {
  std::vector<uint16_t> texture(16 * 16);
  for (size_t i = 0; i < texture.size(); ++i) texture[i] = uint16_t(0x1234 + 7 * i);
  // A copy of VRAM with the texture already in place gives its hash in advance, because the
  // replacement must be on disk before the pack is opened.
  std::vector<uint16_t> placed = vram;
  // 32 bytes are the 16 halfwords of one row; the target rows are 1024 halfwords apart.
  for (int y = 0; y < 16; ++y) std::memcpy(&placed[size_t(y) * 1024], &texture[size_t(y) * 16], 32);
  const uint64_t hash = hd_hash_rect(placed.data(), placed.size(), 0, 0, 16, 16);
  hdtest::put(dir.file("replacements/" + c16_name(16, 16, hash, 0, 0, 16, 16) + ".png"), hdtest::png(32, 32));
  renderer_init(vram.data());  // the software back end draws into this VRAM; the session reads it
  ASSERT_EQ(open(dir.path(), 1, 0), 1);
  // The order matters: the upload has to arrive while both switches are off, and the pack is
  // opened again with replacements on after it.
  ASSERT_EQ(open(dir.path(), 0, 0), 1);
  renderer_load_vram(0, 0, 16, 16, texture.data());
  ASSERT_EQ(open(dir.path(), 1, 0), 1);
  const int32_t box[4] = {0, 0, 15, 15};
  ReplacementView view;
  ASSERT_EQ(lookup_ready(box, &view), 1);
  EXPECT_GT(hd_current_session()->matched_draws, 0u);
  hd_release_replacement(&view);
}

// A file whose header claims a picture no decode takes is refused when the pack opens, by name
// and claimed size, and counts as ignored, not as a replacement; in both layouts.
TEST_F(Session, AnOversizedClaimIsRefusedByNameWhenThePackOpens) {
  // A numeric name in the root selects the layout with Hashes.ini, and a replacements folder the
  // other one. Both have to refuse the file while still opening the pack.
  corvael_test::TempDir hashes;
  hdtest::put(hashes.file("1A2B-0.png"), hdtest::png_header_only(100000, 100000));
  // 9000 x 16 is a small area, so this one is refused for the length of a side and not for its
  // number of pixels.
  hdtest::put(dir.file("replacements/" + c16_name(16, 16, 1, 0, 0, 16, 16) + ".png"),
              hdtest::png_header_only(9000, 16));
  struct Case {
    std::string root, file, claim;
  } cases[] = {
      {hashes.path(), hashes.file("1A2B-0.png"), "100000x100000"},
      {dir.path(), dir.file("replacements/" + c16_name(16, 16, 1, 0, 0, 16, 16) + ".png"), "9000x16"},
  };
  for (const Case& c : cases) {
    std::string out;
    testing::internal::CaptureStderr();
    const int opened = open(c.root, 1, 0, &out);
    // The capture ends before the ASSERT, which would otherwise leave the test early with standard
    // error still redirected.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(opened, 1) << out;
    EXPECT_EQ(out, "corvael: texture pack '" + c.root + "': 0 replacements, 0 ambiguous, 1 ignored\n");
    EXPECT_NE(err.find(c.file + " refused: the PNG claims " + c.claim + " pixels"), std::string::npos) << err;
  }
}

// A replacement that is no whole multiple of its texture is stretched: said once per texture.
TEST_F(Session, AStretchedReplacementIsReportedOnce) {
  const uint64_t hash = hd_hash_rect(vram.data(), vram.size(), 0, 0, 16, 16);
  const std::string file = dir.file("replacements/" + c16_name(16, 16, hash, 0, 0, 16, 16) + ".png");
  // 17 over 16 and 9 over 16 are not whole scales, yet the replacement is used and comes back as
  // kind 2.
  hdtest::put(file, hdtest::png(17, 9));
  ASSERT_EQ(open(dir.path(), 1, 0), 1);
  hd_on_vram_upload(0, 0, 16, 16);
  const int32_t box[4] = {0, 0, 15, 15};
  ReplacementView view;
  // The capture spans the wait and a further lookup, so a message repeated by any of them would be
  // seen.
  testing::internal::CaptureStderr();
  ASSERT_EQ(lookup_ready(box, &view), 1);
  EXPECT_EQ(view.kind, 2);
  hd_release_replacement(&view);
  ASSERT_EQ(hd_lookup_compose(2u << 7, 0, 0, box, 0, 0, &view, 0), 1);
  hd_release_replacement(&view);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "corvael: texture pack: " + file + " is 17x9 for a 16x16 texture";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // The first and the last place of the line are the same, so it occurs exactly once.
  EXPECT_EQ(err.find(line), err.rfind(line)) << "once: " << err;
}

TEST_F(Session, ACompositionOver64MiBIsRefused) {
  const uint64_t hash = hd_hash_rect(vram.data(), vram.size(), 0, 0, 256, 256);
  // 272 pixels for 16 texels is a scale of 17. The whole texture would need 4352 x 4352 x 4 =
  // 75759616 bytes, above the 67108864 of 64 MiB.
  hdtest::put(dir.file("replacements/" + c16_name(256, 256, hash, 0, 0, 16, 16) + ".png"), hdtest::png(272, 272));
  ASSERT_EQ(open(dir.path(), 1, 0), 1);
  hd_on_vram_upload(0, 0, 256, 256);
  ConfigYamlPack* pack = hd_current_session()->yaml_pack;
  ImageLease lease;
  // Waits for the decoded picture first; otherwise the lookup below could fail because nothing was
  // decoded yet, and the size limit would not be tested.
  for (int i = 0; i < 400 && hd_worker_image_get(pack, 1, &lease) != 1; ++i) {
    hd_request_worker_job(pack, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(lease.pixels, nullptr) << "decoded";
  // The lease was needed as proof of the decoding and is given back before the lookup.
  hd_image_lease_release(&lease);
  const int32_t box[4] = {0, 0, 255, 255};
  ReplacementView view;
  EXPECT_EQ(hd_lookup_compose(2u << 7, 0, 0, box, 0, 0, &view, 0), 0) << "17x: 4352 x 4352";
  EXPECT_EQ(hd_current_session()->composition_builds, 0u);
  // The draw still counts as matched, because a replacement was found even though no picture was
  // built.
  EXPECT_EQ(hd_current_session()->matched_draws, 1u);
}

// The boxes fail for different reasons: colour mode 3, a last u of 256 beyond the page, a first u
// of 5 after the last u of 4, and a negative v. A refused box must leave the draw counter alone.
TEST_F(Session, TheLookupRefusesBadBoxesWithoutADumpRequest) {
  ASSERT_EQ(open(dir.path(), 0, 1), 1);
  struct Case {
    uint32_t page;
    int32_t box[4];
  } cases[] = {{3u << 7, {0, 0, 1, 1}}, {2u << 7, {0, 0, 256, 1}}, {2u << 7, {5, 0, 4, 1}}, {2u << 7, {0, -1, 1, 1}}};
  for (const Case& c : cases) {
    ReplacementView view;
    EXPECT_EQ(hd_lookup_compose(c.page, 0, 0, c.box, 0, 0, &view, 1), 0);
  }
  EXPECT_EQ(hd_current_session()->yaml_pack->draw_counter, 0u);
  int32_t lo, hi;
  // Mask and offset count steps of 8 texels. Mask 1 with offset 1 replaces bit 3 by 1, so 0..15
  // becomes 8..15. Mask 31 with offset 0 clears all but the low three bits, so 0..255 becomes
  // 0..7.
  hd_window_range(0, 15, 1, 1, &lo, &hi);
  EXPECT_EQ(lo, 8);
  EXPECT_EQ(hi, 15);
  hd_window_range(0, 255, 31, 0, &lo, &hi);
  EXPECT_EQ(hi, 7);
}

// ---- residency chunk ----

struct Chunk : Session {
  // The numeric name makes the session load a Hashes pack, whose tracker the chunk tests work on.
  // An ASSERT here leaves this helper alone and not the calling test.
  void open_hashes() {
    hdtest::put(dir.file("1A2B-0.png"), hdtest::png(4, 4));
    ASSERT_EQ(open(dir.path(), 1, 0), 1);
    ASSERT_NE(hd_current_session()->hashes_pack, nullptr);
  }
  // The chunk comes in a buffer that the caller must free, so it is copied into a vector first.
  std::vector<uint8_t> save() {
    uint8_t* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(hd_save_chunk(&data, &size), 1);
    std::vector<uint8_t> out(data, data + size);
    std::free(data);
    return out;
  }
};

// The chunk is a 16-byte header followed by the tracker's state. A state without records is 24
// bytes: tag 4, version 4, next sequence 8, record count 4 and four zero bytes.
TEST_F(Chunk, AnEmptyTrackerIsForty) {
  open_hashes();
  UploadTracker& t = hd_current_session()->hashes_pack->tracker;
  t.next_sequence = 7;
  const std::vector<uint8_t> c = save();
  ASSERT_EQ(c.size(), 40u);
  EXPECT_EQ(std::string(c.begin(), c.begin() + 4), "PHDR");
  EXPECT_EQ(std::string(c.begin() + 16, c.begin() + 20), "HDT1");
  // Changes the live value, so the 7 found afterwards must come from the chunk.
  t.next_sequence = 1;
  ASSERT_EQ(hd_load_chunk(c.data(), c.size()), 1);
  EXPECT_EQ(t.next_sequence, 7u);
}

TEST_F(Chunk, RestoresTheTrackerAndRefusesAnotherPicture) {
  open_hashes();
  hd_on_vram_upload(0, 0, 32, 32);
  // The fill overwrites part of the upload, so the record is left with the pieces around it. Their
  // number must survive saving and loading.
  hd_on_vram_fill(4, 4, 4, 4);
  UploadTracker& t = hd_current_session()->hashes_pack->tracker;
  ASSERT_EQ(t.records.size(), 1u);
  const size_t pieces = t.records[0].pieces.size();
  const std::vector<uint8_t> c = save();
  // An empty tracker shows both that a refused chunk changes nothing and that a good one brings
  // the record back.
  hd_tracker_reset(&t);
  vram[5000] ^= 1;
  EXPECT_EQ(hd_load_chunk(c.data(), c.size()), 0) << "one halfword differs";
  EXPECT_TRUE(t.records.empty());
  // The same flip undoes itself, so the VRAM matches the saved chunk again.
  vram[5000] ^= 1;
  std::vector<uint8_t> other = c;
  // Byte 12 lies in the header, before the tracker's state, so the refusal does not depend on the
  // records.
  other[12] ^= 1;
  EXPECT_EQ(hd_load_chunk(other.data(), other.size()), 0) << "another pack";
  ASSERT_EQ(hd_load_chunk(c.data(), c.size()), 1);
  ASSERT_EQ(t.records.size(), 1u);
  EXPECT_EQ(t.records[0].pieces.size(), pieces);
  EXPECT_EQ(t.next_sequence, 2u);
}

// A state of one record with the given pieces (x, y, w, h, sx, sy each).
std::vector<uint8_t> state(uint32_t count, const std::vector<std::vector<uint16_t>>& pieces, uint64_t seq = 1,
                           uint64_t next = 2) {
  // Writes the state by hand with the low byte first. One record takes 20 bytes and each piece 12,
  // so the state with one piece is 24 + 20 + 12 = 56 bytes. The arguments count and next are
  // written as given, which lets a caller build states that contradict themselves.
  std::vector<uint8_t> s = {'H', 'D', 'T', '1', 1, 0, 0, 0};
  for (int i = 0; i < 8; ++i) s.push_back((uint8_t)(next >> (8 * i)));
  for (int i = 0; i < 4; ++i) s.push_back((uint8_t)(count >> (8 * i)));
  s.insert(s.end(), 4, 0);
  for (int i = 0; i < 8; ++i) s.push_back((uint8_t)(seq >> (8 * i)));
  s.insert(s.end(), {1, 2, 3, 4, 64, 0, 64, 0, (uint8_t)pieces.size(), 0, 0, 0});
  for (const auto& p : pieces)
    for (uint16_t v : p) s.insert(s.end(), {(uint8_t)v, (uint8_t)(v >> 8)});
  return s;
}

TEST_F(Chunk, BadStatesAreRefusedWithTheTrackerUnchanged) {
  UploadTracker t;
  // A value that no state here carries, so a refused restore that had already changed the tracker
  // would be noticed.
  t.next_sequence = 9;
  const std::vector<uint8_t> good = state(1, {{0, 0, 64, 64, 0, 0}});
  ASSERT_EQ(hd_tracker_validate(good.data(), good.size()), 1);
  std::vector<uint8_t> extra = good;
  extra.push_back(0);
  // In order: a byte too many, a count of 8193 with data for one record, two pieces that share
  // texels 16 to 31, a sequence that is not below the next one, a piece of width 0, and a piece
  // that ends at 1000 + 64, beyond column 1024.
  const std::vector<std::vector<uint8_t>> bad = {
      extra,
      state(8193, {{0, 0, 64, 64, 0, 0}}),
      state(1, {{0, 0, 32, 32, 0, 0}, {16, 16, 32, 32, 16, 16}}),
      state(1, {{0, 0, 64, 64, 0, 0}}, 2, 2),
      state(1, {{0, 0, 0, 64, 0, 0}}),
      state(1, {{1000, 0, 64, 64, 0, 0}}),
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    // The restore must check the whole state before it changes the tracker, since a failure may
    // show as late as the last byte.
    EXPECT_EQ(hd_tracker_restore(&t, bad[i].data(), bad[i].size()), 0) << i;
    EXPECT_EQ(t.next_sequence, 9u) << i;
    EXPECT_TRUE(t.records.empty()) << i;
  }
  ASSERT_EQ(hd_tracker_restore(&t, good.data(), good.size()), 1);
  EXPECT_EQ(t.records.size(), 1u);
  uint8_t* out = nullptr;
  size_t n = 0;
  ASSERT_EQ(hd_tracker_serialize(&t, &out, &n), 1);
  // Saving what was restored gives the same bytes again, so no field is lost or reordered on the
  // way.
  EXPECT_EQ(std::vector<uint8_t>(out, out + n), good);
  std::free(out);
}

}  // namespace
