// Disc image reader: cue sheets, single images and CHD files as one flat run of LBAs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "cdrom/chd_reader.h"
#include "cdrom/disc_image.h"
#include "cdrom/disc_probe.h"

// Serves 2048-byte user data or whole 2352-byte sectors by LBA, from plain data files or from a
// CHD reader. disc_image_open picks the back end by extension; for files it opens each one,
// settles its sector size and lays everything out as ranges, which the read functions then search.
// CHD images use neither files nor ranges: the reader supplies the tracks and the frames.
// disc_image_init has to run before the first open, because opening starts with a close that acts
// on the chd pointer and the file list. The volume label is read through the normal read path, so
// it needs an image already marked open.
static const uint8_t kCdSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Raw Mode 2 sectors carry 12 sync, 4 header and 8 subheader bytes before the user data;
// Mode 1 sectors only sync and header.
static constexpr uint32_t kRawUserOffsetMode2 = 24;
static constexpr uint32_t kRawUserOffsetMode1 = 16;

// Loops because pread may deliver fewer bytes than asked. End of file counts as failure like an
// error does, and buf may then be partly filled.
static bool disc_pread_all(int fd, void* buf, size_t size, uint64_t offset) {
  uint8_t* p = (uint8_t*)buf;
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, p + done, size - done, (off_t)(offset + done));
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

// Releases nothing: run on an image that is open, it would lose the CHD reader and the file
// descriptors.
void disc_image_init(DiscImage* img) {
  img->open = false;
  img->volume_label.clear();
  img->image_path.clear();
  img->root_lba = 0;
  img->root_length = 0;
  img->tracks.clear();
  img->files.clear();
  img->ranges.clear();
  img->leadout = 0;
  img->chd = nullptr;
}

// Can be called repeatedly, since the pointer is nulled and the lists are emptied. It also cleans
// up after an open that failed halfway.
void disc_image_close(DiscImage* img) {
  if (img->chd) {
    chd_reader_close(img->chd);
    img->chd = nullptr;
  }
  for (DiscImageFile& f : img->files) {
    if (f.fd >= 0) close(f.fd);
  }
  img->files.clear();
  img->ranges.clear();
  img->tracks.clear();
  img->leadout = 0;
  img->root_lba = 0;
  img->root_length = 0;
  img->volume_label.clear();
  img->image_path.clear();
  img->open = false;
}

void disc_image_destroy(DiscImage* img) {
  disc_image_close(img);
  // Swapping with an empty container gives the memory back, which clear() does not do.
  std::vector<DiscTrack>().swap(img->tracks);
  std::vector<DiscImageFile>().swap(img->files);
  std::vector<SectorRange>().swap(img->ranges);
  std::string().swap(img->volume_label);
  std::string().swap(img->image_path);
}

// Lays out files and cue track records as LBAs: each file's sectors follow the previous
// file's, INDEX 00 sectors stay inside the file, PREGAP / POSTGAP sectors are generated.
static void disc_layout(DiscImage* img, const std::vector<CueTrack>& recs) {
  uint32_t next = 0;
  for (size_t v = 0; v < img->files.size(); v++) {
    DiscImageFile& file = img->files[v];
    file.first_lba = next;
    const uint32_t n = file.sector_count;
    // Sectors of this file already laid out; next counts LBAs over the whole disc. Generated
    // silence advances next but not pos.
    uint32_t pos = 0;
    // Runs belong to the track whose data they hold: the part in front of a file's first
    // track takes that track's sector layout.
    uint32_t cur_off = kRawUserOffsetMode2;
    for (const CueTrack& r : recs) {
      if (r.file_index == v) {
        cur_off = r.mode1 ? kRawUserOffsetMode1 : kRawUserOffsetMode2;
        break;
      }
    }
    // Each run starts where the last one ended, so the ranges are in order and without holes.
    // Callers check for a zero count first.
    auto append = [&](uint32_t count, int32_t index, uint32_t first_sector, uint32_t off) {
      img->ranges.push_back(SectorRange{next, count, index, first_sector, off});
      next += count;
    };
    for (size_t k = 0; k < recs.size(); k++) {
      const CueTrack& r = recs[k];
      if (r.file_index != v) continue;
      const uint32_t first = r.has_index0 ? r.index0 : r.index1;
      // An index behind what is already laid out adds no data, so no file sector is mapped twice.
      if (first < pos) {
        if (pos > n) pos = n;
      } else {
        uint32_t e = first < n ? first : n;
        // The sectors before this track's first index still belong to the track before it, hence
        // the old cur_off.
        if (pos < e) append(e - pos, (int32_t)v, pos, cur_off);
        pos = e;
      }
      cur_off = r.mode1 ? kRawUserOffsetMode1 : kRawUserOffsetMode2;
      const uint32_t pregap_start = next;
      if (r.pregap) append(r.pregap, -1, 0, cur_off);
      // Without INDEX 00, pos is normally at INDEX 01 already and the track starts at next;
      // otherwise the INDEX 00 stretch is added on top.
      const uint32_t start = r.index1 <= pos ? next : next + (r.index1 - pos);
      img->tracks.push_back(DiscTrack{r.number, r.audio, start, pregap_start});
      if (r.postgap) {
        // The silence must follow the track's own data, so that data is laid out now, up to the
        // next track in the same file or the file's end. With a next track at 400 and POSTGAP 150,
        // that track starts at LBA 550.
        uint32_t g = n;
        for (size_t j = k + 1; j < recs.size(); j++) {
          if (recs[j].file_index != v) continue;
          uint32_t f2 = recs[j].has_index0 ? recs[j].index0 : recs[j].index1;
          if (f2 >= pos) {
            g = f2 < n ? f2 : n;
          } else {
            g = pos <= n ? pos : n;
          }
          break;
        }
        if (pos < g) append(g - pos, (int32_t)v, pos, cur_off);
        pos = g;
        append(r.postgap, -1, 0, cur_off);
      }
    }
    // Covers the rest of the last track, or the whole file when no track refers to it.
    if (pos < n) append(n - pos, (int32_t)v, pos, cur_off);
  }
  img->leadout = next;
}

// On failure the files opened so far stay in img->files, and the caller has to close the image.
static bool disc_open_files(DiscImage* img, const std::vector<std::string>& paths,
                            const std::vector<CueTrack>& recs) {
  for (size_t v = 0; v < paths.size(); v++) {
    DiscImageFile f{paths[v], -1, 0, 0, false};
    f.fd = ::open(paths[v].c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return false;
    img->files.push_back(f);  // from here on close() releases it
    struct stat st;
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) return false;
    const uint64_t size = (uint64_t)st.st_size;
    uint32_t want = 0;
    // Tracks sharing a file must agree on the sector size, because raw is kept once per file. Size
    // 0 has no say.
    for (const CueTrack& r : recs) {
      if (r.file_index != v || r.sector_size == 0) continue;
      if (want != 0 && want != r.sector_size) return false;
      want = r.sector_size;
    }
    bool raw;
    // The raw flag only tells 2352 from 2048, so files of 2336-byte sectors are refused.
    if (want == 2336) return false;
    if (want != 0) {
      raw = want == 2352;
    } else {
      uint8_t head[12];
      // With no size from a sheet, the sync pattern at the start decides; the file size is used
      // only when those 12 bytes cannot be read.
      if (size >= 12 && disc_pread_all(f.fd, head, 12, 0)) {
        raw = std::memcmp(head, kCdSync, 12) == 0;
      } else {
        raw = size % 2352 == 0;
      }
    }
    // push_back stored a copy of f, so the results must go into the list's own entry.
    DiscImageFile& kept = img->files.back();
    kept.raw = raw;
    uint64_t count = size / (raw ? 2352 : 2048);
    kept.sector_count = count > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)count;
  }
  return true;
}

bool disc_image_open(DiscImage* img, const std::string& path) {
  // The previous image is given up first, even if the new one then fails to open.
  disc_image_close(img);
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;

  if (path_has_extension(path, ".chd")) {
    if (!chd_reader_open(img, path)) {
      img->tracks.clear();
      return false;
    }
    img->image_path = path;
    img->open = true;
    // The result is ignored: a disc without a readable label, such as an audio disc, still opens.
    disc_image_read_volume_label(img);
    return true;
  }

  std::vector<std::string> paths;
  std::vector<CueTrack> recs;
  if (path_has_extension(path, ".cue")) {
    CueSheet sheet = parse_cue_sheet(path);
    if (!sheet.opened || sheet.files.empty() || cue_sheet_has_non_binary_file(sheet) ||
        !sheet.error.empty()) {
      return false;
    }
    for (const CueFile& f : sheet.files) paths.push_back(f.path);
    recs = sheet.tracks;
  } else {
    paths.push_back(path);
  }
  if (!disc_open_files(img, paths, recs)) {
    disc_image_close(img);
    return false;
  }
  disc_layout(img, recs);
  // A plain image, or a sheet without tracks, appears as one data track starting at LBA 0.
  if (img->tracks.empty()) img->tracks.push_back(DiscTrack{1, false, 0, 0});
  img->image_path = img->files[0].path;
  // Must be set before the label is read, since disc_image_read_user refuses an image that is not
  // open.
  img->open = true;
  if (!disc_image_read_volume_label(img)) {
    img->volume_label.clear();
    img->root_lba = 0;
    img->root_length = 0;
  }
  return true;
}

// Returns null from the lead-out on. The pointer refers into img->ranges and is good only until
// the image is closed or reopened.
const SectorRange* disc_image_find_range(const DiscImage* img, uint32_t lba) {
  for (const SectorRange& r : img->ranges) {
    // Comparing the distance with count avoids the overflow that first_lba + count could have.
    if (lba >= r.first_lba && lba - r.first_lba < r.count) return &r;
  }
  return nullptr;
}

bool disc_image_read_user(DiscImage* img, uint32_t lba, uint8_t* out) {
  if (!img || !img->open || !out) return false;
  if (img->chd) {
    // The reader fills a whole frame, so it cannot write straight into the caller's 2048 bytes.
    uint8_t frame[2352];
    uint32_t type = 0;
    if (!chd_read_sector(img->chd, lba, frame, &type)) return false;
    std::memcpy(out, frame + chd_user_data_offset(type), 2048);
    return true;
  }
  const SectorRange* r = disc_image_find_range(img, lba);
  if (!r) return false;
  if (r->file_index < 0) {
    std::memset(out, 0, 2048);
    return true;
  }
  const DiscImageFile& f = img->files[(size_t)r->file_index];
  const uint64_t s = (uint64_t)(lba - r->first_lba) + r->first_file_sector;
  // Sector 16 of a raw Mode 2 file is at 16 * 2352 + 24 = 37656, of a cooked file at 32768. The
  // 64-bit s keeps offsets past 4 GiB right.
  const uint64_t offset = f.raw ? s * 2352 + r->user_offset : s * 2048;
  return disc_pread_all(f.fd, out, 2048, offset);
}

static uint8_t disc_bcd(uint32_t v) { return (uint8_t)(((v / 10) << 4) | (v % 10)); }

// A cooked CHD frame rebuilt as a raw sector: sync, header with the absolute time of the LBA
// and the mode, the subheader where the track type lost it, and the stored bytes. The error
// detection and correction bytes are not regenerated (left zero).
static void disc_cooked_to_raw(uint32_t lba, uint32_t type, const uint8_t* frame, uint8_t* out) {
  std::memset(out, 0, 2352);
  std::memcpy(out, kCdSync, 12);
  // LBA 0 has the absolute time 00:02:00, which is 150 frames. LBA 16 becomes 166, so the header
  // bytes are 00 02 16 in BCD.
  const uint32_t abs = lba + 150;
  out[12] = disc_bcd(abs / 4500);
  out[13] = disc_bcd((abs / 75) % 60);
  out[14] = disc_bcd(abs % 75);
  out[15] = type == kChdMode1 ? 1 : 2;
  switch (type) {
    case kChdMode1:
      std::memcpy(out + 16, frame, 2048);
      break;
    case kChdMode2Form1:
      // The 4-byte subheader is stored twice, at 16 and 20, so the submode goes into bytes 18 and
      // 22.
      out[18] = out[22] = 0x08;  // submode: data
      std::memcpy(out + 24, frame, 2048);
      break;
    case kChdMode2Form2:
      out[18] = out[22] = 0x20;  // submode: form 2
      std::memcpy(out + 24, frame, 2324);
      break;
    default:  // kChdMode2, kChdMode2FormMix: subheader stored with the data
      std::memcpy(out + 16, frame, 2336);
      break;
  }
}

bool disc_image_read_raw(DiscImage* img, uint32_t lba, uint8_t* out) {
  if (!img || !img->open || !out) return false;
  if (img->chd) {
    uint32_t type = 0;
    bool stored = true;
    if (!chd_read_sector(img->chd, lba, out, &type, &stored)) return false;
    // An unstored pregap frame stays all zeros and gets no header.
    if (stored && chd_type_cooked(type)) {
      uint8_t frame[2352];
      // disc_cooked_to_raw clears its output before it reads the frame, so the two buffers must
      // not be the same.
      std::memcpy(frame, out, 2352);
      disc_cooked_to_raw(lba, type, frame, out);
    }
    return true;
  }
  const SectorRange* r = disc_image_find_range(img, lba);
  if (!r) return false;
  // Tested before the raw flag, so generated silence can be read even beside cooked files.
  if (r->file_index < 0) {
    std::memset(out, 0, 2352);
    return true;
  }
  const DiscImageFile& f = img->files[(size_t)r->file_index];
  if (!f.raw) return false;
  const uint64_t s = (uint64_t)(lba - r->first_lba) + r->first_file_sector;
  return disc_pread_all(f.fd, out, 2352, s * 2352);
}

uint32_t disc_image_leadout(const DiscImage* img) {
  if (!img->open) return 0;
  if (img->chd) return chd_reader_total_frames(img->chd);
  return img->leadout;
}

int disc_image_track_count(const DiscImage* img) { return img->open ? (int)img->tracks.size() : 0; }

// Searches by track number and not by position; the first of two equal numbers wins.
static const DiscTrack* disc_find_track(const DiscImage* img, int32_t number) {
  for (const DiscTrack& t : img->tracks) {
    if (t.number == number) return &t;
  }
  return nullptr;
}

// An unknown number gives 0, which is also a valid start, so callers cannot tell the two apart by
// the result.
uint32_t disc_image_track_start(const DiscImage* img, int32_t number) {
  const DiscTrack* t = disc_find_track(img, number);
  return t ? t->start : 0;
}

uint32_t disc_image_track_pregap_start(const DiscImage* img, int32_t number) {
  const DiscTrack* t = disc_find_track(img, number);
  return t ? t->pregap_start : 0;
}

bool disc_image_track_audio(const DiscImage* img, int32_t number) {
  const DiscTrack* t = disc_find_track(img, number);
  return t ? t->audio : false;
}

// Built byte by byte, so neither host byte order nor alignment matters; the fields at 158 and 166
// are not 4-byte aligned.
static uint32_t disc_le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

bool disc_image_read_volume_label(DiscImage* img) {
  uint8_t pvd[2048];
  if (!disc_image_read_user(img, 16, pvd)) return false;
  // The primary volume descriptor has type 1 followed by CD001. On a mismatch the label and root
  // fields are left untouched.
  if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) return false;
  img->volume_label.clear();
  for (int i = 40; i < 72; i++) {
    // Drops every blank, inner ones included: "MY DISC" becomes "MYDISC".
    if (pvd[i] != 0x00 && pvd[i] != 0x20) img->volume_label.push_back((char)pvd[i]);
  }
  // The root directory record starts at byte 156, with its extent at +2 and its length at +10; the
  // little-endian copies are read.
  img->root_lba = disc_le32(pvd + 158);
  img->root_length = disc_le32(pvd + 166);
  return true;
}

bool disc_image_is_open(const DiscImage* img) { return img->open; }
std::string disc_image_volume_label(const DiscImage* img) { return img->volume_label; }
std::string disc_image_path(const DiscImage* img) { return img->image_path; }
void disc_image_root_directory(const DiscImage* img, uint32_t* lba, uint32_t* length) {
  if (lba) *lba = img->root_lba;
  if (length) *length = img->root_length;
}

// Answers from the first file alone and without a DiscImage. *raw is written only when true is
// returned.
bool disc_image_probe_raw_format(const std::string& path, bool* raw) {
  if (!raw) return false;
  std::string file = path;
  uint32_t expected = 0;
  bool mixed = false;
  if (path_has_extension(path, ".cue")) {
    CueSheet sheet = parse_cue_sheet(path);
    if (!sheet.opened || sheet.files.empty()) return false;
    file = sheet.files[0].path;
    for (const CueTrack& t : sheet.tracks) {
      if (t.file_index != 0 || t.sector_size == 0) continue;
      if (expected != 0 && expected != t.sector_size) mixed = true;
      expected = t.sector_size;
    }
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 1) {
    close(fd);
    return false;
  }
  bool ok = true;
  // Gives no answer for the layouts disc_open_files refuses; the rules in both places have to stay
  // in step.
  if (mixed || expected == 2336) {
    ok = false;
  } else if (expected == 0) {
    uint8_t head[12];
    if (st.st_size >= 12 && disc_pread_all(fd, head, 12, 0)) {
      *raw = std::memcmp(head, kCdSync, 12) == 0;
    } else {
      *raw = st.st_size % 2352 == 0;
    }
  } else {
    *raw = expected == 2352;
  }
  close(fd);
  return ok;
}
