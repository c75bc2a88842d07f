// Disc identification (boot serial, region, CRC-32, serial match), the table-of-contents
// fingerprint and the netplay disc checks. Read-only: the probe opens its own images.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cdrom/disc_image.h"
#include "cdrom/disc_probe.h"
#include "cdrom/chd_reader.h"
#include "core/hash.h"

// ---- Boot serial and region -----------------------------------------------------------------

std::string parse_system_cnf_serial(const uint8_t* bytes, size_t size) {
  if (!bytes || size < 6) return std::string();
  static const char kKey[] = "cdrom:";
  // Searches for the key at every offset, so the input may be SYSTEM.CNF alone or a large piece of
  // the image. The bound leaves at least one byte after the key.
  for (size_t i = 0; i + 6 < size; i++) {
    bool hit = true;
    for (size_t k = 0; k < 6 && hit; k++) hit = std::tolower(bytes[i + k]) == kKey[k];
    if (!hit) continue;
    size_t p = i + 6;
    while (p < size && (bytes[p] == '\\' || bytes[p] == '/')) p++;
    std::string token;
    // Takes the boot path up to white space, NUL or the ";1" version suffix. The length limit
    // keeps a stray key in binary data from collecting a long run of bytes.
    while (p < size && token.size() < 33) {
      uint8_t c = bytes[p];
      if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
      token.push_back((char)c);
      p++;
    }
    size_t last = token.find_last_of("\\/");
    // Drops directories, so only the boot file's own name is examined.
    if (last != std::string::npos) token = token.substr(last + 1);
    std::string alnum;
    for (char c : token) {
      if (std::isalnum((unsigned char)c)) alnum.push_back((char)std::toupper((unsigned char)c));
    }
    // A name that is no serial does not end the search; a later "cdrom:" may still carry one.
    if (alnum.size() < 9) continue;
    bool ok = true;
    for (int k = 0; k < 4 && ok; k++) ok = std::isalpha((unsigned char)alnum[k]);
    for (int k = 4; k < 9 && ok; k++) ok = std::isdigit((unsigned char)alnum[k]);
    // Four letters and five digits, with anything after them ignored: "cdrom:\SLUS_012.34;1" gives
    // the token SLUS_012.34, then SLUS01234, and returns "SLUS-01234".
    if (ok) return alnum.substr(0, 4) + "-" + alnum.substr(4, 5);
  }
  return std::string();
}

std::string region_from_serial(const std::string& serial) {
  if (serial.size() < 4) return std::string();
  std::string p = serial.substr(0, 4);
  for (char& c : p) c = (char)std::toupper((unsigned char)c);
  static const struct {
    const char* prefix;
    const char* region;
  } kRegions[] = {
      {"SCUS", "NTSC-U"}, {"SLUS", "NTSC-U"}, {"LSP9", "NTSC-U"}, {"SCES", "PAL"},
      {"SLES", "PAL"},    {"SCED", "PAL"},    {"SLED", "PAL"},    {"SCPS", "NTSC-J"},
      {"SLPS", "NTSC-J"}, {"SLPM", "NTSC-J"}, {"SCPM", "NTSC-J"}, {"ESPM", "NTSC-J"},
  };
  // Only the four-character prefix counts, so this also works on an expected serial that is
  // incomplete or punctuated differently. An unlisted prefix gives an empty region.
  for (const auto& r : kRegions) {
    if (p == r.prefix) return r.region;
  }
  return std::string();
}

// The serial as SYSTEM.CNF names the boot file: ABCD-12345 becomes ABCD_123.45.
static bool probe_serial_matches(const std::string& expected, const uint8_t* buf, size_t size,
                                 const std::string& found) {
  std::string u = expected;
  for (char& c : u) c = (char)std::toupper((unsigned char)c);
  std::string a = u;
  // Only the exact ten-character dashed form is converted: SLUS-01234 becomes SLUS_012.34. Other
  // forms are searched for as given, in upper case.
  if (u.size() == 10 && u[4] == '-') a = u.substr(0, 4) + "_" + u.substr(5, 3) + "." + u.substr(8, 2);
  auto contains = [&](const std::string& needle) {
    // std::search finds an empty needle at the start of the buffer, which would count as a match.
    if (needle.empty() || needle.size() > size) return false;
    return std::search(buf, buf + size, needle.begin(), needle.end()) != buf + size;
  };
  return contains(u) || contains(a) || (!found.empty() && found == u);
}

// The boot serial from the scanned bytes (unless already known) and the expected-serial check.
static void probe_identify(DiscProbe* p, const std::string& expected, const uint8_t* buf, size_t size) {
  // A serial already read from SYSTEM.CNF by compute_disc_toc_fingerprint takes precedence over
  // the scan, which returns the first plausible boot path anywhere in the bytes. It must be
  // settled before the match below, which compares against it.
  if (p->serial.empty()) p->serial = parse_system_cnf_serial(buf, size);
  if (p->expected_serial_given) p->serial_matches = probe_serial_matches(expected, buf, size, p->serial);
}

static bool probe_is_pvd(const uint8_t* s) {
  // Primary volume descriptor: type 1, the ISO9660 identifier, version 1.
  return s[0] == 1 && std::memcmp(s + 1, "CD001", 5) == 0 && s[6] == 1;
}

static std::string probe_label(const uint8_t* s) {
  // The volume identifier is a fixed 32-byte field padded with spaces, without a terminator.
  std::string label((const char*)s + 40, 32);
  while (!label.empty() && (label.back() == ' ' || label.back() == '\t')) label.pop_back();
  return label;
}

// ---- TOC fingerprint and netplay checks -----------------------------------------------------

std::string disc_toc_text(const DiscImage* img) {
  int tracks = disc_image_track_count(img);
  // The same floor as in compute_disc_toc_fingerprint, so that probe->tracks agrees with the
  // hashed text.
  if (tracks <= 0) tracks = 1;
  // Required fingerprints are compared with the hash of this exact text: a change to a label, the
  // field order or a line break changes the fingerprint of every disc.
  std::string text = "corvael-toc-v1\n";
  text += "tracks=" + std::to_string(tracks) + "\n";
  text += "leadout=" + std::to_string(disc_image_leadout(img)) + "\n";
  for (int n = 1; n <= tracks; n++) {
    text += "t=" + std::to_string(n) + ",a=" + (disc_image_track_audio(img, n) ? "1" : "0") +
            ",start=" + std::to_string(disc_image_track_start(img, n)) +
            ",pregap=" + std::to_string(disc_image_track_pregap_start(img, n)) + "\n";
  }
  return text;
}

void compute_disc_toc_fingerprint(DiscProbe* probe, const DiscPathResolution& resolution) {
  // Copied before the mount is attempted, so these flags are valid even when it fails.
  probe->full_cue = resolution.full_cue;
  probe->cue_fallback = resolution.cue_fallback;
  probe->cue_beside_data = resolution.cue_beside_data;
  DiscImage img;
  disc_image_init(&img);
  if (!disc_image_open(&img, resolution.image_path)) {
    probe->toc_opened = false;
    if (probe->error.empty()) {
      probe->error =
          "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).";
    }
    disc_image_destroy(&img);
    return;
  }
  probe->toc_opened = true;
  uint8_t pvd[2048];
  if (disc_image_read_user(&img, 16, pvd) && probe_is_pvd(pvd)) {
    std::vector<uint8_t> cnf(4096);
    std::string damage;
    // A missing or unreadable file leaves n at 0 and the serial empty, which makes probe_identify
    // fall back to scanning the image.
    uint32_t n = iso9660_read_file(&img, "SYSTEM.CNF", cnf.data(), 4096, &damage);
    probe->serial = parse_system_cnf_serial(cnf.data(), n);
    // Damage in the file system is reported but does not stop the fingerprint, which depends only
    // on the track layout.
    if (!damage.empty() && probe->error.empty()) probe->error = damage;
  }
  probe->tracks = disc_image_track_count(&img);
  if (probe->tracks <= 0) probe->tracks = 1;
  probe->leadout_lba = disc_image_leadout(&img);
  const std::string text = disc_toc_text(&img);
  uint8_t digest[32];
  sha256_digest(text.data(), text.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  probe->toc_fingerprint.clear();
  // High nibble first, in lower case: byte 0xA7 becomes "a7", and the 32 digest bytes give 64
  // characters. The netplay comparison is an exact string match, so the case matters.
  for (uint8_t b : digest) {
    probe->toc_fingerprint.push_back(kHex[b >> 4]);
    probe->toc_fingerprint.push_back(kHex[b & 15]);
  }
  disc_image_destroy(&img);
}

void check_netplay_toc(DiscProbe* probe, const NetplayDiscRequirement& req) {
  char buf[160];
  // The checks run from the most to the least explicit message, and only the first mismatch is
  // reported. A requirement that is not set is skipped.
  if (req.required_tracks > 0 && req.required_tracks != probe->tracks) {
    std::snprintf(buf, sizeof buf,
                  "Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).",
                  probe->tracks, req.required_tracks);
  } else if (req.has_required_leadout && probe->leadout_lba != req.required_leadout_lba) {
    std::snprintf(buf, sizeof buf, "Disc lead-out LBA %u != required %u.", probe->leadout_lba,
                  req.required_leadout_lba);
  } else if (!req.required_disc_fp.empty() && req.required_disc_fp != probe->toc_fingerprint) {
    std::snprintf(buf, sizeof buf, "Disc TOC fingerprint does not match this build's required dump.");
  } else {
    // Success writes nothing: netplay_ok must have been set to true beforehand, as
    // check_netplay_disc does.
    return;
  }
  probe->netplay_message = buf;
  probe->netplay_ok = false;
}

void check_netplay_disc(DiscProbe* probe, const NetplayDiscRequirement& req) {
  probe->netplay_ok = true;
  probe->netplay_message.clear();
  // Comes before the other checks because tracks, lead-out and fingerprint hold only their
  // defaults when the TOC was not opened.
  if (!probe->toc_opened) {
    probe->netplay_message = "Disc TOC could not be opened for netplay.";
    probe->netplay_ok = false;
    return;
  }
  // full_cue is set only when path resolution mounts a usable cue sheet, so any image mounted
  // without one stops here.
  if (req.require_cue && !(probe->full_cue && !probe->cue_fallback)) {
    probe->netplay_message =
        "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.";
    probe->netplay_ok = false;
    return;
  }
  check_netplay_toc(probe, req);
}

// ---- Probe ----------------------------------------------------------------------------------

static void probe_crc_done(DiscProbe* p, uint32_t crc, uint32_t expected) {
  p->crc32 = crc;
  p->crc_computed = true;
  // Without an expected CRC, crc_matches stays false; read it together with expected_crc_given.
  if (p->expected_crc_given) p->crc_matches = expected == crc;
}

static void probe_chd(DiscProbe* p, const DiscPathResolution& res, const std::string& expected,
                      uint32_t expected_crc, bool run_crc) {
  DiscImage img;
  disc_image_init(&img);
  if (!disc_image_open(&img, res.image_path)) {
    const char* why = chd_reader_last_error();
    p->error = std::string("Could not open or decode the CHD disc image") + (why[0] ? ": " : "") + why + ".";
    disc_image_destroy(&img);
    return;
  }
  p->opened = true;
  uint8_t pvd[2048];
  if (!disc_image_read_user(&img, 16, pvd) || !probe_is_pvd(pvd)) {
    p->error = "No ISO9660 CD001 header was found in the CHD data track.";
    // With no serial to read from the disc, the region is derived from the expected one.
    p->region = region_from_serial(expected);
    disc_image_destroy(&img);
    return;
  }
  p->iso_header = true;
  p->volume_label = probe_label(pvd);
  uint32_t n = disc_image_leadout(&img);
  // Caps the scan at 8192 sectors of 2048 bytes, or 16777216 bytes, the same amount probe_file
  // scans.
  if (n > 8192) n = 8192;
  std::vector<uint8_t> buf((size_t)n * 2048);
  bool scanned = true;
  for (uint32_t lba = 0; lba < n && scanned; lba++) {
    scanned = disc_image_read_user(&img, lba, buf.data() + (size_t)lba * 2048);
  }
  // A failed scan skips identification, so serial_matches stays false, but a serial found during
  // the TOC pass is kept and still decides the region below.
  if (!scanned) {
    p->error = "The CHD header is present, but its data track could not be scanned.";
  } else {
    probe_identify(p, expected, buf.data(), buf.size());
  }
  p->region = region_from_serial(p->serial.empty() ? expected : p->serial);
  if (run_crc) {
    // The CRC ignores the scan's cap: it runs over all raw 2352-byte sectors up to the lead-out,
    // not the 2048-byte user data.
    const uint32_t leadout = disc_image_leadout(&img);
    uint32_t crc = 0xFFFFFFFFu;
    uint8_t raw[2352];
    bool ok = true;
    for (uint32_t lba = 0; lba < leadout && ok; lba++) {
      ok = disc_image_read_raw(&img, lba, raw);
      if (ok) crc = crc32_update(crc, raw, sizeof raw);
    }
    // The CRC of only some sectors would describe no disc, so none is recorded.
    if (!ok) {
      p->crc_computed = false;
      p->error = "The CHD opened, but a raw sector could not be decoded.";
    } else {
      probe_crc_done(p, ~crc, expected_crc);
    }
  }
  disc_image_destroy(&img);
}

static bool probe_read_at(int fd, uint64_t offset, uint8_t* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    // pread may deliver less than asked, so the loop continues from where it stopped. End of file
    // before size bytes counts as failure, and the buffer's contents must then not be used.
    ssize_t n = pread(fd, buf + done, size - done, (off_t)(offset + done));
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

// File steps on the data file: volume descriptor at the raw or cooked LBA 16, scan, CRC.
static void probe_file(DiscProbe* p, const DiscPathResolution& res, const std::string& expected,
                       uint32_t expected_crc, bool run_crc, const NetplayDiscRequirement* netplay) {
  // A cue sheet that resolved to no data file is the sheet itself: its text is no disc.
  const bool unresolved_cue = path_has_extension(res.data_path, ".cue") && !res.note.empty();
  int fd = unresolved_cue ? -1 : ::open(res.data_path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // Opening a directory read-only succeeds on POSIX systems, so it has to be rejected by its type.
  if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    // The resolver's note names the actual cue sheet problem, so it replaces the general message
    // and any earlier TOC error.
    p->error = !res.note.empty() ? res.note
                                 : "Could not open the disc image or its CUE-referenced BIN file.";
    if (netplay) {
      check_netplay_disc(p, *netplay);
    } else if (!p->toc_opened) {
      p->netplay_ok = false;
    }
    return;
  }
  p->opened = true;
  const uint64_t size = (uint64_t)st.st_size;
  uint8_t pvd[2048];
  uint32_t sector_bytes = 0;
  // Raw layout first: sector 16 starts at 16 * 2352 = 37632, and its user data follows 24 bytes of
  // sync, header and subheader, at 37656. The descriptor ends at 39704, hence the size test. The
  // cooked layout has it at 16 * 2048 = 32768, ending at 34816. Whichever matches stays in pvd for
  // the size and label steps below.
  if (size > 39703 && probe_read_at(fd, 37656, pvd, 2048) && probe_is_pvd(pvd)) {
    p->iso_header = true;
    sector_bytes = 2352;
  } else if (size > 34815 && probe_read_at(fd, 32768, pvd, 2048) && probe_is_pvd(pvd)) {
    p->iso_header = true;
    sector_bytes = 2048;
  }
  if (p->iso_header) {
    // The volume space size (both-endian word at byte 80; its little-endian half) counts the
    // sectors of the file system: a file shorter than that lost its end in a copy or download.
    const uint32_t blocks = uint32_t(pvd[80]) | uint32_t(pvd[81]) << 8 | uint32_t(pvd[82]) << 16 |
                            uint32_t(pvd[83]) << 24;
    // Computed in 64 bits, as a 32-bit product would wrap for large block counts. For example,
    // 1000 sectors need 2352000 bytes raw or 2048000 cooked.
    const uint64_t need = uint64_t(blocks) * sector_bytes;
    // Only a shorter file is an error; a longer one is normal, for instance when audio tracks
    // follow the file system.
    if (size < need) {
      p->truncated = true;
      p->error = "The disc image \"" + res.data_path + "\" is cut short: it holds " +
                 std::to_string(size) + " bytes, but its file system spans " + std::to_string(need) + " bytes (" +
                 std::to_string(blocks) + " sectors). Copy or dump the disc again.";
    }
  }
  // A raw dump too short for its volume descriptor (sector 16), or one ending inside a sector:
  // it lost its end, which is what the player needs to hear, not that it is no disc.
  const bool raw = path_has_extension(res.data_path, ".bin") || path_has_extension(res.data_path, ".img");
  // Restricted to .bin and .img, because an .iso with 2048-byte sectors need not be a multiple of
  // 2352. A file of 40000 bytes passes the first limit, 17 * 2352 = 39984, but leaves a remainder
  // of 16 and is reported as ending inside sector 17.
  if (!p->iso_header && raw && size > 0 && (size < 17u * 2352 || size % 2352 != 0)) {
    p->truncated = true;
    p->error = "The disc image \"" + res.data_path + "\" is cut short: it holds " + std::to_string(size) + " bytes, " +
               (size < 17u * 2352 ? "fewer than the " + std::to_string(17u * 2352) +
                                        " up to the end of sector 16, where a disc's file system begins"
                                  : "which ends inside sector " + std::to_string(size / 2352) +
                                        " (a raw sector is 2352 bytes)") +
               ". Copy or dump the disc again.";
    p->region = region_from_serial(expected);
    if (netplay) check_netplay_disc(p, *netplay);
    close(fd);
    return;
  }
  if (!p->iso_header) {
    p->error = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
    p->region = region_from_serial(expected);
    if (netplay) check_netplay_disc(p, *netplay);
    close(fd);
    return;
  }
  p->volume_label = probe_label(pvd);
  // The label is still readable in a truncated image, but the scan and the CRC are skipped,
  // leaving their fields at the defaults.
  if (p->truncated) {
    if (netplay) check_netplay_disc(p, *netplay);
    close(fd);
    return;
  }
  // These are file bytes as stored, so for a raw dump they include the sector headers between
  // pieces of user data.
  const size_t m = size > 16777216u ? 16777216u : (size_t)size;
  std::vector<uint8_t> buf(m);
  if (!probe_read_at(fd, 0, buf.data(), m)) {
    p->error = "The ISO header is present, but the image could not be scanned.";
  } else {
    probe_identify(p, expected, buf.data(), buf.size());
  }
  p->region = region_from_serial(p->serial.empty() ? expected : p->serial);
  if (run_crc) {
    // Reads in fixed pieces, so memory use does not grow with the image. Unlike the CHD path, this
    // CRC covers the bytes of data_path alone, not other track files named by a cue sheet.
    std::vector<uint8_t> chunk(1048576);
    uint32_t crc = 0xFFFFFFFFu;
    uint64_t offset = 0;
    for (;;) {
      ssize_t n = pread(fd, chunk.data(), chunk.size(), (off_t)offset);
      if (n <= 0) break;
      crc = crc32_update(crc, chunk.data(), (size_t)n);
      offset += (uint64_t)n;
    }
    // The running value starts with all bits set and is inverted at the end, as standard CRC-32
    // requires.
    probe_crc_done(p, ~crc, expected_crc);
  }
  if (netplay) check_netplay_disc(p, *netplay);
  close(fd);
}

DiscProbe probe_disc_image(const std::string& chosen, const std::string& expected_serial,
                           uint32_t expected_crc, bool expected_crc_given, bool run_crc,
                           const NetplayDiscRequirement* netplay) {
  DiscProbe p;
  p.expected_serial_given = !expected_serial.empty();
  p.expected_crc_given = expected_crc_given;
  const DiscPathResolution res = resolve_disc_image_path(chosen);
  // Must run before either probe: it supplies the SYSTEM.CNF serial that probe_identify prefers
  // and the TOC fields that check_netplay_disc reads.
  compute_disc_toc_fingerprint(&p, res);
  if (path_has_extension(res.image_path, ".chd")) {
    probe_chd(&p, res, expected_serial, expected_crc, run_crc);
    // The netplay requirement holds for CHD images as for every other image.
    if (netplay) check_netplay_disc(&p, *netplay);
  } else {
    probe_file(&p, res, expected_serial, expected_crc, run_crc, netplay);
  }
  return p;
}
