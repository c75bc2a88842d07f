/*
 * Finds the executable text of a game start and gives it to the text guard as a reference copy.
 * arm_text_image_guard tries the local file first and the disc second; both paths end in
 * hand_to_guard, which keeps the bytes in s_reference because the guard stores only a pointer.
 * boot_exe_entry and boot_exe_text answer questions about the boot executable without touching the
 * guard, and search the ROM only when no disc path is given. Code that opens a disc uses its own
 * DiscImage and destroys it before returning, also when the open failed.
 */
#include "setup/text_guard.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "cdrom/disc_image.h"
#include "core/bios_image.h"

namespace {

constexpr uint32_t kExeHeader = 2048;
constexpr size_t kBootNameMax = 65;  // characters taken after "cdrom:" before the folder cut

// The guard keeps a pointer into this buffer; it is replaced only after the guard holds the new one.
std::vector<uint8_t> s_reference;

// Guest RAM is at most 8 MiB: text beyond that is never compared, so no more is read.
constexpr uint32_t kTextMax = 8u << 20;

// Moving a vector keeps its storage, so the pointer passed to the guard is the one s_reference
// owns afterwards. The mask turns a guest virtual address into a RAM offset: 0x80010000 becomes
// 0x00010000.
void hand_to_guard(std::vector<uint8_t>&& bytes, uint32_t load_address) {
  // The previous buffer lives in this local until the function returns, so the pointer the guard
  // still holds stays valid while text_image_set runs.
  std::vector<uint8_t> old = std::move(s_reference);
  s_reference = std::move(bytes);
  text_image_set(load_address & 0x1FFFFFFFu, s_reference.data(), (uint32_t)s_reference.size());
  // A reference the guard refused (beyond guest RAM) leaves it pointing at the previous start's
  // copy, which is released here: that guard has no reference any more.
  if (g_text_image.bytes != s_reference.data()) g_text_image = TextImageRecord{};
}

// Takes everything after the first 2048 bytes, up to kTextMax, without looking at the header. A
// file of 2048 bytes or less has no text and fails, and every failure returns before the guard is
// touched.
bool arm_from_local(const std::string& path, uint32_t load_address) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);  // an error for anything but a file
  if (ec || size <= kExeHeader) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::vector<uint8_t> text((size_t)std::min<uintmax_t>(size - kExeHeader, kTextMax));
  f.seekg(kExeHeader);
  f.read(reinterpret_cast<char*>(text.data()), (std::streamsize)text.size());
  // A short read counts as a failure, so a partly filled buffer never becomes the reference.
  if (!f || (size_t)f.gcount() != text.size()) return false;
  const uint32_t n = (uint32_t)text.size();
  hand_to_guard(std::move(text), load_address);
  std::printf("corvael: text image guard armed (0x%08X..0x%08X, local EXE)\n", load_address, load_address + n);
  return true;
}

// A path without a separator comes back whole, and one that ends in a separator gives an empty
// string, which disc_has turns down.
std::string last_component(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool disc_has(DiscImage* img, const std::string& name) {
  IsoDirEntry e;
  return !name.empty() && iso9660_find_entry(img, name, &e) && !e.directory;
}

std::string disc_boot_name(DiscImage* img) {
  std::vector<uint8_t> cnf(2048, 0);
  // One byte less than the buffer is read, so the zeroed last byte stays as a terminator even when
  // SYSTEM.CNF fills the rest.
  const uint32_t n = iso9660_read_file(img, "SYSTEM.CNF", cnf.data(), 2047);
  if (!n) return {};
  const std::string name = system_cnf_boot_name(reinterpret_cast<const char*>(cnf.data()), n);
  // A name that SYSTEM.CNF gives but the disc does not hold as a file counts as no name.
  return disc_has(img, name) ? name : std::string();
}

bool arm_from_disc(const std::string& local_exe, uint32_t load_address, const std::string& disc_path) {
  DiscImage img;
  disc_image_init(&img);
  if (!disc_image_open(&img, disc_path)) {
    disc_image_destroy(&img);
    return false;
  }
  std::string boot;
  // The local path still helps when its file could not be used: for "games/GAME_001.23" the disc
  // is asked for GAME_001.23, and only if that is absent does SYSTEM.CNF decide.
  if (!local_exe.empty()) {
    const std::string name = last_component(local_exe);
    if (disc_has(&img, name)) boot = name;
  }
  if (boot.empty()) boot = disc_boot_name(&img);
  bool armed = false;
  if (!boot.empty()) {
    IsoDirEntry e;
    if (iso9660_find_entry(&img, boot, &e) && e.length > kExeHeader) {
      // The limit covers header and text together: 8,388,608 + 2,048 = 8,390,656 bytes at most.
      const uint32_t want = std::min(e.length, kTextMax + kExeHeader);
      std::vector<uint8_t> file(want);
      const uint32_t got = iso9660_read_file(&img, boot, file.data(), want);
      // A read shorter than asked is accepted as long as something follows the header; the text is
      // then got - 2048 bytes long.
      if (got > kExeHeader) {
        std::vector<uint8_t> text(file.begin() + kExeHeader, file.begin() + got);
        file = {};
        const uint32_t n = (uint32_t)text.size();
        hand_to_guard(std::move(text), load_address);
        std::printf("corvael: text image guard armed (0x%08X..0x%08X, disc %s)\n", load_address, load_address + n,
                    boot.c_str());
        armed = true;
      }
    }
  }
  disc_image_destroy(&img);
  return armed;
}

bool exe_header_entry(const uint8_t* header, size_t size, uint32_t* entry) {
  // 0x14 bytes are the least that hold both the signature and the little-endian entry at
  // 0x10..0x13. Bytes 00 00 01 80 there give 0x80010000.
  if (size < 0x14 || std::memcmp(header, "PS-X EXE", 8) != 0) return false;
  *entry = uint32_t(header[0x10]) | uint32_t(header[0x11]) << 8 | uint32_t(header[0x12]) << 16 |
           uint32_t(header[0x13]) << 24;
  // An entry of zero counts as none, which lets callers use 0 for "not found".
  return *entry != 0;
}

}  // namespace

uint32_t boot_exe_entry(const std::string& disc_path, const uint8_t* rom, size_t rom_size, std::string* source) {
  uint32_t entry = 0;
  if (!disc_path.empty()) {
    DiscImage img;
    disc_image_init(&img);
    if (disc_image_open(&img, disc_path)) {
      const std::string boot = disc_boot_name(&img);
      uint8_t header[0x20] = {};
      // Only the first 32 bytes of the file are read. The test of source comes last, so entry is
      // filled in even when the caller passes no source.
      if (!boot.empty() && iso9660_read_file(&img, boot, header, sizeof header) == sizeof header &&
          exe_header_entry(header, sizeof header, &entry) && source)
        *source = "disc " + boot;
    }
    disc_image_destroy(&img);
    // A given disc path settles the answer: if the disc cannot be opened or has no usable header,
    // entry is still 0 and the ROM is not searched.
    return entry;
  }
  // Without a disc the boot ROM starts the executable it carries: the first PS-X EXE header in it.
  static const char kMagic[] = "PS-X EXE";
  // The bound leaves at least 0x14 bytes after i, enough for the comparison and the entry field; a
  // null ROM ends the loop at once.
  for (size_t i = 0; rom && i + 0x14 <= rom_size; ++i) {
    if (rom[i] != 'P' || std::memcmp(rom + i, kMagic, 8) != 0) continue;
    // A header whose entry is zero does not end the search; the scan goes on to the next
    // signature.
    if (exe_header_entry(rom + i, rom_size - i, &entry)) {
      if (source) *source = "boot ROM";
      return entry;
    }
  }
  return 0;
}

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The text of a whole PS-X EXE (header and payload) and its load address.
bool exe_file_text(const uint8_t* file, size_t size, std::vector<uint8_t>* text, uint32_t* load_address) {
  if (size <= kExeHeader || std::memcmp(file, "PS-X EXE", 8) != 0) return false;
  const size_t stated = le32(file + 0x1C);
  // The smallest of three sizes wins, and a stated size of 0 means the rest of the file. With
  // 6,144 bytes that state 2,048 the text is 2,048 bytes long; if they state 0 it is 4,096.
  const size_t n = std::min({size - kExeHeader, stated ? stated : size - kExeHeader, size_t(kTextMax)});
  text->assign(file + kExeHeader, file + kExeHeader + n);
  *load_address = le32(file + 0x18);
  return n > 0;
}

}  // namespace

bool boot_exe_text(const std::string& local_exe, const std::string& disc_path, const uint8_t* rom, size_t rom_size,
                   std::vector<uint8_t>* text, uint32_t* load_address) {
  text->clear();
  *load_address = 0;
  // A local file that is missing, too short or without the signature is passed over, and the
  // search goes on to the disc or the ROM.
  if (!local_exe.empty()) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(local_exe, ec);
    if (!ec && size > kExeHeader) {
      std::vector<uint8_t> file((size_t)std::min<uintmax_t>(size, kTextMax + kExeHeader));
      std::ifstream f(local_exe, std::ios::binary);
      if (f.read(reinterpret_cast<char*>(file.data()), (std::streamsize)file.size()) &&
          exe_file_text(file.data(), file.size(), text, load_address))
        return true;
    }
  }
  if (!disc_path.empty()) {
    DiscImage img;
    disc_image_init(&img);
    bool ok = false;
    if (disc_image_open(&img, disc_path)) {
      const std::string boot = disc_boot_name(&img);
      IsoDirEntry e;
      if (!boot.empty() && iso9660_find_entry(&img, boot, &e) && e.length > kExeHeader) {
        std::vector<uint8_t> file(std::min(e.length, kTextMax + kExeHeader));
        const uint32_t got = iso9660_read_file(&img, boot, file.data(), (uint32_t)file.size());
        // The count actually read is passed on, so zero bytes left behind by a short read are not
        // taken for text.
        ok = exe_file_text(file.data(), got, text, load_address);
      }
    }
    disc_image_destroy(&img);
    return ok;
  }
  // The strict bound guarantees at least one byte of text after the header. The first signature
  // found decides the result.
  for (size_t i = 0; rom && i + kExeHeader < rom_size; ++i)
    if (rom[i] == 'P' && std::memcmp(rom + i, "PS-X EXE", 8) == 0)
      return exe_file_text(rom + i, rom_size - i, text, load_address);
  return false;
}

std::string system_cnf_boot_name(const char* text, size_t size) {
  if (!text) return {};
  // The text ends at its first NUL, as the buffer read from the disc does.
  const size_t len = strnlen(text, size);
  // The lowered copy has the same length as the text, so an offset found in it is valid in the
  // original, from which the name is taken with its case kept.
  std::string low(text, len);
  for (char& c : low) c = (char)std::tolower((unsigned char)c);
  size_t p = low.find("cdrom:");
  if (p == std::string::npos) return {};
  p += 6;
  while (p < len && (text[p] == '\\' || text[p] == '/')) ++p;
  std::string name;
  for (; p < len && name.size() < kBootNameMax; ++p) {
    const char c = text[p];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
    name.push_back(c);
  }
  // Folders go last: "EXE\GAME_001.23;1" is cut at the semicolon and then becomes "GAME_001.23".
  return last_component(name);
}

void arm_text_image_guard(const std::string& local_exe, uint32_t load_address, const std::string& disc_path) {
  if (!local_exe.empty() && arm_from_local(local_exe, load_address)) return;
  if (!disc_path.empty() && arm_from_disc(local_exe, load_address, disc_path)) return;
  std::printf(
      "corvael: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) — native text dispatch will be "
      "conservative\n");
}
