// Capture records, digests and the durable history line.
#include "overlay/capture_file.h"

#include "overlay/capture_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "config/atomic_file.h"

// The result of one call is the h of the next, so a text hashed in pieces gives the same digest as
// the text hashed at once.
uint64_t capture_fnv64(uint64_t h, const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < length; ++i) {
    h ^= p[i];
    h *= kCaptureFnvPrime;
  }
  return h;
}

uint64_t capture_file_digest(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  uint64_t h = kCaptureFnvBasis;
  std::vector<uint8_t> buf(1 << 16);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) h = capture_fnv64(h, buf.data(), n);
  // The error flag has to be read before the close; a file read in part must not pass for a
  // shorter, valid one.
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  return bad ? 0 : h;
}

// The first short write latches failed and turns later calls into no-ops. The bytes are hashed
// before they are written, so the digest matches the file just while failed is false.
void CaptureOut::put(const char* text, size_t length) {
  if (failed || length == 0) return;
  digest = capture_fnv64(digest, text, length);
  if (std::fwrite(text, 1, length, file) != length) failed = true;
}

void CaptureOut::put(const char* text) { put(text, std::strlen(text)); }

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 of n bytes into out (4 * ceil(n / 3) characters).
size_t b64_encode(const uint8_t* p, size_t n, char* out) {
  size_t o = 0, i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: 4D 61 6E gives 0x4D616E, indexes 19,
    // 22, 5, 46, "TWFu".
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out[o++] = kB64[v >> 18];
    out[o++] = kB64[(v >> 12) & 63];
    out[o++] = kB64[(v >> 6) & 63];
    out[o++] = kB64[v & 63];
  }
  // One byte left fills two characters and two pads: 4D gives indexes 19 and 16, "TQ==".
  if (n - i == 1) {
    const uint32_t v = uint32_t(p[i]) << 16;
    out[o++] = kB64[v >> 18];
    out[o++] = kB64[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (n - i == 2) {
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out[o++] = kB64[v >> 18];
    out[o++] = kB64[(v >> 12) & 63];
    out[o++] = kB64[(v >> 6) & 63];
    out[o++] = '=';
  }
  return o;
}

// Whether any word of [off, off + len) has a bit set in bm.
bool any_bits(const uint32_t* bm, uint32_t off, uint32_t len) {
  // A bitmap word covers 32 RAM words, 128 bytes, hence the shift by 7. The callers pass whole
  // pages, so both bounds divide evenly: a page is 32 bitmap words.
  for (uint32_t w = off >> 7; w < (off + len) >> 7; ++w)
    if (bm[w]) return true;
  return false;
}

// A list of "0x%08X" strings for every word of [off, off + len) whose bit is set in a (and in b
// when given), written with base ORed in.
void put_list(CaptureOut& out, const uint32_t* a, const uint32_t* b, uint32_t off, uint32_t len, uint32_t base) {
  out.put("[");
  bool first = true;
  char item[24];
  for (uint32_t w = off >> 7; w < (off + len) >> 7; ++w) {
    uint32_t bits = a[w] & (b ? b[w] : 0xFFFFFFFFu);
    while (bits) {
      // Taking the lowest set bit first keeps the addresses ascending. Bitmap word 512 with bit 3
      // set gives 0x10000 + 12, printed as 0x8001000C with base 0x80000000.
      const int k = __builtin_ctz(bits);
      // Clears the bit just handled, which is what ends the loop.
      bits &= bits - 1;
      const uint32_t addr = (w << 7) + uint32_t(k) * 4;
      const int n = std::snprintf(item, sizeof item, first ? "\"0x%08X\"" : ", \"0x%08X\"", base | addr);
      out.put(item, size_t(n));
      first = false;
    }
  }
  out.put("]");
}

// Writes one JSON record for the run [off, off + len): its address, the RAM bytes in Base64 and
// the address lists drawn from the bitmaps. The field order and spacing are part of what the
// digest covers, so a change here changes the digest of the same RAM content.
void put_record(CaptureOut& out, const CaptureView& s, uint32_t off, uint32_t len, bool* first) {
  // Four bytes past the run are added when RAM has room: a run of 0x2000 bytes gets size 8196. A
  // run that ends at the top of RAM gets none, as reading on would leave the buffer.
  const uint32_t guard = off + len + 4 <= s.ram_size ? 4 : 0;
  const uint32_t size = len + guard;
  // Works as an address mask just for a power-of-two RAM size.
  const uint32_t mask = s.ram_size - 1;
  char line[160];
  // The separator goes before each record but the first, across the three calls that share this
  // flag.
  if (!*first) out.put(",\n");
  *first = false;
  out.put("  {\n    \"schema\": \"corvael overlay capture v3\",\n");
  int n = std::snprintf(line, sizeof line, "    \"load_addr\": \"0x%08X\",\n    \"size\": %u,\n    \"guard_bytes\": %u,\n",
                        0x80000000u | (off & mask & 0x7FFFFF), size, guard);
  out.put(line, size_t(n));
  out.put("    \"bytes_b64\": \"");
  // Room for 21853 characters; a full piece of 12288 bytes needs 16384.
  std::vector<char> chunk(4 * 16384 / 3 + 8);
  for (uint32_t i = 0; i < size; i += 12288) {  // a multiple of 3: no padding inside
    const uint32_t take = size - i < 12288 ? size - i : 12288;
    out.put(chunk.data(), b64_encode(s.ram + off + i, take, chunk.data()));
  }
  out.put("\",\n    \"executed_pcs\": ");
  put_list(out, s.executed, nullptr, off, len, 0x80000000u);
  out.put(",\n    \"dispatch_entry_pcs\": ");
  put_list(out, s.dispatch, nullptr, off, len, 0x80000000u);
  out.put(",\n    \"dispatch_entry_segments\": {\"kuseg\": ");
  // Each segment list is the dispatch bitmap ANDed with that segment's own bitmap, printed with
  // the segment's base. An entry marked in two segments therefore appears in both lists.
  put_list(out, s.dispatch, s.segments, off, len, 0);
  out.put(", \"kseg0\": ");
  put_list(out, s.dispatch, s.segments + s.bitmap_words, off, len, 0x80000000u);
  out.put(", \"kseg1\": ");
  put_list(out, s.dispatch, s.segments + 2 * size_t(s.bitmap_words), off, len, 0xA0000000u);
  out.put("},\n    \"function_entry_pcs\": [],\n    \"seeds\": ");
  // Seeds repeat the dispatch entries, with the same kseg0 base.
  put_list(out, s.dispatch, nullptr, off, len, 0x80000000u);
  out.put("\n  }");
}

// A page beyond the mask's last word counts as not captured, so the mask is never read past its
// end.
bool page_masked(const CaptureView& s, uint32_t page) {
  return (page >> 5) < s.mask_words && ((s.page_mask[page >> 5] >> (page & 31)) & 1);
}

}  // namespace

std::string capture_base64(const uint8_t* bytes, size_t length) {
  std::string out((length + 2) / 3 * 4, '\0');
  out.resize(b64_encode(bytes, length, out.data()));
  return out;
}

// Walks the pages and joins neighbouring masked ones into runs. With pages 5, 6 and 9 masked, it
// passes on 0x5000 with length 0x2000 and then 0x9000 with length 0x1000. A run stops at end_page,
// so masked pages on both sides of that bound end up in two records.
void write_overlay_capture_record(CaptureOut& out, uint32_t first_page, uint32_t end_page, bool* first,
                                  const CaptureView& snap) {
  const uint32_t pages = snap.ram_size >> 12;
  if (end_page > pages) end_page = pages;
  uint32_t p = first_page;
  while (p < end_page) {
    if (!page_masked(snap, p)) {
      ++p;
      continue;
    }
    uint32_t q = p;
    while (q < end_page && page_masked(snap, q)) ++q;
    const uint32_t off = p << 12, len = (q - p) << 12;
    // A run without a single executed or dispatch mark writes nothing and leaves *first as it was.
    if (any_bits(snap.executed, off, len) || any_bits(snap.dispatch, off, len)) put_record(out, snap, off, len, first);
    p = q;
  }
}

void write_capture_array(CaptureOut& out, const CaptureView& snap, uint32_t region_floor) {
  const uint32_t pages = snap.ram_size >> 12;
  // The floor rounds down to its page, 0x12345 to page 18, and is held between 16 and the page
  // count. The three ranges then meet without overlap or gap; a floor of page 16 or lower leaves
  // the middle one empty.
  uint32_t floor_page = region_floor >> 12;
  if (floor_page < 16) floor_page = 16;
  if (floor_page > pages) floor_page = pages;
  bool first = true;
  // With no record at all, the file is still a valid empty array.
  out.put("[\n");
  write_overlay_capture_record(out, 0, 16, &first, snap);
  write_overlay_capture_record(out, 16, floor_page, &first, snap);
  write_overlay_capture_record(out, floor_page, pages, &first, snap);
  out.put("\n]\n");
}

std::string capture_json_compact(const char* text, size_t length) {
  std::string out;
  // Compacting never lengthens the text.
  out.reserve(length);
  bool in_string = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      // Copying the escaped byte here keeps an escaped quote from ending the string, so blanks
      // after it survive.
      if (c == '\\' && i + 1 < length) out.push_back(text[++i]);
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') {
      out.push_back(c);
    }
  }
  return out;
}

std::string capture_json_escape(const std::string& text) {
  std::string out;
  // The unsigned type matters: as signed values, bytes from 0x80 up would be negative and fall
  // into the control-character branch. They pass through unchanged.
  for (unsigned char c : text) {
    if (c < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04X", c);
      out += u;
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(char(c));
    }
  }
  return out;
}

// The result goes into archive file names, so a slash or a dot must not survive: "My Game/2"
// becomes "My_Game_2". A multi-byte character gives one underscore per byte.
std::string capture_sanitize_game_id(const char* game) {
  if (!game || !game[0]) return "UNKNOWN";
  std::string out;
  for (size_t i = 0; game[i] && out.size() < 63; ++i) {
    const char c = game[i];
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? c : '_');
  }
  return out;
}

// --- durable history ----------------------------------------------------------------------

namespace {

struct HistoryState {
  bool enabled = false;
  std::string game = "UNKNOWN";
  std::string archive_dir;
  std::string path;
  std::string session;
  // Counts the lines tried in this session; a failed append uses up its number.
  uint32_t sequence = 0;
  // Digest of the last snapshot recorded in full; zero before the first.
  uint64_t last_digest = 0;
};
HistoryState g_history;

// On a read error out keeps the part that was read, so the result has to be checked before out is
// used.
bool read_whole(const char* path, std::string& out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  out.clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

}  // namespace

void enable_capture_history(bool enabled, const char* archive_dir, const char* game) {
  g_history = HistoryState{};
  g_history.enabled = enabled;
  g_history.game = capture_sanitize_game_id(game);
  // A longer folder name leaves the archive off instead of being cut.
  if (archive_dir && archive_dir[0] && std::strlen(archive_dir) <= 599) g_history.archive_dir = archive_dir;
  // Snapshots a killed process never finished archiving.
  if (enabled && !g_history.archive_dir.empty()) remove_dead_temporaries(g_history.archive_dir);
  // The history file sits beside the captures file, so the capture path must be set before this
  // call; a later change of path does not move it.
  const std::string captures = capture_store_path();
  const size_t slash = captures.rfind('/');
  // "a/b.json" gives "a", "b.json" gives ".", and "/b.json" gives an empty text that becomes "/"
  // below.
  std::string dir = slash == std::string::npos ? "." : captures.substr(0, slash);
  if (dir.size() > 511) dir.resize(511);
  if (dir.empty()) dir = "/";
  g_history.path = (dir == "/" ? "" : dir) + "/overlay_captures.addendum.jsonl";
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  char session[64];
  // The UTC second plus the process id keeps the archive names of two runs apart, even when both
  // start in the same second.
  std::snprintf(session, sizeof session, "%s-p%d", stamp, int(getpid()));
  g_history.session = session;
  if (enabled)
    std::printf("corvael: durable overlay capture history enabled (%s%s%s)\n", g_history.path.c_str(),
                g_history.archive_dir.empty() ? "" : "; immutable dir=", g_history.archive_dir.c_str());
}

std::string capture_history_path() { return g_history.path; }
std::string capture_history_session() { return g_history.session; }

void append_capture_history_line(const char* published_path, const char* reason, uint64_t digest) {
  HistoryState& h = g_history;
  // Only a repeat of the digest recorded last is skipped: snapshots A, A, B, A give three lines.
  if (!h.enabled || digest == h.last_digest) return;
  h.sequence += 1;
  char digest_text[20];
  std::snprintf(digest_text, sizeof digest_text, "%016llX", (unsigned long long)digest);
  std::string snapshot;
  const bool have = read_whole(published_path, snapshot);
  bool archived = false;
  std::string archive_name;
  if (!h.archive_dir.empty() && have) {
    char name[800];
    const int n = std::snprintf(name, sizeof name, "%s/%s_%s_%04u_%s.json", h.archive_dir.c_str(), h.game.c_str(),
                                h.session.c_str(), h.sequence, digest_text);
    // A name of 800 bytes or more is refused rather than cut, and the content then goes into a v1
    // line instead.
    if (n > 0 && size_t(n) < sizeof name) {
      archive_name = name;
      archived = atomic_write_file(archive_name, snapshot.data(), snapshot.size(), nullptr);
    }
    if (!archived) std::fprintf(stderr, "corvael: failed to persist overlay capture snapshot %s\n", name);
  }
  std::string line = "{\"schema\":\"corvael overlay capture addendum v";
  line += archived ? "2" : "1";
  line += "\",\"game\":\"" + capture_json_escape(h.game) + "\",\"session\":\"" + capture_json_escape(h.session) +
          "\",\"sequence\":" + std::to_string(h.sequence) + ",\"reason\":\"" + capture_json_escape(reason) +
          "\",\"fnv64\":\"" + digest_text + "\",";
  if (archived) line += "\"snapshot\":\"" + capture_json_escape(archive_name) + "\"}\n";
  else line += "\"captures\":" + capture_json_compact(snapshot.data(), snapshot.size()) + "}\n";
  // Without the content or an archive copy there is nothing to record, so the file is not even
  // opened.
  bool ok = have || archived;
  const int fd = ok ? ::open(h.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  ok = fd >= 0;
  if (ok) {
    struct stat st {};
    // A writer that died in mid-line leaves a file without a final newline. Adding one first keeps
    // the new record on its own line.
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      // A second descriptor is needed, as the first is write-only and cannot be read from.
      const int rd = ::open(h.path.c_str(), O_RDONLY | O_CLOEXEC);
      // An unreadable last byte counts as a newline, so nothing is added.
      char last = '\n';
      if (rd >= 0) {
        if (pread(rd, &last, 1, st.st_size - 1) != 1) last = '\n';
        ::close(rd);
      }
      if (last != '\n') ok = ::write(fd, "\n", 1) == 1;
    }
    size_t done = 0;
    // write may take less than it was given, so the rest is sent until the line is complete.
    while (ok && done < line.size()) {
      const ssize_t w = ::write(fd, line.data() + done, line.size() - done);
      if (w <= 0) ok = false;
      else done += size_t(w);
    }
    // The call stands first so that it runs even when ok is already false; the same holds for the
    // close.
    ok = fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
  }
  if (!ok) {
    std::fprintf(stderr, "corvael: failed to append overlay capture history %s\n", h.path.c_str());
    return;
  }
  // When a wanted archive copy failed, the digest is not remembered, so the same snapshot tries
  // the archive again next time.
  if (archived || h.archive_dir.empty()) h.last_digest = digest;
}
