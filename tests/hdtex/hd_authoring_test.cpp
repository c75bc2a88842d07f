// The dump authoring tracker and the draws that leave palette records on its Sources, on a real
// VRAM image, with the dumps written and read back.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hdtex/yaml_pack.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// A pack with its own temporary folder and a zeroed VRAM image. The test changes the image through
// at() and then tells the tracker about it, so pixels must be in place before the call that is to
// read them.
struct Tracker {
  corvael_test::TempDir dir;
  ConfigYamlPack* pack = hd_yaml_pack_create();
  std::vector<uint16_t> vram = std::vector<uint16_t>(kHdVramHalfwords);
  Tracker() {
    pack->root = dir.path();
    pack->dumps_dir = dir.file("dumps");
  }
  // The destructor body runs before the members are destroyed, so the pack is freed while dir and
  // vram still exist.
  ~Tracker() { hd_yaml_pack_free(pack); }
  uint16_t& at(uint32_t x, uint32_t y) { return vram[(size_t)y * 1024 + x]; }
  int upload(uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    return hd_track_upload(pack, x, y, w, h, vram.data(), vram.size());
  }
  // The u and v bounds are inclusive texel positions: 0 to 15 is 16 texels, which is 4 halfwords
  // in mode 0 (4-bit). The key points into vram instead of copying it, so a later at() write shows
  // through it.
  TextureDrawKey key(uint16_t page_x, uint8_t mode, uint8_t u0, uint8_t u1, uint8_t v0, uint8_t v1, uint16_t clut_x = 0,
                     uint16_t clut_y = 500) {
    TextureDrawKey k{};
    k.page_x = page_x;
    k.mode = mode;
    k.u_min = u0, k.u_max = u1, k.v_min = v0, k.v_max = v1;
    k.clut_x = clut_x;
    k.clut_y = clut_y;
    k.vram = vram.data();
    k.vram_length = vram.size();
    return k;
  }
  // Gives 1 when the draw added or changed a record and 0 when it left them as they were. The
  // message text is dropped.
  int draw(const TextureDrawKey& k, int semi = 0) {
    char msg[128] = "";
    return hd_track_draw(pack, &k, semi, msg, sizeof msg);
  }
  std::vector<std::string> dumps() { return corvael_test::list_dir(dir.file("dumps")); }
};

TEST(Authoring, ReducedPaletteRangeNamesAndHashesTheUsedEntries) {
  Tracker t;
  // A 4-bit texture of 16 x 16 texels at (64, 0) using indices 3 to 9, palette at (0, 500).
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 4; ++x) t.at(64 + x, y) = (uint16_t)(3 | ((3 + (x + y) % 7) << 4) | 9 << 8 | 5 << 12);
  // Sixteen different values, so a wrong index shows up as a wrong colour; entry 9, for example,
  // is 0x252A.
  for (uint32_t i = 0; i < 16; ++i) t.at(i, 500) = (uint16_t)(i * 0x0421 + 1);
  ASSERT_EQ(t.upload(64, 0, 4, 16), 1);
  EXPECT_EQ(t.draw(t.key(64, 0, 0, 15, 0, 15)), 1);
  // The 1 means success, not a file count: the texture page test gets the same 1 with three files.
  ASSERT_EQ(hd_flush_dumps(t.pack, nullptr, 0), 1);
  const std::vector<std::string> files = t.dumps();
  ASSERT_EQ(files.size(), 1u);
  const std::string& name = files[0];
  EXPECT_NE(name.find("-4x16-0-0-16x16-P3-9.png"), std::string::npos) << name;
  char hash[17];
  // The length 7 is that of the used range, 9 - 3 + 1, but the expected hash starts at entry 0 of
  // the palette, not at entry 3.
  std::snprintf(hash, sizeof hash, "%016llX", (unsigned long long)hd_hash_halfwords(&t.at(0, 500), 7));
  EXPECT_NE(name.find(std::string("-") + hash + "-"), std::string::npos) << "entries 0 to 6: " << name;
  int w, h, n;
  uint8_t* px = stbi_load(t.dir.file("dumps/" + name).c_str(), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 16);
  uint8_t want[4];
  hd_dump_colour(t.at(9, 500), false, false, want);
  // With four channels forced at load, texel 2 starts at byte 2 * 4 = 8. The fill put index 9 in
  // the third nibble of every halfword.
  EXPECT_EQ(std::vector<uint8_t>(px + 8, px + 12), std::vector<uint8_t>(want, want + 4)) << "texel 2 is index 9";
  stbi_image_free(px);
}

TEST(Authoring, DrawsWithOnePaletteGrowOneRecord) {
  Tracker t;
  ASSERT_EQ(t.upload(0, 0, 16, 16), 1);
  EXPECT_EQ(t.draw(t.key(0, 0, 0, 15, 0, 15)), 1);
  // Texels 16 to 31 are halfwords 4 to 7, next to the 0 to 3 of the first draw. The union is the
  // width of 8 checked below.
  EXPECT_EQ(t.draw(t.key(0, 0, 16, 31, 0, 15)), 1) << "the record grew";
  EXPECT_EQ(t.draw(t.key(0, 0, 16, 31, 0, 15)), 0);
  EXPECT_EQ(t.draw(t.key(0, 0, 16, 31, 0, 15), 1), 1) << "now semi-transparent";
  EXPECT_EQ(t.draw(t.key(0, 0, 16, 31, 0, 15), 1), 0);
  ASSERT_EQ(t.pack->pending.size(), 1u);
  const std::vector<PaletteRecord>& r = t.pack->pending[0]->records;
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].width, 8u);
  EXPECT_EQ(r[0].height, 16u);
  EXPECT_EQ(r[0].semi_transparent, 1);
  // Another palette, another CLUT position with the same palette, and a misaligned CLUT.
  EXPECT_EQ(t.draw(t.key(0, 0, 0, 15, 0, 15, 16, 500)), 1);
  t.at(0, 501) = 5;
  EXPECT_EQ(t.draw(t.key(0, 0, 0, 15, 0, 15, 0, 501)), 1);
  // A CLUT starts on a multiple of 16 columns. Column 8 does not, so the draw adds nothing and
  // both counts below stay at 3.
  EXPECT_EQ(t.draw(t.key(0, 0, 0, 15, 0, 15, 8, 500)), 0);
  EXPECT_EQ(t.pack->pending[0]->records.size(), 3u);
  EXPECT_EQ(t.pack->palette_record_count, 3u);
}

TEST(Authoring, FifteenBitDrawsNeedTheirOption) {
  Tracker t;
  ASSERT_EQ(t.upload(0, 0, 16, 16), 1);
  // Mode 2 reads 15-bit colours directly. Without the option the draw leaves no record and is not
  // counted, but it still marks the Source as used.
  EXPECT_EQ(t.draw(t.key(0, 2, 0, 15, 0, 15)), 0);
  EXPECT_EQ(t.pack->draw_counter, 0u);
  EXPECT_EQ(t.pack->pending[0]->used, 1) << "the draw still sampled the upload";
  t.pack->options.dump_c16_textures = 1;
  EXPECT_EQ(t.draw(t.key(0, 2, 0, 15, 0, 15)), 1);
}

TEST(Authoring, AFillAcrossTheCornerCutsFourPieces) {
  Tracker t;
  t.pack->options.max_vram_write_splits = 1;
  ASSERT_EQ(t.upload(0, 0, 16, 16), 1);
  ASSERT_EQ(t.upload(1008, 0, 16, 16), 1);
  ASSERT_EQ(t.upload(0, 496, 16, 16), 1);
  ASSERT_EQ(t.upload(1008, 496, 16, 16), 1);
  ASSERT_EQ(t.upload(512, 256, 16, 16), 1);
  // The fill wraps at both edges of the 1024 x 512 image: columns 1020 to 1023 and 0 to 5, rows
  // 508 to 511 and 0 to 5. Each corner upload loses one piece, and what is left of it becomes two
  // rectangles with a split count of 1.
  hd_track_invalidate(t.pack, 1020, 508, 10, 10);
  std::vector<std::vector<uint32_t>> got;
  for (const VramWriteRecord& r : t.pack->write_records) got.push_back({r.rect.x, r.rect.y, r.rect.width, r.rect.height, r.splits});
  const std::vector<std::vector<uint32_t>> want = {
      {512, 256, 16, 16, 0},                         // untouched
      {0, 6, 16, 10, 1},      {6, 0, 10, 6, 1},      // (0, 0, 6, 6)
      {1008, 6, 16, 10, 1},   {1008, 0, 12, 6, 1},   // (1020, 0, 4, 6)
      {0, 496, 16, 12, 1},    {6, 508, 10, 4, 1},    // (0, 508, 6, 4)
      {1008, 496, 16, 12, 1}, {1008, 508, 12, 4, 1}, // (1020, 508, 4, 4)
  };
  // Both lists are sorted because the order of the records is not part of what is tested.
  auto sorted = [](std::vector<std::vector<uint32_t>> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(got), sorted(want));
  // A second cut of a piece drops it (its split count is at the limit).
  hd_track_invalidate(t.pack, 0, 6, 1, 1);
  EXPECT_EQ(t.pack->write_records.size(), want.size() - 1);
}

TEST(Authoring, AFillOverAWholeUploadQueuesItsDumps) {
  Tracker t;
  ASSERT_EQ(t.upload(0, 0, 16, 16), 1);
  // 64 texels at 4 bits are 16 halfwords, the full width of the upload. The draw leaves the record
  // that the fill then has to dump.
  EXPECT_EQ(t.draw(t.key(0, 0, 0, 63, 0, 15)), 1);
  hd_track_invalidate(t.pack, 0, 0, 16, 16);
  EXPECT_TRUE(t.pack->pending.empty()) << "finalized";
  EXPECT_EQ(t.pack->dumped_textures, 1u);
  EXPECT_EQ(t.pack->bytes_in_use, 0u);
  hd_track_invalidate(t.pack, 0, 0, 1025, 1);
  EXPECT_TRUE(t.pack->write_records.empty());
}

TEST(Authoring, CoalescedUploadsMakeOneSourceUnlessDrawnBetween) {
  Tracker t;
  t.pack->options.max_vram_write_coalesce_height = 1;
  ASSERT_EQ(t.upload(0, 0, 64, 1), 1);
  ASSERT_EQ(t.upload(0, 1, 64, 1), 1);
  ASSERT_EQ(t.pack->pending.size(), 1u);
  EXPECT_EQ(t.pack->pending[0]->height, 2u);
  // Sampling a single halfword of row 0 is enough to close the Source, so the next row starts a
  // second one although it is adjacent.
  t.draw(t.key(0, 0, 0, 3, 0, 0));
  ASSERT_EQ(t.upload(0, 2, 64, 1), 1);
  EXPECT_EQ(t.pack->pending.size(), 2u) << "a sampled Source takes no more rows";
}

TEST(Authoring, CapturesStayInsideTheBudget) {
  Tracker t;
  EXPECT_EQ(t.upload(0, 0, 1024, 256), 1);
  // The limit is lowered only after a 512 KiB capture was accepted, so the refusal below comes
  // from the budget and not from the rectangle.
  t.pack->max_hash_cache_vram_bytes = 0;
  EXPECT_EQ(t.upload(0, 256, 16, 16), 0);
  EXPECT_EQ(t.pack->dump_error, "upload snapshot exceeds bounded authoring budget");
}

TEST(Authoring, CopiesBecomeWritesWhenAsked) {
  Tracker t;
  t.pack->options.convert_copies_to_writes = 1;
  ASSERT_EQ(t.upload(0, 0, 64, 64), 1);
  t.draw(t.key(0, 0, 0, 255, 0, 63));
  const uint64_t before = t.pack->pending[0]->hash;
  // The source position comes first, then the destination. (8, 8) lies inside the upload, whose
  // recorded draw must be dumped before its pixels change.
  EXPECT_EQ(hd_track_copy(t.pack, 100, 100, 8, 8, 8, 8, t.vram.data(), t.vram.size()), 1);
  EXPECT_EQ(t.pack->dumped_textures, 1u) << "the upload's records are dumped before the copy";
  // Stands in for the copy, which the tracker does not carry out itself. The change has to land
  // between the two calls, as hd_track_copy_done reads the image again and the new hash depends on
  // it.
  t.at(8, 8) = 0x1234;
  EXPECT_EQ(hd_track_copy_done(t.pack, t.vram.data(), t.vram.size()), 1);
  ASSERT_EQ(t.pack->write_records.size(), 1u);
  EXPECT_EQ(t.pack->write_records[0].rect.width, 64u);
  EXPECT_NE(t.pack->write_records[0].source->hash, before);
  EXPECT_EQ(hd_track_copy(t.pack, 1000, 0, 0, 0, 25, 1, t.vram.data(), t.vram.size()), 0) << "source past column 1024";
  // 1000 + 24 = 1024 ends exactly at the edge and is accepted; one more column is not.
  EXPECT_EQ(hd_track_copy(t.pack, 1000, 0, 0, 100, 24, 1, t.vram.data(), t.vram.size()), 1);
}

TEST(Authoring, TexturePagesAreCapturedPerPalette) {
  Tracker t;
  t.pack->options.dump_texture_pages = 1;
  t.pack->options.dump_c16_textures = 1;
  t.at(256, 500) = 7;  // the second palette differs in the one entry the page uses
  // No upload comes first: page captures do not need one. The page is all zeros, so its texels all
  // use entry 0, which is 0 in this palette and 7 in the next.
  EXPECT_EQ(t.draw(t.key(128, 1, 0, 31, 0, 31, 0, 500)), 1);
  EXPECT_EQ(t.draw(t.key(128, 1, 0, 31, 0, 31, 256, 500)), 1);
  EXPECT_EQ(t.draw(t.key(768, 2, 0, 31, 0, 31)), 1);
  ASSERT_EQ(t.pack->page_records.size(), 3u);
  // A page is 256 texels wide: 128 halfwords at 8 bits per texel, 256 at 15-bit colour.
  EXPECT_EQ(t.pack->page_records[0].source->width, 128u);
  EXPECT_EQ(t.pack->page_records[2].source->width, 256u);
  EXPECT_EQ(t.pack->page_records[2].source->kind, 1);
  ASSERT_EQ(hd_flush_dumps(t.pack, nullptr, 0), 1);
  const std::vector<std::string> files = t.dumps();
  ASSERT_EQ(files.size(), 3u);
  for (const std::string& f : files) EXPECT_EQ(f.rfind("texpage-", 0), 0u) << f;
}

TEST(Authoring, TransferKeepsTheHistoryOfTheSameRoot) {
  Tracker t;
  ASSERT_EQ(t.upload(0, 0, 16, 16), 1);
  t.draw(t.key(0, 0, 0, 63, 0, 15));
  ConfigYamlPack* same = hd_yaml_pack_create();
  // The root is what the transfer compares, so it is set by hand before the call. A matching root
  // keeps the history, a different one gets its own.
  same->root = t.pack->root;
  same->dumps_dir = t.pack->dumps_dir;
  ASSERT_EQ(hd_transfer_authoring(same, t.pack), 1);
  EXPECT_EQ(same->history, t.pack->history);
  ASSERT_EQ(same->pending.size(), 1u);
  // The owner must follow the transfer, since each pack is freed separately.
  EXPECT_EQ(same->pending[0]->owner, same);
  EXPECT_EQ(same->palette_record_count, 1u);
  ConfigYamlPack* other = hd_yaml_pack_create();
  other->root = t.dir.file("other");
  other->dumps_dir = t.dir.file("other/dumps");
  // The second transfer from t.pack still finds a pending Source, so the first one did not empty
  // it.
  ASSERT_EQ(hd_transfer_authoring(other, t.pack), 1);
  EXPECT_NE(other->history, t.pack->history);
  EXPECT_EQ(other->pending[0]->dirty, 1);
  hd_yaml_pack_free(same);
  hd_yaml_pack_free(other);
}

}  // namespace
