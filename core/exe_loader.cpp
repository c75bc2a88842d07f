/*
 * Turns a PS-X EXE, read from disk or already in memory, into an ExeImage holding a copy of the
 * header and the payload behind it. Loading from a path ends in the same parse as a buffer, which
 * checks the header addresses before it trusts the text size, then copies the payload and checks
 * it against the BSS range. Failures come back as text in the message argument together with a
 * zero result or an image not marked valid. The text-size check works on an already parsed image
 * and may shorten it, changing header and payload together.
 */
#include "core/exe_loader.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

namespace {

// The payload starts at this offset, and every header field read here lies below it.
constexpr uint32_t kHeaderSize = 2048;
constexpr uint32_t kRamWindow = 0x800000;  // 8 MiB main-RAM window of every segment

// Assembles the word little-endian byte by byte, so host byte order and alignment don't matter.
// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t rd32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void wr32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
}

// Segment base of a main-RAM address (KUSEG, KSEG0, KSEG1), or -1 when it is not main RAM.
int64_t ram_segment_base(uint32_t addr) {
  // The 64-bit result keeps 0xA0000000 positive and apart from -1. KUSEG yields 0, so callers must
  // test for a negative value, not for zero.
  uint32_t seg = addr & 0xE0000000u;
  if (seg != 0x00000000u && seg != 0x80000000u && seg != 0xA0000000u) return -1;
  if ((addr & 0x1FFFFFFFu) & 0x1F800000u) return -1;
  return seg;
}

// Anything but KSEG0 and KSEG1 is named KUSEG, so pass only addresses that ram_segment_base
// accepted.
const char* segment_name(uint32_t addr) {
  switch (addr & 0xE0000000u) {
    case 0x80000000u: return "KSEG0";
    case 0xA0000000u: return "KSEG1";
    default: return "KUSEG";
  }
}

}  // namespace

// The accessors decode the stored header on each call, so a patched header word shows up at once.
uint32_t ExeImage::entry_pc() const { return rd32(header + 0x10); }
uint32_t ExeImage::gp() const { return rd32(header + 0x14); }
uint32_t ExeImage::load_addr() const { return rd32(header + 0x18); }
uint32_t ExeImage::text_size() const { return rd32(header + 0x1C); }
uint32_t ExeImage::bss_start() const { return rd32(header + 0x28); }
uint32_t ExeImage::bss_size() const { return rd32(header + 0x2C); }
uint32_t ExeImage::stack_base() const { return rd32(header + 0x30); }
uint32_t ExeImage::stack_size() const { return rd32(header + 0x34); }

ExeImage exe_load_file(const std::string& path, std::string& message) {
  ExeImage img;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f || std::fseek(f, 0, SEEK_END) != 0) {
    if (f) std::fclose(f);
    message = fmt::format("Failed to open file: {}", path);
    return img;
  }
  long size = std::ftell(f);
  if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    message = fmt::format("Failed to open file: {}", path);
    return img;
  }
  // The minimum is the header plus one 4-byte instruction word: 2048 + 4 = 2052.
  if (size <= 2051) {
    std::fclose(f);
    message = fmt::format("File too small: {} bytes (minimum 2052 bytes)", size);
    return img;
  }
  std::vector<uint8_t> buf((size_t)size, 0);
  bool ok = std::fread(buf.data(), 1, buf.size(), f) == buf.size();
  std::fclose(f);
  if (!ok) {
    message = "Failed to read file";
    return img;
  }
  return exe_parse(buf, message);
}

ExeImage exe_parse(const std::vector<uint8_t>& bytes, std::string& message) {
  return exe_parse(bytes.data(), bytes.size(), message);
}

ExeImage exe_parse(const uint8_t* bytes, size_t size, std::string& message) {
  ExeImage img;
  if (size < 2052) {
    message = fmt::format("Buffer too small: {} bytes (minimum 2052 bytes)", size);
    return img;
  }
  std::memcpy(img.header, bytes, kHeaderSize);
  if (!exe_check_addresses(img.header, message)) return img;
  uint32_t text = img.text_size();
  // The match must be exact, so trailing bytes are refused too: a text size of 0x800 needs a
  // 4096-byte buffer.
  if (size != (size_t)kHeaderSize + text) {
    message = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}",
                          (uint64_t)kHeaderSize + text, text, size);
    return img;
  }
  img.payload.assign(bytes + kHeaderSize, bytes + kHeaderSize + text);
  img.extension_value = exe_extension_value(img.header, text);
  img.valid = exe_check_sizes(img, message) != 0;
  return img;
}

// Returns 1 even when it leaves a warning in message, so judge success by the result and not by an
// empty message.
int exe_check_addresses(const uint8_t* header, std::string& message) {
  if (std::memcmp(header, "PS-X EXE", 8) != 0) {
    message = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{:.8s}'",
                          std::string(reinterpret_cast<const char*>(header), 8).c_str());
    return 0;
  }
  uint32_t entry = rd32(header + 0x10), load = rd32(header + 0x18), size = rd32(header + 0x1C);
  int64_t load_base = ram_segment_base(load);
  if (load_base < 0) {
    message = fmt::format(
        "Invalid load address 0x{:08X}. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 "
        "0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF",
        load);
    return 0;
  }
  if (size == 0) {
    message = "Invalid file size: 0 bytes";
    return 0;
  }
  if (size > kRamWindow) {
    message = fmt::format("Suspicious file size: {} bytes (> 8 MiB main-RAM window)", size);
    return 0;
  }
  // Size is already capped at 8 MiB, so this 32-bit sum cannot wrap. An offset of 0x7FF000 with
  // size 0x1000 just fits.
  if ((load & 0x1FFFFFFFu) + size > kRamWindow) {
    message = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x{:08X})", load,
                          load + size, (uint32_t)load_base | kRamWindow);
    return 0;
  }
  if (ram_segment_base(entry) < 0) {
    message = fmt::format("Invalid entry point 0x{:08X}. Must be in main RAM (KUSEG, KSEG0 or KSEG1)",
                          entry);
    return 0;
  }
  // Entry 0xA0010000 with load 0x80010000 is refused although both reach the same RAM; the range
  // test below compares full addresses.
  if ((entry & 0xE0000000u) != (load & 0xE0000000u)) {
    message = fmt::format(
        "Entry point 0x{:08X} ({}) and load address 0x{:08X} ({}) are in different segments; an "
        "image has one link segment",
        entry, segment_name(entry), load, segment_name(load));
    return 0;
  }
  if (entry < load || entry >= load + size) {
    message = fmt::format(
        "Warning: Entry point 0x{:08X} is outside loaded range [0x{:08X}, 0x{:08X}). This may "
        "indicate overlay-based loading.",
        entry, load, load + size);
  }
  return 1;
}

int exe_check_sizes(const ExeImage& image, std::string& message) {
  if (!exe_check_addresses(image.header, message)) return 0;
  uint32_t size = image.text_size();
  if (image.payload.size() != size) {
    message = fmt::format("Code data size mismatch: header specifies {} bytes, got {}", size,
                          image.payload.size());
    return 0;
  }
  uint32_t bss = image.bss_start(), bss_size = image.bss_size();
  if (bss_size == 0) return 1;
  uint32_t load = image.load_addr();
  // Segment bits are masked off, so a BSS address given through another segment still compares
  // correctly with the code.
  uint32_t b = bss & 0x1FFFFFFFu, code_lo = load & 0x1FFFFFFFu, code_hi = code_lo + size;
  if (b >= code_hi) return 1;
  if (b < code_lo) {
    message = fmt::format("BSS section [0x{:08X}, 0x{:08X}) begins before code [0x{:08X}, 0x{:08X})",
                          bss, bss + bss_size, load, load + size);
    return 0;
  }
  // With load 0x80010000 and BSS at 0x80011800, the scan starts at payload byte 0x1800. Zero bytes
  // there are accepted as file padding.
  for (size_t i = b - code_lo; i < image.payload.size(); ++i) {
    if (image.payload[i] != 0) {
      message = fmt::format(
          "BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero code/data [0x{:08X}, 0x{:08X})", bss,
          bss + bss_size, load, load + size);
      return 0;
    }
  }
  return 1;
}

// Accepts n equal to the header size, its round-up to 4 KiB, or a smaller page-aligned size. Only
// the last modifies the image.
int exe_check_text_size(ExeImage& image, uint32_t n, std::string& message) {
  uint32_t load = image.load_addr(), entry = image.entry_pc(), hdr = image.text_size();
  if (n == 0) {
    message = "game.text_size must be nonzero";
    return 0;
  }
  if (n % 4) {
    message = fmt::format("game.text_size 0x{:X} is not instruction-aligned", n);
    return 0;
  }
  if ((uint64_t)(load & 0x1FFFFFFFu) + n > kRamWindow) {
    message = fmt::format("game.text_size 0x{:X} extends past PS1 RAM", n);
    return 0;
  }
  // The entry must lie in bytes that the file really supplies and n keeps, hence the smaller size.
  // An outside entry, merely a warning at parse time, is an error here.
  uint32_t span = n < hdr ? n : hdr;
  if (entry < load || entry >= load + span) {
    message = fmt::format("game.text_size 0x{:X} excludes entry_pc 0x{:08X}", n, entry);
    return 0;
  }
  if (n == hdr) return 1;
  if (n > hdr) {
    // A header size of 0x1800 allows n = 0x2000 but not 0x3000; the image keeps its own size.
    if ((uint64_t)n == ((uint64_t)hdr + 4095) / 4096 * 4096) return 1;
    message = fmt::format(
        "game.text_size 0x{:X} exceeds PS-X EXE size 0x{:X} and is not its canonical page-rounded "
        "reservation",
        n, hdr);
    return 0;
  }
  if (n % 4096) {
    message = fmt::format("truncated game.text_size 0x{:X} must be 4 KiB page-aligned", n);
    return 0;
  }
  if (image.payload.size() != hdr) {
    message = fmt::format("cannot apply analysis bound: EXE payload is {} bytes, header is {}",
                          image.payload.size(), hdr);
    return 0;
  }
  // Header and payload shrink together, since exe_check_sizes demands that they agree. The
  // extension value was checked against the longer text, so it is dropped.
  wr32(image.header + 0x1C, n);
  image.payload.resize(n);
  image.extension_value = 0;
  return 1;
}

// Returns 0 when the marker is absent or the value is unusable. A usable value is a multiple of 4
// from 4 to 4096, and the text must hold 4 bytes more: 4096 needs at least 4100.
uint32_t exe_extension_value(const uint8_t* header, uint32_t text_size) {
  if (std::memcmp(header + 0x7E0, "PSXRGRD1", 8) != 0) return 0;
  uint32_t v = rd32(header + 0x7E8);
  if (v < 1 || v > 4096 || v % 4) return 0;
  if ((uint64_t)text_size < (uint64_t)v + 4) return 0;
  return v;
}
