// Texture dumps: the RGBA picture of each palette record of a Source, queued for the pack's
// worker, and the PNG files the worker writes (stored deflate blocks, no compression library).
// A dump file is written under a temporary name and hard-linked under its own, so it is either
// complete or absent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>

#include "core/hash.h"
#include "hdtex/yaml_pack.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxQueuedDumps = 8;
constexpr uint64_t kMaxQueuedDumpBytes = 32ull << 20;
constexpr size_t kMaxHistory = 8192;
// The length field of a stored deflate block has 16 bits, so 65535 bytes is the most one block can
// carry.
constexpr uint32_t kStoredBlock = 65535;

// Never destroyed: a session still open at exit writes its last dumps from the static owner's
// destructor, after function-local statics may have gone.
std::mutex& png_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Numbers the temporary files. Starting from a clock reading instead of 0 makes it unlikely that a
// leftover from an earlier run has the same name.
std::atomic<uint64_t>& partial_counter() {
  static std::atomic<uint64_t> c{hd_monotonic_ns()};
  return c;
}

// Writes the high byte first, the order PNG and the Adler-32 trailer use: 0x01020304 becomes 01 02
// 03 04.
void put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// Appends one chunk: length, type, data and the CRC-32 of type and data.
void chunk(std::vector<uint8_t>* out, const char* type, const uint8_t* data, size_t n) {
  uint8_t head[8];
  put32(head, (uint32_t)n);
  std::memcpy(head + 4, type, 4);
  out->insert(out->end(), head, head + 8);
  if (n) out->insert(out->end(), data, data + n);
  // The running CRC starts as all ones and is inverted only when written, so the type and the data
  // can be fed in by separate calls. The length field counts the data alone.
  uint32_t crc = crc32_update(0xFFFFFFFFu, type, 4);
  if (n) crc = crc32_update(crc, data, n);
  uint8_t tail[4];
  put32(tail, ~crc);
  out->insert(out->end(), tail, tail + 4);
}

uint32_t adler32(const uint8_t* p, size_t n) {
  uint32_t a = 1, b = 0;
  while (n) {
    // 5552 bytes is the longest run for which b cannot overflow 32 bits even if each byte is 255,
    // so the costly modulo can wait until the end of a run. The single byte 97 gives a = 98 and b
    // = 98, hence 0x00620062.
    const size_t run = n < 5552 ? n : 5552;
    for (size_t i = 0; i < run; ++i) {
      a += p[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
    p += run;
    n -= run;
  }
  return b << 16 | a;
}

bool history_has(const DumpHistory& h, const std::string& name) { return h.names.count(name) != 0; }

// The set answers lookups and the queue remembers age; the two must hold the same names. Adding a
// known name again does not make it younger.
void history_add(DumpHistory* h, const std::string& name) {
  if (h->names.count(name)) return;
  if (h->order.size() >= kMaxHistory) {
    // The set entry goes first, while front() still refers to the name. A forgotten name may be
    // queued again, but hd_write_dump_file then finds its file and leaves it alone.
    h->names.erase(h->order.front());
    h->order.pop_front();
  }
  h->order.push_back(name);
  h->names.insert(name);
}

}  // namespace

uint64_t hd_monotonic_ns() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool hd_png_encode(const Image& image, std::vector<uint8_t>* out) {
  if (!out || image.width == 0 || image.height == 0 ||
      image.rgba.size() != (size_t)image.width * image.height * 4)
    return false;
  // Each row is one filter byte plus four bytes per pixel. A 2 by 2 image has rows of 9 bytes and
  // 18 raw bytes.
  const size_t row = 1 + 4 * (size_t)image.width, raw_size = row * image.height;
  const size_t blocks = (raw_size + kStoredBlock - 1) / kStoredBlock;
  std::vector<uint8_t> raw, z;
  try {
    raw.resize(raw_size);
    // Each block adds a 5-byte header, and the zlib wrapper adds 2 bytes in front and 4 behind.
    // The 18 raw bytes above need one block, so 18 + 5 + 6 = 29. The writes below rely on this
    // size being exact.
    z.resize(raw_size + 5 * blocks + 6);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (uint32_t y = 0; y < image.height; ++y) {
    // Filter type 0 means the row is stored unchanged.
    raw[y * row] = 0;
    std::memcpy(&raw[y * row + 1], &image.rgba[(size_t)y * image.width * 4], (size_t)image.width * 4);
  }
  size_t at = 0;
  z[at++] = 0x78;
  z[at++] = 0x01;
  for (size_t done = 0; done < raw_size;) {
    const size_t n = raw_size - done < kStoredBlock ? raw_size - done : kStoredBlock;
    // The first byte holds the last-block flag, with type bits 0 for stored. Length and its
    // complement follow, low byte first: a final block of 18 bytes starts 01 12 00 ED FF.
    z[at++] = done + n == raw_size ? 1 : 0;
    z[at++] = (uint8_t)n;
    z[at++] = (uint8_t)(n >> 8);
    z[at++] = (uint8_t)~n;
    z[at++] = (uint8_t)(~n >> 8);
    std::memcpy(&z[at], &raw[done], n);
    at += n;
    done += n;
  }
  // The checksum covers the uncompressed rows including their filter bytes, and goes high byte
  // first, unlike the block lengths.
  put32(&z[at], adler32(raw.data(), raw_size));
  at += 4;

  static const uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  out->clear();
  // 57 is the 8-byte signature, 25 bytes of IHDR, and 12 bytes of framing each for IDAT and IEND.
  out->reserve(57 + z.size());
  out->insert(out->end(), kSignature, kSignature + 8);
  uint8_t ihdr[13];
  put32(ihdr, image.width);
  put32(ihdr + 4, image.height);
  // Eight bits per channel and colour type 6, which is RGBA; the three zeros select the standard
  // compression and filter methods and no interlacing.
  ihdr[8] = 8;
  ihdr[9] = 6;
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  chunk(out, "IHDR", ihdr, 13);
  chunk(out, "IDAT", z.data(), at);
  chunk(out, "IEND", nullptr, 0);
  return true;
}

// Returns an empty string on success and the error text otherwise. A file already there under the
// final name counts as success and is not compared with the image.
std::string hd_write_dump_file(const std::string& final_path, const Image& image) {
  const fs::path final_file(final_path);
  std::error_code ec;
  fs::create_directories(final_file.parent_path(), ec);
  if (ec) return "cannot create texture dump directory: " + ec.message();
  const fs::file_status st = fs::symlink_status(final_file, ec);
  if (!ec && fs::exists(st)) return "";  // dumped before: nothing to do

  const std::string temp = final_path + ".partial-" + std::to_string(++partial_counter());
  // O_EXCL makes a clash of temporary names fail instead of writing into another writer's file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot create temporary texture dump PNG";
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    ::unlink(temp.c_str());
    return "cannot create temporary texture dump PNG";
  }
  bool ok;
  {
    // One dump at a time is encoded and written, so the encoder's several copies of a picture
    // exist for one image only.
    std::lock_guard<std::mutex> g(png_lock());
    std::vector<uint8_t> bytes;
    ok = hd_png_encode(image, &bytes) && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fflush(f) == 0 && ok;
  }
  // The close stands before the test of ok so that it runs after a failed write too. Its own
  // result counts, since a write error may surface only here.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    return "cannot write texture dump PNG";
  }
  // Unlike a rename, link never replaces an existing file. EEXIST means another writer published
  // the name first, so that file stays and only the temporary one is removed.
  if (::link(temp.c_str(), final_path.c_str()) != 0 && errno != EEXIST) {
    ::unlink(temp.c_str());
    return "cannot publish texture dump PNG";
  }
  ::unlink(temp.c_str());
  return "";
}

void hd_dump_colour(uint16_t c, bool semi_transparent, bool force_alpha, uint8_t out[4]) {
  // Scales 5 bits to 8 with rounding: 31 gives 255, 16 gives 132 and 1 gives 8.
  out[0] = (uint8_t)(((c & 31) * 255 + 15) / 31);
  out[1] = (uint8_t)((((c >> 5) & 31) * 255 + 15) / 31);
  out[2] = (uint8_t)((((c >> 10) & 31) * 255 + 15) / 31);
  // The order of the tests matters: forcing wins even for colour 0, which is otherwise fully
  // transparent. 0x8000 is black too but stays visible, with alpha 143 if semi-transparent and 255
  // if not.
  out[3] = force_alpha ? 255 : c == 0 ? 0 : (semi_transparent && (c & 0x8000)) ? 143 : 255;
}

// Skipped records do not count as failures; false means the worker had reported an error. The
// source then stays dirty with its records, and a later call passes over those already in the
// history.
bool hd_queue_dump(ConfigYamlPack* pack, Source* source, bool keep) {
  if (!pack || !source) return true;
  if (source->owner != pack) return true;
  const PackOptions& o = pack->options;
  const HdImage16 src{source->width, source->height, source->pixels.data()};
  Worker* w = &pack->worker;
  bool failed = false;
  for (const PaletteRecord& r : source->records) {
    const uint32_t t = hd_texels_per_halfword(r.mode);
    if (!t) continue;
    HdRect area{r.x, r.y, r.width, r.height};
    if (source->kind == 1 && o.dump_full_texture_pages) area = HdRect{0, 0, source->width, source->height};
    if (r.mode == 2 && !o.dump_c16_textures) continue;
    // Area widths are in halfwords but the threshold is in texels: 3 halfwords at 4 texels each
    // count as 12.
    if (t * area.width < o.dump_texture_width_threshold || area.height < o.dump_texture_height_threshold) continue;
    // This has to come before the hashing and the pixel loops, which index the source without
    // checks of their own.
    if (area.width == 0 || area.height == 0 || area.x + area.width > source->width ||
        area.y + area.height > source->height)
      continue;
    ReplacementKey k{};
    k.texture_hash = source->kind == 0 ? source->hash : hd_hash_image_rect(src, area.x, area.y, area.width, area.height);
    k.palette_hash = r.palette_hash;
    k.source_width = (uint16_t)source->width;
    k.source_height = (uint16_t)source->height;
    k.x = (uint16_t)(t * area.x);
    k.y = (uint16_t)area.y;
    k.width = (uint16_t)(t * area.width);
    k.height = (uint16_t)area.height;
    k.kind = source->kind;
    k.mode = r.mode;
    // With alpha forced, the picture is the same whether or not the record is semi-transparent, so
    // the flag is cleared to give both one key.
    k.semi_transparent = o.dump_texture_force_alpha_channel ? 0 : r.semi_transparent;
    k.palette_min = 0;
    k.palette_max = r.mode == 0 ? 15 : r.mode == 1 ? 255 : 0;
    const uint32_t bits = 16 / t, mask = (1u << bits) - 1;
    if (r.mode != 2 && o.reduce_palette_range) {
      uint32_t lo = 255, hi = 0;
      for (uint32_t y = 0; y < area.height; ++y)
        for (uint32_t x = 0; x < area.width; ++x) {
          const uint16_t h = source->pixels[(size_t)(area.y + y) * source->width + area.x + x];
          for (uint32_t i = 0; i < t; ++i) {
            // Texels are packed from the low bits up: with t = 4, the halfword 0x3021 holds
            // indices 1, 2, 0 and 3, so lo becomes 0 and hi 3.
            const uint32_t idx = (h >> (i * bits)) & mask;
            lo = idx < lo ? idx : lo;
            hi = idx > hi ? idx : hi;
          }
        }
      // Both ends are held to the last palette entry the record has; a count of 0 gives 0 and does
      // not wrap.
      const uint32_t top = r.count ? r.count - 1u : 0u;
      lo = lo > top ? top : lo;
      hi = hi > top ? top : hi;
      k.palette_min = (uint8_t)lo;
      k.palette_max = (uint8_t)hi;
      k.palette_hash = hd_hash_halfwords(r.palette, hi - lo + 1);
    }
    char name[192];
    if (!hd_format_name_checked(k, name, sizeof name) || !name[0]) continue;
    if (history_has(*pack->history, name)) continue;

    auto image = std::make_shared<Image>();
    image->width = t * area.width;
    image->height = area.height;
    image->rgba.resize((size_t)image->width * image->height * 4);
    const bool force = o.dump_texture_force_alpha_channel != 0;
    uint8_t* px = image->rgba.data();
    for (uint32_t i = 0; i < image->height; ++i)
      for (uint32_t j = 0; j < image->width; ++j, px += 4) {
        // Column j lies in halfword j / t, at texel j % t within it. For j = 5, t = 4 and 4 bits
        // per texel, that is the second halfword shifted right by 4.
        const uint16_t h = source->pixels[(size_t)(area.y + i) * source->width + area.x + j / t];
        const uint16_t c = r.mode == 2 ? h : r.palette[(h >> ((j % t) * bits)) & mask];
        hd_dump_colour(c, r.semi_transparent != 0, force, px);
      }

    std::unique_lock<std::mutex> g(w->lock);
    if (!w->thread.joinable()) w->thread = std::thread(hd_worker_thread, w);
    bool error = false;
    for (;;) {
      // The error is looked at before the queue limits and again after each wake, so a caller
      // waiting for room gives up once the worker has failed. Until then a full queue holds the
      // caller back.
      if (!w->error_text.empty()) {
        pack->dump_error = w->error_text;
        error = true;
        break;
      }
      if (w->dump_queue.size() <= kMaxQueuedDumps - 1 && w->queued_dump_bytes + image->rgba.size() <= kMaxQueuedDumpBytes)
        break;
      w->wake.wait(g);
    }
    if (error) {
      failed = true;
      continue;
    }
    // The name is recorded only once the job is sure of its place, so a dump given up above can be
    // tried again.
    history_add(pack->history.get(), name);
    w->queued_dump_bytes += image->rgba.size();
    w->dump_queue.push_back(DumpJob{(fs::path(pack->dumps_dir) / (std::string(name) + ".png")).string(), image});
    ++pack->dumped_textures;
    w->wake.notify_one();
  }
  if (failed) return false;
  source->dirty = 0;
  if (!keep) {
    // The subtraction is capped at the current count, so the unsigned total stops at 0.
    pack->palette_record_count -= source->records.size() <= pack->palette_record_count ? source->records.size()
                                                                                          : pack->palette_record_count;
    source->records.clear();
  }
  return true;
}
