// mkpsxexe: wraps a flat guest binary as a PS-X EXE image.
//
//   mkpsxexe --bin prog.bin --out prog.exe [--elf prog.elf] [--load 0x80010000] [--entry ADDR]
//            [--gp ADDR] [--stack 0x801FFFF0] [--stack-size N] [--region TEXT]
//
// With --elf the entry point and load address come from the ELF header and its first PT_LOAD
// segment. The payload is padded with zeros to a multiple of 2048 bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Appends to out without clearing it, so callers pass an empty vector.
bool read_file(const char* path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// A read past the end gives 0 instead of failing, so a program header beyond the end of the file
// has type 0 and is passed over.
uint32_t rd32(const std::vector<uint8_t>& b, size_t o) {
  return o + 4 <= b.size() ? (uint32_t)b[o] | (uint32_t)b[o + 1] << 8 | (uint32_t)b[o + 2] << 16 |
                                 (uint32_t)b[o + 3] << 24
                           : 0;
}
uint16_t rd16(const std::vector<uint8_t>& b, size_t o) {
  return o + 2 <= b.size() ? (uint16_t)(b[o] | b[o + 1] << 8) : 0;
}
void wr32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
}

// Base 0 takes the base from the prefix: "0x10" is 16, "010" is octal 8. Trailing characters are
// refused, and a number too large for strtoull comes back as its maximum, which the range check
// rejects.
bool parse_u32(const char* s, uint32_t& v) {
  char* end = nullptr;
  unsigned long long x = std::strtoull(s, &end, 0);
  if (!*s || *end || x > 0xFFFFFFFFull) return false;
  v = (uint32_t)x;
  return true;
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "mkpsxexe: %s\n", msg.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* bin = nullptr;
  const char* out = nullptr;
  const char* elf = nullptr;
  uint32_t load = 0x80010000, entry = 0, gp = 0, stack = 0x801FFFF0, stack_size = 0;
  // Separate flags are needed because 0 is a valid address and cannot mean "not given".
  bool have_entry = false, have_load = false;
  std::string region = "corvael guest program";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> const char* {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    auto num = [&](uint32_t& v) {
      const char* s = val();
      if (!parse_u32(s, v)) die("bad number for " + a + ": " + s);
    };
    if (a == "--bin") bin = val();
    else if (a == "--out") out = val();
    else if (a == "--elf") elf = val();
    else if (a == "--load") { num(load); have_load = true; }
    else if (a == "--entry") { num(entry); have_entry = true; }
    else if (a == "--gp") num(gp);
    else if (a == "--stack") num(stack);
    else if (a == "--stack-size") num(stack_size);
    else if (a == "--region") region = val();
    else die("unknown option " + a);
  }
  if (!bin || !out) die("usage: mkpsxexe --bin FILE --out FILE [--elf FILE] [--load A] [--entry A]");

  if (elf) {
    std::vector<uint8_t> e;
    if (!read_file(elf, e)) die(std::string("cannot read ") + elf);
    // 52 bytes is the size of a 32-bit ELF header. The literal is split because E is a hex digit
    // and would otherwise be read as part of the \x7f escape.
    if (e.size() < 52 || std::memcmp(e.data(), "\x7f" "ELF", 4) != 0 || e[4] != 1 || e[5] != 1)
      die(std::string(elf) + ": not a little-endian 32-bit ELF file");
    // Values from the command line win over those in the ELF file, whatever the order of the
    // options.
    if (!have_entry) { entry = rd32(e, 24); have_entry = true; }
    uint32_t phoff = rd32(e, 28);
    uint16_t phentsize = rd16(e, 42), phnum = rd16(e, 44);
    for (uint16_t k = 0; k < phnum && !have_load; ++k) {
      size_t ph = phoff + (size_t)k * phentsize;
      // Offset 16 is the segment's size in the file; a segment without file bytes, such as one of
      // zeroed data only, does not set the load address.
      if (rd32(e, ph) == 1 /* PT_LOAD */ && rd32(e, ph + 16) != 0) {
        // Offset 8 is the segment's virtual address.
        load = rd32(e, ph + 8);
        have_load = true;
      }
    }
  }
  // Runs after the ELF step, so without --entry or --elf execution starts at the final load
  // address.
  if (!have_entry) entry = load;

  std::vector<uint8_t> payload;
  if (!read_file(bin, payload)) die(std::string("cannot read ") + bin);
  // Must come before the padding, which leaves a size of 0 at 0.
  if (payload.empty()) die(std::string(bin) + ": empty program");
  // Rounds up to whole 2048-byte blocks: 2049 becomes 4096, while 2048 stays. The header records
  // this padded size.
  payload.resize((payload.size() + 2047) / 2048 * 2048, 0);

  std::vector<uint8_t> image(2048, 0);
  std::memcpy(image.data(), "PS-X EXE", 8);
  wr32(&image[0x10], entry);
  wr32(&image[0x14], gp);
  wr32(&image[0x18], load);
  wr32(&image[0x1C], (uint32_t)payload.size());
  wr32(&image[0x30], stack);
  wr32(&image[0x34], stack_size);
  // Copies at most 1971 bytes, so the last byte of the header stays zero and ends the text.
  std::strncpy(reinterpret_cast<char*>(&image[0x4C]), region.c_str(), 2048 - 0x4C - 1);
  image.insert(image.end(), payload.begin(), payload.end());

  // The image is written under a temporary name beside the target and then renamed, so a failed
  // write does not leave a partial file under the final name.
  std::string tmp = std::string(out) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) die("cannot create " + tmp);
  bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
  // fclose stands first so that the file is closed even after a short write; its result counts
  // because it flushes the remaining bytes.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), out) != 0) {
    std::remove(tmp.c_str());
    die(std::string("cannot write ") + out);
  }
  return 0;
}
