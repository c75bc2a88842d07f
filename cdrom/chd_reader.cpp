// CHD back end: CD track metadata to LBAs, one decompressed hunk cached, audio byte order.
// A CD CHD stores 2448-byte frames (2352 sector bytes + 96 subchannel bytes); each track's
// frames begin on a multiple of 4, and CD-DA is stored with big-endian samples.
#include "cdrom/chd_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cdrom/disc_image.h"

// Built without libchdr, every CHD open fails and the rest of the reader works as usual.
#ifdef CORVAEL_HAVE_CHDR
#include <libchdr/chd.h>
#else
struct chd_file;
#endif

static constexpr uint32_t kChdFrameBytes = 2448;
static constexpr uint32_t kChdMetaTagCht2 = 0x43485432;  // 'CHT2'
static constexpr uint32_t kChdMetaTagChtr = 0x43485452;  // 'CHTR'

struct ChdRange {
  uint32_t first_lba;
  uint32_t count;
  uint64_t first_frame;
  uint32_t type;
  bool stored;
};

struct ChdReader {
  chd_file* handle;
  uint32_t hunk_bytes;
  uint32_t frames_per_hunk;
  int64_t cached_hunk;  // -1 when none
  uint32_t total_frames;
  std::vector<uint8_t> hunk;
  std::vector<ChdRange> ranges;
  uint64_t hunk_reads;
};

static const char* const kChdTypeNames[] = {"MODE1",       "MODE1_RAW",   "MODE2",
                                            "MODE2_FORM1", "MODE2_FORM2", "MODE2_FORM_MIX",
                                            "MODE2_RAW",   "AUDIO"};

// chdman stores cooked tracks as their cooked bytes from the start of the frame: a MODE1 or
// MODE2_FORM1 track made from a 2048-byte image has its user data at byte 0, a 2336-byte
// MODE2 / MODE2_FORM_MIX frame starts with the 8-byte subheader. Raw types hold whole sectors.
uint32_t chd_user_data_offset(uint32_t type) {
  switch (type) {
    case kChdMode1:
    case kChdMode2Form1:
    case kChdMode2Form2:
      return 0;
    case kChdMode2:
    case kChdMode2FormMix:
      return 8;
    case kChdMode1Raw:
      return 16;
    default:
      return 24;
  }
}

bool chd_type_cooked(uint32_t type) { return type <= kChdMode2FormMix && type != kChdMode1Raw; }

namespace {
thread_local std::string t_chd_error;
}  // namespace

const char* chd_reader_last_error() { return t_chd_error.c_str(); }

#ifndef CORVAEL_HAVE_CHDR
void chd_reader_close(ChdReader* r) { delete r; }
uint32_t chd_reader_total_frames(const ChdReader* r) { return r ? r->total_frames : 0; }
uint64_t chd_reader_hunk_reads(const ChdReader* r) { return r ? r->hunk_reads : 0; }
bool chd_reader_open(DiscImage*, const std::string&) {
  t_chd_error = "this build has no CHD support";
  return false;
}
bool chd_read_sector(ChdReader*, uint32_t, uint8_t*, uint32_t*, bool*) { return false; }
#else
void chd_reader_close(ChdReader* r) {
  if (!r) return;
  if (r->handle) chd_close(r->handle);
  delete r;
}

uint32_t chd_reader_total_frames(const ChdReader* r) { return r ? r->total_frames : 0; }
uint64_t chd_reader_hunk_reads(const ChdReader* r) { return r ? r->hunk_reads : 0; }

static bool chd_build(ChdReader* r, DiscImage* img) {
  const chd_header* header = chd_get_header(r->handle);
  if (!header || header->hunkbytes == 0 || header->hunkbytes % kChdFrameBytes != 0) {
    t_chd_error = "its hunks (" + std::to_string(header ? header->hunkbytes : 0) + " bytes) are not whole CD frames";
    return false;
  }
  r->hunk_bytes = header->hunkbytes;
  r->frames_per_hunk = r->hunk_bytes / kChdFrameBytes;
  r->hunk.assign(r->hunk_bytes, 0);

  uint32_t lba = 0;
  uint64_t frame = 0;
  for (uint32_t i = 0; i < 99; i++) {
    char meta[256];
    std::memset(meta, 0, sizeof meta);
    uint32_t result_len = 0, result_tag = 0;
    uint8_t result_flags = 0;
    int track = 0, frames = 0, pregap = 0, postgap = 0;
    char type[64] = {0}, subtype[64] = {0}, pgtype[64] = {0}, pgsub[64] = {0};
    bool cht2 = false;
    chd_error err = chd_get_metadata(r->handle, kChdMetaTagCht2, i, meta, 255, &result_len,
                                     &result_tag, &result_flags);
    if (err == CHDERR_NONE) {
      cht2 = true;
      if (std::sscanf(meta,
                      "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s PGSUB:%63s "
                      "POSTGAP:%d",
                      &track, type, subtype, &frames, &pregap, pgtype, pgsub, &postgap) != 8) {
        t_chd_error = "the metadata of track " + std::to_string(i + 1) + " cannot be read: " + meta;
        return false;
      }
    } else {
      std::memset(meta, 0, sizeof meta);
      err = chd_get_metadata(r->handle, kChdMetaTagChtr, i, meta, 255, &result_len, &result_tag,
                             &result_flags);
      if (err == CHDERR_METADATA_NOT_FOUND) break;
      if (err != CHDERR_NONE) {
        t_chd_error = std::string("the metadata of track ") + std::to_string(i + 1) + " cannot be read: " +
                      chd_error_string(err);
        return false;
      }
      if (std::sscanf(meta, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d", &track, type, subtype,
                      &frames) != 4) {
        t_chd_error = "the metadata of track " + std::to_string(i + 1) + " cannot be read: " + meta;
        return false;
      }
      pregap = 0;
    }
    if (track != (int)i + 1 || frames <= 0) {
      t_chd_error = "the metadata of track " + std::to_string(i + 1) + " gives track " + std::to_string(track) +
                    " of " + std::to_string(frames) + " frames";
      return false;
    }
    uint32_t t = 0;
    while (t < 8 && std::strcmp(type, kChdTypeNames[t]) != 0) t++;
    if (t == 8) {
      t_chd_error = "track " + std::to_string(i + 1) + " has the unknown type " + type;
      return false;
    }

    uint32_t data_start = lba;
    uint32_t stored_pregap = 0;
    if (cht2 && pregap > 0) {
      if (pgtype[0] == 'V' || pgtype[0] == 'v') {
        stored_pregap = (uint32_t)(pregap < frames ? pregap : frames);
      } else {
        r->ranges.push_back(ChdRange{lba, (uint32_t)pregap, 0, t, false});
        data_start = lba + (uint32_t)pregap;
      }
    }
    r->ranges.push_back(ChdRange{data_start, (uint32_t)frames, frame, t, true});
    img->tracks.push_back(DiscTrack{track, t == kChdAudio, data_start + stored_pregap, lba});
    lba = data_start + (uint32_t)frames;
    frame = (frame + (uint64_t)frames + 3) & ~3ull;
  }
  if (img->tracks.empty()) {
    t_chd_error = "it holds no CD track (is it a hard-disk or DVD CHD?)";
    return false;
  }
  r->total_frames = lba;
  return true;
}

namespace {
uint64_t be_bytes(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// A CHD file shorter than its own header says it is (a download or a copy cut short): the
// library only says "read error" for it. Gives the file's size and the least its header needs
// (the header itself, the metadata's first entry and the hunk map, whose place and, for version
// 5, length it gives); false for a file that is no CHD or is long enough.
bool chd_cut_short(const std::string& path, uint64_t* have, uint64_t* need) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t h[124] = {};
  const size_t got = std::fread(h, 1, sizeof h, f);
  bool cut = false;
  if (got >= 16 && std::memcmp(h, "MComprHD", 8) == 0 && std::fseek(f, 0, SEEK_END) == 0) {
    const long end = std::ftell(f);
    const uint64_t length = be_bytes(h + 8, 4), version = be_bytes(h + 12, 4);
    uint64_t needed = length;
    if (version == 5 && got >= 64) {
      const uint64_t map = be_bytes(h + 40, 8), meta = be_bytes(h + 48, 8), logical = be_bytes(h + 32, 8),
                     hunk = be_bytes(h + 56, 4);
      if (meta) needed = std::max(needed, meta + 16);
      if (be_bytes(h + 16, 4) == 0) {
        // No compression: one 4-byte entry a hunk.
        if (hunk) needed = std::max(needed, map + (logical + hunk - 1) / hunk * 4);
      } else {
        // A compressed map: a 16-byte head that gives the length of what follows.
        needed = std::max(needed, map + 16);
        uint8_t head[4];
        if (end >= 0 && uint64_t(end) >= map + 16 && std::fseek(f, long(map), SEEK_SET) == 0 &&
            std::fread(head, 1, 4, f) == 4)
          needed = std::max(needed, map + 16 + be_bytes(head, 4));
      }
    } else if ((version == 3 || version == 4) && got >= 44) {
      // The map follows the header: 16 bytes a hunk.
      needed = std::max(needed, length + be_bytes(h + 24, 4) * 16);
      if (const uint64_t meta = be_bytes(h + 36, 8)) needed = std::max(needed, meta + 16);
    }
    if (end >= 0 && uint64_t(end) < needed) {
      *have = uint64_t(end);
      *need = needed;
      cut = true;
    }
  }
  std::fclose(f);
  return cut;
}
}  // namespace

bool chd_reader_open(DiscImage* img, const std::string& path) {
  ChdReader* r = new ChdReader();
  r->handle = nullptr;
  r->cached_hunk = -1;
  r->hunk_reads = 0;
  t_chd_error.clear();
  const chd_error opened = chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &r->handle);
  if (opened != CHDERR_NONE || !r->handle) {
    uint64_t have = 0, need = 0;
    if (chd_cut_short(path, &have, &need))
      t_chd_error = "the file is cut short: it holds " + std::to_string(have) + " bytes, where its header needs at least " +
                    std::to_string(need);
    else
      t_chd_error = std::string("the CHD library says: ") + chd_error_string(opened);
    r->handle = nullptr;
    chd_reader_close(r);
    return false;
  }
  if (!chd_build(r, img)) {
    chd_reader_close(r);
    img->tracks.clear();
    return false;
  }
  img->chd = r;
  return true;
}

bool chd_read_sector(ChdReader* r, uint32_t lba, uint8_t* out, uint32_t* type_out,
                     bool* stored_out) {
  if (!r || !out) return false;
  const ChdRange* range = nullptr;
  for (const ChdRange& c : r->ranges) {
    if (lba >= c.first_lba && lba - c.first_lba < c.count) {
      range = &c;
      break;
    }
  }
  if (!range) return false;
  if (type_out) *type_out = range->type;
  if (stored_out) *stored_out = range->stored;
  if (!range->stored) {
    std::memset(out, 0, 2352);
    return true;
  }
  const uint64_t frame = range->first_frame + (lba - range->first_lba);
  const uint64_t hunk = frame / r->frames_per_hunk;
  if (hunk > 0xFFFFFFFFull) return false;
  const uint64_t index = frame % r->frames_per_hunk;
  if (r->hunk.size() < index * kChdFrameBytes + 2352) return false;
  if ((int64_t)hunk != r->cached_hunk) {
    r->hunk_reads++;
    if (chd_read(r->handle, (uint32_t)hunk, r->hunk.data()) != CHDERR_NONE) {
      r->cached_hunk = -1;
      return false;
    }
    r->cached_hunk = (int64_t)hunk;
  }
  const uint8_t* src = r->hunk.data() + index * kChdFrameBytes;
  if (range->type == kChdAudio) {
    for (uint32_t i = 0; i < 2352; i += 2) {
      out[i] = src[i + 1];
      out[i + 1] = src[i];
    }
  } else {
    std::memcpy(out, src, 2352);
  }
  return true;
}
#endif  // CORVAEL_HAVE_CHDR
