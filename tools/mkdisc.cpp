// mkdisc: builds a CD image (cue sheet + BINARY track files) from a folder or an ISO image.
//
// Track 1 is the ISO9660 file system written as raw 2352-byte Mode 2 Form 1 sectors (sync,
// BCD header, subheader, user data, EDC and ECC as ECMA-130 and the CD-ROM XA format lay them
// out). An optional track 2 is CD audio, either generated test signal or raw PCM from a file.
// The ISO9660 file system itself comes from genisoimage, run without a shell.
//
//   mkdisc --cue OUT.cue (--root DIR | --iso FILE) [options]
//
// Exit status 0 on success, 1 on a usage error, 2 when building failed (message on stderr).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The size splits as 12 sync + 4 header + 8 subheader + 2048 user + 4 EDC + 172 P parity + 104 Q
// parity = 2352. An audio sector has the same size, 588 stereo samples of 4 bytes, so both track
// files are counted in this unit.
constexpr uint32_t kRawSector = 2352;
constexpr uint32_t kUserSector = 2048;
constexpr uint32_t kAudioGapSectors = 150;  // the 2-second gap in front of an audio track

// Submode bits of the CD-ROM XA subheader.
constexpr uint8_t kSubEor = 0x01;
constexpr uint8_t kSubData = 0x08;
constexpr uint8_t kSubEof = 0x80;

// An empty string means that the option was not given. The two counts use -1 for that instead,
// because parse_count accepts 0 as a real count.
struct Options {
  std::string cue, root, iso, iso_out, volume_id = "CORVAEL", system_id = "PLAYSTATION";
  std::string system_area, audio_file, data_bin, audio_bin;
  long data_sectors = -1;
  long audio_sectors = -1;
  std::string pregap = "index0";
};

// The attributes let the compiler check the arguments against the format and let callers carry on
// after a failed check without a return of their own.
[[noreturn]] void fail(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(int code, const char* fmt, ...) {
  std::fprintf(stderr, "mkdisc: ");
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  std::exit(code);
}

void usage() {
  std::fprintf(stderr,
               "usage: mkdisc --cue OUT.cue (--root DIR | --iso FILE) [options]\n"
               "  --root DIR           build the data track's ISO9660 file system from DIR\n"
               "  --iso FILE           use an existing 2048-byte ISO image as the data track\n"
               "  --volume-id TEXT     volume identifier for --root (default CORVAEL)\n"
               "  --system-id TEXT     system identifier for --root (default PLAYSTATION)\n"
               "  --system-area FILE   contents of sectors 0-15 (at most 32768 bytes) for --root\n"
               "  --data-sectors N     pad the data track to exactly N sectors\n"
               "  --audio-sectors N    add audio track 2 of N sectors of generated test signal\n"
               "  --audio FILE         add audio track 2 from raw 16-bit stereo little-endian PCM\n"
               "  --pregap MODE        gap before track 2: index0 (150 silent sectors at the start\n"
               "                       of its file, INDEX 00), pregap (a PREGAP line), none\n"
               "  --data-bin NAME      file name of track 1 (default \"<stem> (Track 1).bin\")\n"
               "  --audio-bin NAME     file name of track 2 (default \"<stem> (Track 2).bin\")\n"
               "  --iso-out FILE       also write the 2048-byte ISO image\n");
  std::exit(1);
}

// The whole text must be a number: for "12x" strtol stops at the x, so *end is not zero and the
// value is refused. errno is cleared first because strtol sets it on overflow but does not reset
// it on success. The upper bound keeps later casts to uint32_t lossless.
long parse_count(const char* opt, const char* text) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || !end || *end || v < 0 || v > 400000) fail(1, "%s needs a sector count 0-400000, got \"%s\"", opt, text);
  return v;
}

// Replaces the contents of out. After a false result out may hold part of the file, so callers
// must not use it.
bool read_whole(const std::string& path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  // fread returns 0 both at the end of the file and on an error; ferror tells the two apart.
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Returns only on success; a failure ends the program with status 2, so callers check nothing.
void write_whole(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail(2, "cannot create \"%s\": %s", path.c_str(), std::strerror(errno));
  // An empty vector may have a null data pointer, so the write is skipped; the file is still
  // created, with length 0.
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
    std::fclose(f);
    fail(2, "cannot write \"%s\": %s", path.c_str(), std::strerror(errno));
  }
  // Buffered bytes may reach the disk only in fclose, so a full disk can first show up here.
  if (std::fclose(f) != 0) fail(2, "cannot write \"%s\": %s", path.c_str(), std::strerror(errno));
}

// Runs genisoimage with an argument vector (no shell: names pass through unchanged).
void run_genisoimage(const Options& o, const std::string& out_iso) {
  // With -no-pad genisoimage adds no padding of its own, which leaves the final size to
  // --data-sectors.
  std::vector<std::string> args = {"genisoimage", "-quiet", "-no-pad", "-o", out_iso,
                                   "-V", o.volume_id, "-sysid", o.system_id};
  // genisoimage places the -G file at the very start of the image, in the system area. main has
  // checked its size before this call.
  if (!o.system_area.empty()) {
    args.push_back("-G");
    args.push_back(o.system_area);
  }
  args.push_back(o.root);
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, so args must be complete here and stay
  // unchanged until execvp; a later push_back could move the strings.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) fail(2, "cannot start genisoimage: %s", std::strerror(errno));
  if (pid == 0) {
    // execvp returns only when it fails, so the lines after it are the error path of the child.
    execvp("genisoimage", argv.data());
    std::fprintf(stderr, "mkdisc: cannot run genisoimage: %s\n", std::strerror(errno));
    // _exit ends the child without flushing stdio buffers copied from the parent, which would
    // otherwise be written twice. The parent sees status 127 and fails in turn.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait; without the retry the status would be read before the child
  // has ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(2, "genisoimage failed for \"%s\" (status %d)", o.root.c_str(),
         WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
}

// ---- EDC / ECC ------------------------------------------------------------------------------

uint32_t g_edc_table[256];
// g_ecc_f doubles a value in GF(2^8). g_ecc_b undoes x ^ 2x, which is division by 3. For 0x80 the
// double is 0x1D, so g_ecc_b[0x9D] is 0x80.
uint8_t g_ecc_f[256], g_ecc_b[256];

// Must run before the first make_form1_sector: with the tables still zero, every EDC and parity
// byte would come out as zero.
void init_tables() {
  for (uint32_t i = 0; i < 256; i++) {
    // EDC: (x^16 + x^15 + x^2 + 1)(x^16 + x^2 + x + 1), processed least significant bit first.
    uint32_t e = i;
    // 0xD8018001 is the polynomial's low 32 bits, 0x8001801B, in reversed bit order, to match the
    // right shift.
    for (int k = 0; k < 8; k++) e = (e >> 1) ^ ((e & 1) ? 0xD8018001u : 0);
    g_edc_table[i] = e;
    // ECC: GF(2^8) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1.
    uint32_t j = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
    // The value fits in a byte: when the shift sets bit 8, the XOR with 0x11D clears it again.
    g_ecc_f[i] = (uint8_t)j;
    g_ecc_b[i ^ j] = (uint8_t)i;
  }
}

// Starts at zero and does not invert the result, so input of all zero bytes gives an EDC of 0.
uint32_t edc_compute(const uint8_t* p, size_t n) {
  uint32_t edc = 0;
  for (size_t i = 0; i < n; i++) edc = (edc >> 8) ^ g_edc_table[(edc ^ p[i]) & 0xFF];
  return edc;
}

// One Reed-Solomon product code pass (P: 86 vectors of 24 bytes, Q: 52 vectors of 43 bytes)
// over the sector from the header on.
void ecc_pass(const uint8_t* src, uint32_t major_count, uint32_t minor_count, uint32_t major_mult,
              uint32_t minor_inc, uint8_t* dst) {
  // For P this is 86 * 24 = 2064 bytes, from the header through the EDC. For Q it is 52 * 43 =
  // 2236, which is those bytes plus the 172 of P parity.
  const uint32_t size = major_count * minor_count;
  for (uint32_t major = 0; major < major_count; major++) {
    // Even and odd bytes form separate vectors. For P (major_mult 2) the start is simply major;
    // for Q (major_mult 86) vector 3 starts at 86 + 1 = 87.
    uint32_t index = (major >> 1) * major_mult + (major & 1);
    uint8_t a = 0, b = 0;
    for (uint32_t minor = 0; minor < minor_count; minor++) {
      uint8_t t = src[index];
      index += minor_inc;
      // The Q vectors run diagonally in steps of 88 and wrap around at the end of the area. One
      // subtraction is enough because the step is smaller than size.
      if (index >= size) index -= size;
      a ^= t;
      b ^= t;
      // Doubling after each byte weights it by its position, while b remains the plain XOR of the
      // vector.
      a = g_ecc_f[a];
    }
    // Solves for the first parity byte. The second one is that byte XOR b, so the XOR over data
    // and parity is zero; the doubled sum must vanish as well, which leaves 3 * parity = 2a ^ b,
    // hence the lookup in g_ecc_b.
    a = g_ecc_b[g_ecc_f[a] ^ b];
    dst[major] = a;
    // All first parity bytes come before all second ones, so dst receives 2 * major_count bytes:
    // 172 for P, 104 for Q.
    dst[major + major_count] = a ^ b;
  }
}

// Packs two decimal digits into one byte, so 59 becomes 0x59. v must be below 100.
uint8_t bcd(uint32_t v) { return (uint8_t)(((v / 10) << 4) | (v % 10)); }

// A Mode 2 Form 1 sector: 12 sync, header (absolute time of lba + 150, mode 2), subheader
// (twice: file, channel, submode, coding), 2048 user bytes, EDC, P and Q parity. For Mode 2
// the ECC is computed with the header taken as zero.
void make_form1_sector(uint32_t lba, uint8_t submode, const uint8_t* user, uint8_t* s) {
  // Clearing the sector also sets file, channel and coding to 0 and leaves the header zero for the
  // parity passes below.
  std::memset(s, 0, kRawSector);
  s[0] = 0x00;
  std::memset(s + 1, 0xFF, 10);
  s[11] = 0x00;
  s[18] = s[22] = submode;
  std::memcpy(s + 24, user, kUserSector);
  // Covers the 8 subheader bytes and the 2048 user bytes, offsets 16 to 2071; sync and header are
  // left out.
  uint32_t edc = edc_compute(s + 16, 2056);
  s[2072] = (uint8_t)edc;
  s[2073] = (uint8_t)(edc >> 8);
  s[2074] = (uint8_t)(edc >> 16);
  s[2075] = (uint8_t)(edc >> 24);
  // The order matters: P covers the EDC just stored, and Q covers the P parity, so Q must come
  // last.
  ecc_pass(s + 12, 86, 24, 2, 86, s + 2076);
  ecc_pass(s + 12, 52, 43, 86, 88, s + 2248);
  // The header is filled in only after both parity passes, which need it as zero. Sector 16 gives
  // abs 166, stored as 00:02:16.
  const uint32_t abs = lba + 150;
  s[12] = bcd(abs / 4500);
  s[13] = bcd((abs / 75) % 60);
  s[14] = bcd(abs % 75);
  s[15] = 2;
}

// ---- Submodes from the ISO9660 layout -------------------------------------------------------

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

// Marks the last sector of every file and directory extent end-of-record and end-of-file,
// walking the directory tree from the root record of the primary volume descriptor.
void mark_extent_ends(const std::vector<uint8_t>& iso, std::vector<uint8_t>& submode,
                      uint32_t extent, uint32_t length, int depth) {
  // Rounds up to whole sectors, so 2049 bytes take 2. An empty file owns no sector and marks
  // nothing.
  const uint32_t sectors = (length + kUserSector - 1) / kUserSector;
  if (sectors == 0 || extent >= submode.size()) return;
  uint32_t last = extent + sectors - 1;
  if (last < submode.size()) submode[last] |= kSubEor | kSubEof;
  // A negative depth stands for a file: its last sector is marked, but its contents must not be
  // read as directory records.
  if (depth < 0) return;  // a file
  const uint64_t begin = (uint64_t)extent * kUserSector;
  const uint64_t end = begin + length;
  // The depth limit ends the recursion even if directory records refer back to a parent. The
  // directory's own last sector has been marked by then.
  if (end > iso.size() || depth > 8) return;
  uint64_t p = begin;
  while (p < end) {
    uint8_t len = iso[p];
    if (len == 0) {
      // Directory records do not cross a sector boundary, so a zero length means the rest of the
      // sector is filler. From byte 43000 the walk continues at 43008, the start of sector 21.
      p = (p / kUserSector + 1) * kUserSector;
      continue;
    }
    // A record has 33 fixed bytes and at least one name byte, so the reads up to r[33] below rely
    // on this check.
    if (p + len > end || len < 34) break;
    const uint8_t* r = &iso[p];
    // One-byte names 0 and 1 are the entries for the directory itself and its parent; following
    // them would walk in circles.
    bool special = r[32] == 1 && (r[33] == 0 || r[33] == 1);
    if (!special) {
      bool dir = (r[25] & 0x02) != 0;
      // Extent and length are stored in both byte orders; offsets 2 and 10 are the little-endian
      // copies.
      mark_extent_ends(iso, submode, le32(r + 2), le32(r + 10), dir ? depth + 1 : -1);
    }
    p += len;
  }
}

// "out/game.cue" with track 1 gives "game (Track 1).bin". A dot in first place is not taken as the
// start of an extension, so ".cue" keeps its full name.
std::string default_bin(const std::string& cue, int track) {
  std::string name = cue;
  size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  return name + " (Track " + std::to_string(track) + ").bin";
}

// Keeps the trailing slash so that a file name can be appended directly; a plain name gives an
// empty string, meaning the current folder.
std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

// The cue sheet is written last, after the track files it names. The messages for bad options
// mostly come before any file is touched.
int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Captures i by reference, so taking a value also moves the loop past it.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) fail(1, "%s needs a value", a.c_str());
      return argv[++i];
    };
    if (a == "--cue") o.cue = value();
    else if (a == "--root") o.root = value();
    else if (a == "--iso") o.iso = value();
    else if (a == "--iso-out") o.iso_out = value();
    else if (a == "--volume-id") o.volume_id = value();
    else if (a == "--system-id") o.system_id = value();
    else if (a == "--system-area") o.system_area = value();
    else if (a == "--data-sectors") o.data_sectors = parse_count(a.c_str(), value());
    else if (a == "--audio-sectors") o.audio_sectors = parse_count(a.c_str(), value());
    else if (a == "--audio") o.audio_file = value();
    else if (a == "--pregap") o.pregap = value();
    else if (a == "--data-bin") o.data_bin = value();
    else if (a == "--audio-bin") o.audio_bin = value();
    else if (a == "--help" || a == "-h") usage();
    else {
      std::fprintf(stderr, "mkdisc: unknown option \"%s\"\n", a.c_str());
      usage();
    }
  }
  // The two empty() results are equal when both or neither of --root and --iso were given; exactly
  // one is required.
  if (o.cue.empty() || o.root.empty() == o.iso.empty()) usage();
  if (o.pregap != "index0" && o.pregap != "pregap" && o.pregap != "none") {
    fail(1, "--pregap must be index0, pregap or none, not \"%s\"", o.pregap.c_str());
  }
  if (o.audio_sectors >= 0 && !o.audio_file.empty()) fail(1, "--audio-sectors and --audio exclude each other");
  const bool audio = o.audio_sectors >= 0 || !o.audio_file.empty();
  if (o.data_bin.empty()) o.data_bin = default_bin(o.cue, 1);
  if (o.audio_bin.empty()) o.audio_bin = default_bin(o.cue, 2);
  // The names go between quotes in the cue sheet and behind the cue file's folder in the path, so
  // a quote would end the name early and a slash would change the folder.
  for (const std::string* n : {&o.data_bin, &o.audio_bin}) {
    if (n->find('/') != std::string::npos || n->find('"') != std::string::npos) {
      fail(1, "track file name \"%s\" must be a plain name without '/' or '\"'", n->c_str());
    }
  }
  init_tables();

  // Data track.
  std::vector<uint8_t> iso;
  if (!o.root.empty()) {
    struct stat st;
    if (stat(o.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail(2, "\"%s\" is not a folder", o.root.c_str());
    if (!o.system_area.empty()) {
      if (stat(o.system_area.c_str(), &st) != 0 || st.st_size > 32768) {
        fail(2, "system area \"%s\" is missing or longer than 32768 bytes", o.system_area.c_str());
      }
    }
    // mkstemp replaces the X's in this array with a unique name and creates the file. Only the
    // name is needed, as genisoimage opens it by itself.
    char tmpl[] = "/tmp/mkdisc-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) fail(2, "cannot create a temporary file: %s", std::strerror(errno));
    close(fd);
    run_genisoimage(o, tmpl);
    // The result is kept rather than tested at once, so that the temporary file is removed on a
    // read error too.
    bool ok = read_whole(tmpl, iso);
    unlink(tmpl);
    if (!ok) fail(2, "cannot read the ISO image genisoimage wrote");
  } else if (!read_whole(o.iso, iso)) {
    fail(2, "cannot read \"%s\": %s", o.iso.c_str(), std::strerror(errno));
  }
  if (iso.size() % kUserSector != 0) fail(2, "the ISO image is %zu bytes, not whole 2048-byte sectors", iso.size());
  uint32_t iso_sectors = (uint32_t)(iso.size() / kUserSector);
  // The sector count is tested first, because the other two conditions read sector 16.
  if (iso_sectors < 17 || iso[16 * kUserSector] != 1 || std::memcmp(&iso[16 * kUserSector + 1], "CD001", 5) != 0) {
    fail(2, "the image has no ISO9660 primary volume descriptor at sector 16");
  }
  uint32_t data_sectors = iso_sectors;
  if (o.data_sectors >= 0) {
    // Padding may only enlarge the image; a smaller count would cut off the file system.
    if ((uint32_t)o.data_sectors < iso_sectors) {
      fail(2, "the file system needs %u sectors, more than --data-sectors %ld", iso_sectors, o.data_sectors);
    }
    data_sectors = (uint32_t)o.data_sectors;
    // Done before --iso-out is written, so that copy includes the padding. iso_sectors keeps the
    // size without it.
    iso.resize((size_t)data_sectors * kUserSector, 0);
  }
  if (!o.iso_out.empty()) write_whole(o.iso_out, iso);

  // Sectors that nothing below marks, such as the system area and the padding, stay plain data.
  std::vector<uint8_t> submode(data_sectors, kSubData);
  // The volume descriptors run from sector 16 to the terminator of type 255. Each one becomes 0x09
  // (data, end of record), the terminator 0x89 with end of file added.
  for (uint32_t lba = 16; lba < iso_sectors; lba++) {
    uint8_t type = iso[(size_t)lba * kUserSector];
    if (std::memcmp(&iso[(size_t)lba * kUserSector + 1], "CD001", 5) != 0) break;
    submode[lba] = kSubData | kSubEor | (type == 255 ? kSubEof : 0);
    if (type == 255) break;
  }
  const uint8_t* pvd = &iso[16 * kUserSector];
  // The root directory record sits at offset 156 of the descriptor, so 158 and 166 are its extent
  // and length fields at 2 and 10. pvd points into iso, which must not be resized while it is in
  // use.
  mark_extent_ends(iso, submode, le32(pvd + 158), le32(pvd + 166), 0);

  std::vector<uint8_t> track1((size_t)data_sectors * kRawSector);
  for (uint32_t lba = 0; lba < data_sectors; lba++) {
    make_form1_sector(lba, submode[lba], &iso[(size_t)lba * kUserSector], &track1[(size_t)lba * kRawSector]);
  }
  const std::string folder = folder_of(o.cue);
  write_whole(folder + o.data_bin, track1);

  std::string cue = "FILE \"" + o.data_bin + "\" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n";
  if (audio) {
    std::vector<uint8_t> pcm;
    if (!o.audio_file.empty()) {
      if (!read_whole(o.audio_file, pcm)) fail(2, "cannot read \"%s\": %s", o.audio_file.c_str(), std::strerror(errno));
      // Fills the last sector with silence: 2353 bytes become 4704.
      pcm.resize((pcm.size() + kRawSector - 1) / kRawSector * kRawSector, 0);
      // For a PCM file the gap is added in front of the audio, making the track 150 sectors
      // longer. For the test signal it is part of the requested count.
      if (o.pregap == "index0") pcm.insert(pcm.begin(), (size_t)kAudioGapSectors * kRawSector, 0);
    } else {
      // Test signal: a sawtooth per sector, left rising and right falling, so that both the
      // channel order and the byte order of every sample are visible.
      if (o.pregap == "index0" && (uint32_t)o.audio_sectors < kAudioGapSectors) {
        fail(1, "--pregap index0 needs at least %u audio sectors", kAudioGapSectors);
      }
      pcm.assign((size_t)o.audio_sectors * kRawSector, 0);
      uint32_t first = o.pregap == "index0" ? kAudioGapSectors : 0;
      for (uint32_t s = first; s < (uint32_t)o.audio_sectors; s++) {
        for (uint32_t i = 0; i < 588; i++) {
          // Over the 588 samples the value rises from -28500 to 28439, so it and its negation both
          // fit in 16 bits. The first sample is stored as AC 90 on the left and 54 6F on the
          // right.
          int16_t l = (int16_t)((int)i * 97 - 28500);
          int16_t r = (int16_t)(-l);
          uint8_t* p = &pcm[(size_t)s * kRawSector + i * 4];
          p[0] = (uint8_t)l;
          p[1] = (uint8_t)((uint16_t)l >> 8);
          p[2] = (uint8_t)r;
          p[3] = (uint8_t)((uint16_t)r >> 8);
        }
      }
    }
    write_whole(folder + o.audio_bin, pcm);
    cue += "FILE \"" + o.audio_bin + "\" BINARY\r\n  TRACK 02 AUDIO\r\n";
    // The INDEX times count from the start of the track's file. With index0 the gap is in the
    // file, so the audio starts 150 sectors in, at 00:02:00; with pregap the gap exists only in
    // the cue sheet and the file starts with audio.
    if (o.pregap == "index0") {
      cue += "    INDEX 00 00:00:00\r\n    INDEX 01 00:02:00\r\n";
    } else if (o.pregap == "pregap") {
      cue += "    PREGAP 00:02:00\r\n    INDEX 01 00:00:00\r\n";
    } else {
      cue += "    INDEX 01 00:00:00\r\n";
    }
  }
  write_whole(o.cue, std::vector<uint8_t>(cue.begin(), cue.end()));
  return 0;
}
