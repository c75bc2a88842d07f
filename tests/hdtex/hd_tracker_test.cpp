// The upload tracker against real VRAM arrays and a pack on disk: pieces left by later writes,
// uploads across the VRAM edge, the record bounds, coverage and ambiguity of draw lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hd_images.h"
#include "hdtex/hashes_pack.h"
#include "support/test_support.h"

namespace {

struct Fixture : testing::Test {
  corvael_test::TempDir dir;
  std::vector<uint16_t> vram = std::vector<uint16_t>(kHdVramHalfwords, 0);
  HashesPack* pack = nullptr;
  void TearDown() override { hd_destroy_hashes_pack(pack); }

  // Uploads w x h halfwords of one value at (x, y) into VRAM and the tracker; the upload hash.
  uint32_t upload(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint16_t value) {
    std::vector<uint16_t> px((size_t)w * h, value);
    for (uint32_t r = 0; r < h; ++r)
      for (uint32_t c = 0; c < w; ++c) vram[((y + r) % 512) * 1024 + (x + c) % 1024] = value;
    uint32_t hash = 0;
    EXPECT_EQ(hd_tracker_record_upload(&pack->tracker, x, y, w, h, px.data(), px.size(), &hash), 1);
    return hash;
  }
  // A pack with one image per (upload hash, palette hash) key.
  void make_pack(const std::vector<std::pair<uint32_t, uint32_t>>& keys) {
    for (auto [u, p] : keys) {
      char name[32];
      std::snprintf(name, sizeof name, "%X-%X.png", u, p);
      hdtest::put(dir.file(name), hdtest::png(4, 4));
    }
    char err[128];
    ASSERT_EQ(hd_load_hashes_pack(dir.path().c_str(), &pack, err, sizeof err), 1) << err;
  }
  static uint32_t crc_of(uint32_t w, uint32_t h, uint16_t value) {
    std::vector<uint16_t> px((size_t)w * h, value);
    return hd_crc32_halfwords(px.data(), px.size());
  }
  TextureDrawKey c16(uint16_t page_x, uint8_t u0, uint8_t u1, uint8_t v0, uint8_t v1) const {
    return TextureDrawKey{page_x, 0, 2, u0, u1, v0, v1, 0, 0, vram.data(), vram.size()};
  }
};

TEST_F(Fixture, FillLeavesFourPiecesInOrder) {
  make_pack({{1, 0}});
  upload(0, 0, 64, 64, 5);
  hd_tracker_invalidate(&pack->tracker, 24, 24, 16, 16);
  ASSERT_EQ(pack->tracker.records.size(), 1u);
  const std::vector<UploadPiece>& p = pack->tracker.records[0].pieces;
  const UploadPiece want[] = {{0, 0, 64, 24, 0, 0}, {0, 40, 64, 24, 0, 40}, {0, 24, 24, 16, 0, 24}, {40, 24, 24, 16, 40, 24}};
  ASSERT_EQ(p.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(p[i].x, want[i].x);
    EXPECT_EQ(p[i].y, want[i].y);
    EXPECT_EQ(p[i].width, want[i].width);
    EXPECT_EQ(p[i].height, want[i].height);
    EXPECT_EQ(p[i].source_x, want[i].source_x);
    EXPECT_EQ(p[i].source_y, want[i].source_y);
  }
  // Covering it completely removes the record; its sequence number is not used again.
  hd_tracker_invalidate(&pack->tracker, 0, 0, 64, 64);
  EXPECT_EQ(hd_tracker_upload_count(&pack->tracker), 0u);
  upload(0, 0, 8, 8, 1);
  EXPECT_EQ(pack->tracker.records[0].sequence, 2u);
}

TEST_F(Fixture, UploadAcrossTheRightEdgeCoversADrawAcrossIt) {
  const uint32_t h = crc_of(100, 16, 7);
  make_pack({{h, 0}});
  EXPECT_EQ(upload(1000, 32, 100, 16, 7), h);
  ASSERT_EQ(pack->tracker.records.size(), 1u);
  const std::vector<UploadPiece>& p = pack->tracker.records[0].pieces;
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].x, 1000u);
  EXPECT_EQ(p[0].width, 24u);
  EXPECT_EQ(p[1].x, 0u);
  EXPECT_EQ(p[1].width, 76u);
  EXPECT_EQ(p[1].source_x, 24u);

  // A 15-bit draw on page x 960 sampling u 50..100: columns 1010..1023 and, past the edge,
  // 0..36 of the same rows.
  TextureDrawKey k = c16(960, 50, 100, 32, 40);
  TrackerMatch m;
  ASSERT_EQ(hd_tracker_lookup_draw(pack, &k, &m), 1);
  EXPECT_EQ(m.offset_x, 10u);
  EXPECT_EQ(m.offset_y, 0u);
  EXPECT_EQ(m.upload_width, 100u);
  EXPECT_EQ(m.sequence, 1u);
  EXPECT_NE(std::string(m.image_path).find(".png"), std::string::npos);
  // Past the upload's end (column 76 and on) the draw is only partly covered.
  k = c16(960, 50, 140, 32, 40);
  EXPECT_EQ(hd_tracker_lookup_draw(pack, &k, &m), 0);
  // Partly covered: rows 30..40 start above the upload.
  k = c16(960, 50, 63, 30, 40);
  EXPECT_EQ(hd_tracker_lookup_draw(pack, &k, &m), 0);
  EXPECT_EQ(hd_tracker_lookup_draw(pack, nullptr, &m), -1);
  k.vram_length = kHdVramHalfwords - 1;
  EXPECT_EQ(hd_tracker_lookup_draw(pack, &k, &m), -1);
}

TEST_F(Fixture, WrappedURangeSamplesBothEndsOfThePage) {
  const uint32_t h = crc_of(256, 8, 3);
  make_pack({{h, 0}});
  upload(0, 0, 256, 8, 3);
  TextureDrawKey k = c16(0, 250, 5, 0, 7);  // [250, 255] and [0, 5]
  TrackerMatch m;
  EXPECT_EQ(hd_tracker_lookup_draw(pack, &k, &m), 1);
  EXPECT_EQ(m.offset_x, 250u);
  hd_tracker_invalidate(&pack->tracker, 2, 0, 1, 1);  // a hole in the low end
  EXPECT_EQ(hd_tracker_lookup_draw(pack, &k, &m), 0);
}

TEST_F(Fixture, AmbiguousEntriesAndRefusedUploads) {
  const uint32_t h = crc_of(16, 16, 9);
  char a[32], b[32];
  std::snprintf(a, sizeof a, "%X-0.png", h);
  std::snprintf(b, sizeof b, "%08X-00.png", h);  // the same key, another file
  hdtest::put(dir.file(a), hdtest::png(2, 2));
  hdtest::put(dir.file(b), hdtest::png(2, 2));
  char err[128];
  ASSERT_EQ(hd_load_hashes_pack(dir.path().c_str(), &pack, err, sizeof err), 1) << err;
  upload(64, 0, 16, 16, 9);
  TextureDrawKey k = c16(64, 0, 15, 0, 15);
  EXPECT_EQ(hd_tracker_lookup_draw(pack, &k, nullptr), 2);

  std::vector<uint16_t> px(15, 0);
  uint32_t hash = 1;
  EXPECT_EQ(hd_tracker_record_upload(&pack->tracker, 0, 0, 4, 4, px.data(), px.size(), &hash), 0);
  EXPECT_EQ(hash, 0u);
  EXPECT_EQ(hd_tracker_upload_count(&pack->tracker), 1u);
  EXPECT_EQ(hd_tracker_record_upload(nullptr, 0, 0, 1, 1, px.data(), 1, nullptr), 0);
  EXPECT_EQ(hd_tracker_lookup_params(pack, 3u << 7, 0, 0, 0, 1, 0, 1, vram.data(), vram.size(), nullptr), -1);
}

// Past 8,192 records the oldest are dropped, so the state always stays within what can be
// carried over a reload or saved.
TEST_F(Fixture, RecordBoundDropsTheOldest) {
  make_pack({{1, 0}});
  for (uint32_t i = 0; i < kTrackerMaxRecords + 1; ++i) {
    std::vector<uint16_t> px(1, (uint16_t)i);
    ASSERT_EQ(hd_tracker_record_upload(&pack->tracker, i % 1024, (i / 1024) % 512, 1, 1, px.data(), 1, nullptr), 1);
  }
  const UploadTracker& t = pack->tracker;
  EXPECT_EQ(t.records.size(), kTrackerMaxRecords);
  EXPECT_EQ(t.records.front().sequence, 2u);
  EXPECT_EQ(t.by_sequence.count(1), 0u);
  EXPECT_EQ(t.next_sequence, kTrackerMaxRecords + 2);
  size_t pieces = 0;
  for (const UploadRecord& r : t.records) pieces += r.pieces.size();
  EXPECT_EQ(pieces, t.piece_count);
  EXPECT_LE(pieces, kTrackerMaxPieces);
  // The index still answers for the newest and forgets the dropped one.
  TextureDrawKey k = c16(0, 0, 0, 0, 0);
  EXPECT_EQ(hd_tracker_lookup_draw(pack, &k, nullptr), 0);
  hd_tracker_reset(&pack->tracker);
  EXPECT_EQ(hd_tracker_upload_count(&pack->tracker), 0u);
  EXPECT_EQ(pack->tracker.next_sequence, kTrackerMaxRecords + 2);
}

}  // namespace
