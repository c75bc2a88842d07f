// Whole-program mode: the boot executable's text into functions and dispatch tables.
#include "tools/shardgen/whole_program.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace shardgen {

namespace {

constexpr uint32_t kExeHeader = 2048;
constexpr uint32_t kTextMax = 8u << 20;  // guest RAM is at most 8 MiB
constexpr size_t kMaxEntries = 65535;     // game-table entries an index slot can name

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

uint32_t word_at(const ExeImage& exe, uint32_t a) {
  uint32_t w;
  std::memcpy(&w, exe.text.data() + (a - exe.load_addr), 4);
  return w;
}

std::string hex8(uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

bool write_file(const std::string& path, const std::string& text, std::string* error) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

uint32_t crc32_of(const std::vector<uint8_t>& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

constexpr uint32_t kRomSize = 524288;
constexpr uint32_t kRomBase = 0xBFC00000u;
constexpr uint32_t kLayoutAt = 0x1A0;
constexpr uint32_t kKernelMax = 0x10000;  // the kernel's RAM: the first 64 KiB

// The functions reached from entries through direct calls inside the record (as the shard path
// finds them), sorted by address; refused entries are counted and named.
std::vector<Function> reachable_functions(const CaptureRecord& record, std::vector<uint32_t> entries,
                                          uint32_t* skipped, std::vector<std::string>* messages) {
  auto in_record = [&](uint32_t a) { return a >= record.load_addr && a - record.load_addr + 4 <= record.bytes.size(); };
  std::set<uint32_t> seen(entries.begin(), entries.end());
  std::vector<Function> functions;
  for (size_t k = 0; k < entries.size(); ++k) {
    Function f;
    std::string why;
    if (!discover_function(record, entries[k], &f, &why)) {
      ++*skipped;
      messages->push_back("left to the interpreter: func_" + hex8(entries[k]) + ": " + why);
      continue;
    }
    for (uint32_t a : f.words) {
      uint32_t w;
      std::memcpy(&w, record.bytes.data() + (a - record.load_addr), 4);
      if ((w >> 26) != 0x03) continue;
      const uint32_t t = ((a + 4) & 0xF0000000u) | ((w & 0x3FFFFFF) << 2);
      if (in_record(t) && seen.insert(t).second) entries.push_back(t);
    }
    functions.push_back(std::move(f));
  }
  merge_shared_code(record, &functions);
  std::sort(functions.begin(), functions.end(), [](const Function& a, const Function& b) { return a.address < b.address; });
  return functions;
}

// A wait loop: a backward branch whose body (target to slot) stores nothing, calls nothing and
// writes only registers it also loads (so every pass re-reads the same words until an interrupt
// changes one). The interpreter's idle skip charges such a loop's passes at once up to the next
// device event; translated, each pass would be run. Its function is left to the interpreter.
bool has_wait_loop(const CaptureRecord& r, const Function& f, uint32_t* at) {
  auto word = [&](uint32_t a) {
    uint32_t w;
    std::memcpy(&w, r.bytes.data() + (a - r.load_addr), 4);
    return w;
  };
  for (uint32_t b : f.words) {
    const uint32_t w = word(b), op = w >> 26;
    if (!(op == 0x01 || (op >= 0x04 && op <= 0x07))) continue;
    const uint32_t t = b + 4 + (uint32_t(int32_t(int16_t(w & 0xFFFF))) << 2);
    if (t > b || !std::binary_search(f.words.begin(), f.words.end(), b + 4)) continue;
    uint32_t loaded = 0, written = 0;
    bool plain = true;
    for (uint32_t a = t; a <= b + 4 && plain; a += 4) {
      if (!std::binary_search(f.words.begin(), f.words.end(), a)) {
        plain = false;
        break;
      }
      const uint32_t x = word(a), xo = x >> 26, rt = (x >> 16) & 31, rd = (x >> 11) & 31;
      if (a == b) continue;
      if (xo >= 0x20 && xo <= 0x26) loaded |= 1u << rt;
      else if (xo >= 0x28) plain = false;  // stores, coprocessor words
      else if (xo == 0x00 && x != 0) {
        const uint32_t fn = x & 63;
        if (fn == 0x08 || fn == 0x09 || fn == 0x0C || fn == 0x0D || (fn >= 0x18 && fn <= 0x1B)) plain = false;
        else written |= 1u << rd;
      } else if (xo >= 0x08 && xo <= 0x0F) {
        written |= 1u << rt;
      } else if (x != 0) {
        plain = false;  // transfers, coprocessor moves
      }
    }
    if (plain && (written & ~loaded & ~1u) == 0) {
      *at = b;
      return true;
    }
  }
  return false;
}

CaptureRecord kernel_record(const KernelImage& kernel) {
  CaptureRecord r;
  r.load_addr = kernel.vma;
  r.bytes = kernel.bytes;
  r.kernel = true;
  return r;
}

// The shard path's unit 0 also exports the library entry points of a loadable shard; compiled
// into the program those would be symbols of its own, so they are cut.
void drop_library_exports(std::string* unit) {
  const size_t at = unit->find("extern \"C\" {\nuint32_t overlay_abi(void)");
  if (at == std::string::npos) return;
  const size_t end = unit->find("}\n\n", at);
  if (end != std::string::npos) unit->erase(at, end + 3 - at);
}

}  // namespace

bool parse_kernel_layout(const std::vector<uint8_t>& rom, KernelImage* out, std::string* error) {
  if (rom.size() != kRomSize) {
    *error = "a boot ROM image is 524288 bytes, this one is " + std::to_string(rom.size());
    return false;
  }
  const uint8_t* p = rom.data() + kLayoutAt;
  if (std::memcmp(p, "CVKL", 4) != 0) {
    *error = "no kernel layout record at ROM offset 0x1A0 (not a corvael boot ROM)";
    return false;
  }
  if (le32(p + 4) != 1) {
    *error = "kernel layout record version " + std::to_string(le32(p + 4)) + " is not known";
    return false;
  }
  const uint32_t lma = le32(p + 8), vma = le32(p + 12), end = le32(p + 16);
  if (lma < kRomBase || lma - kRomBase >= kRomSize || (vma & 0xFFFF0003u) != 0x80000000u || end <= vma ||
      end - 0x80000000u > kKernelMax || (end & 3) || lma - kRomBase + (end - vma) > kRomSize) {
    *error = "the kernel layout record's addresses are out of range";
    return false;
  }
  KernelImage k;
  k.rom_crc32 = crc32_of(rom);
  k.rom_off = lma - kRomBase;
  k.vma = vma;
  k.bytes.assign(rom.begin() + k.rom_off, rom.begin() + k.rom_off + (end - vma));
  std::set<uint32_t> entries;
  for (uint32_t v : {0x800000A0u, 0x800000B0u, 0x800000C0u})
    if (v >= vma && v + 8 <= end) entries.insert(v);
  for (int t = 0; t < 3; ++t) {
    const uint32_t table = le32(p + 20 + 8 * t), count = le32(p + 24 + 8 * t);
    if (table < vma || (table & 3) || count > kKernelMax / 4 || table + 4 * count > end) {
      *error = "the kernel layout record's call table " + std::to_string(t) + " lies outside the kernel image";
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t fn = le32(k.bytes.data() + (table - vma) + 4 * i);
      if (fn >= vma && fn + 4 <= end && (fn & 3) == 0) entries.insert(fn);
    }
  }
  k.entries.assign(entries.begin(), entries.end());
  *out = std::move(k);
  return true;
}

std::vector<Function> kernel_functions(const KernelImage& kernel, WholeProgramResult* result) {
  const CaptureRecord record = kernel_record(kernel);
  std::vector<Function> fns = reachable_functions(record, kernel.entries, &result->bios_skipped, &result->messages);
  for (size_t i = 0; i < fns.size();) {
    uint32_t at = 0;
    if (!has_wait_loop(record, fns[i], &at)) {
      ++i;
      continue;
    }
    ++result->bios_skipped;
    result->messages.push_back("left to the interpreter: func_" + hex8(fns[i].address) + ": a wait loop at 0x" + hex8(at) +
                               " (the interpreter's idle skip serves it)");
    fns.erase(fns.begin() + ptrdiff_t(i));
  }
  if (fns.size() > 4096) fns.resize(4096);  // the most kernel bless keeps verdicts for
  result->bios_functions = uint32_t(fns.size());
  return fns;
}

bool parse_psx_exe(const std::vector<uint8_t>& file, ExeImage* out, std::string* error) {
  if (file.size() < kExeHeader || std::memcmp(file.data(), "PS-X EXE", 8) != 0) {
    *error = "not a PS-X EXE (no \"PS-X EXE\" header)";
    return false;
  }
  const uint8_t* h = file.data();
  const uint32_t pc0 = le32(h + 0x10), t_addr = le32(h + 0x18), t_size = le32(h + 0x1C);
  if (t_size == 0 || t_size > kTextMax || (t_addr & 3) || (t_size & 3)) {
    *error = "text size or load address out of range";
    return false;
  }
  const uint32_t phys = t_addr & 0x1FFFFFFF;
  if (phys >= kTextMax || t_size > kTextMax - phys) {
    *error = "text does not fit in guest RAM";
    return false;
  }
  if (file.size() - kExeHeader < t_size) {
    *error = "file shorter than its text size";
    return false;
  }
  if (((pc0 & 0x1FFFFFFF) - phys) >= t_size) {
    *error = "entry point outside the text";
    return false;
  }
  out->entry = 0x80000000u | (pc0 & 0x1FFFFFFF);
  out->load_addr = 0x80000000u | phys;
  out->text.assign(file.begin() + kExeHeader, file.begin() + kExeHeader + t_size);
  return true;
}

std::string dispatch_tables_source(const ExeImage& exe, const std::vector<Function>& functions,
                                   const KernelImage* kernel, const std::vector<Function>& kernel_fns) {
  const bool bios = kernel && !kernel_fns.empty();
  std::string s =
      "// Dispatch tables of the translated game, written by the shard generator's whole-program mode;\n"
      "// do not edit. The game table names every translated entry of the boot executable with the\n"
      "// text it was translated from. ";
  s += bios ? "The BIOS table names the translated kernel functions of the boot ROM\n"
              "// image with CRC-32 " + hex8(kernel->rom_crc32) + ", which run only on that image and while their RAM equals it.\n"
            : "The BIOS table is empty (ROM and kernel code are interpreted).\n";
  s += "#include \"core/bios_image.h\"\n#include \"core/cpu_context.h\"\n\n";
  for (const Function& f : functions) {
    s += "extern \"C\" void func_" + hex8(f.address) + "(CpuContext* ctx);\n";
  }
  if (bios)
    for (const Function& f : kernel_fns) s += "extern \"C\" void func_" + hex8(f.address) + "(CpuContext* ctx);\n";
  s += "\nnamespace {\n";
  for (const Function& f : functions)
    s += "[[maybe_unused]] int game_" + hex8(f.address) + "(CpuContext* ctx) {\n  func_" + hex8(f.address) + "(ctx);\n  return 0;\n}\n";
  std::string bios_fields = "nullptr, 0", kernel_window = "    0xFFFFFFFFu, 0,  // no kernel window\n", kernel_ptr = "nullptr";
  if (bios) {
    for (const Function& f : kernel_fns)
      s += "int bios_" + hex8(f.address) + "(CpuContext* ctx) {\n  func_" + hex8(f.address) + "(ctx);\n  return 0;\n}\n";
    s += "\nconst BiosTableEntry kBios[] = {\n";
    for (const Function& f : kernel_fns)
      s += "    {0x" + hex8(f.address & 0x1FFFFFFF) + "u, 0, bios_" + hex8(f.address) + "},\n";
    // Kernel bless compares each function's code, first word to last, with its ROM source.
    s += "};\n\nconst KernelFunctionEntry kKernelFunctions[] = {\n";
    for (const Function& f : kernel_fns) {
      uint32_t lo = 0xFFFFFFFFu, hi = 0;
      for (auto [a, n] : f.ranges) {
        lo = std::min(lo, a & 0x1FFFFFFF);
        hi = std::max(hi, (a & 0x1FFFFFFF) + n);
      }
      s += "    {0x" + hex8(f.address & 0x1FFFFFFF) + "u, 0x" + hex8(lo) + "u, 0x" + hex8(hi) + "u},\n";
    }
    const uint32_t ram_lo = kernel->vma & 0x1FFFFFFF, ram_hi = ram_lo + uint32_t(kernel->bytes.size());
    s += "};\n\nconst GeneratedKernel kKernel = {0x" + hex8(kernel->rom_crc32) + "u, 0x" + hex8(ram_lo) + "u, 0x" +
         hex8(ram_hi) + "u, 0x" + hex8(kernel->rom_off) + "u, kKernelFunctions, " + std::to_string(kernel_fns.size()) +
         "};\n";
    bios_fields = "kBios, " + std::to_string(kernel_fns.size());
    kernel_window = "    0x" + hex8(ram_lo) + "u, 0x" + hex8(ram_hi - 1) + "u,  // kernel window\n";
    kernel_ptr = "&kKernel";
  }
  const uint32_t text_lo = exe.load_addr & 0x1FFFFFFF;
  const uint32_t text_hi = text_lo + uint32_t(exe.text.size()) - 1;
  // Table entries: each function at its start, and again at every return address of a call it
  // makes (resume = that address), so that a call that leaves the body comes back into it.
  struct Entry {
    uint32_t addr, resume, guard_first, guard_count;
    const Function* fn;
  };
  std::map<uint32_t, Entry> entries;
  uint32_t guard = 0;
  std::string guards;
  for (const Function& f : functions) {
    if (entries.size() >= kMaxEntries) break;
    for (auto [a, n] : f.ranges) guards += "    {0x" + hex8(a) + "u, 0x" + hex8(n) + "u},\n";
    entries[f.address] = Entry{f.address, 0, guard, uint32_t(f.ranges.size()), &f};
    guard += uint32_t(f.ranges.size());
  }
  for (const Function& f : functions) {
    const auto found = entries.find(f.address);
    if (found == entries.end() || found->second.fn != &f) continue;  // beyond the cap
    const Entry own = found->second;
    for (uint32_t a : f.words) {
      const uint32_t w = word_at(exe, a);
      const bool call = (w >> 26) == 0x03 || ((w >> 26) == 0 && (w & 63) == 9);
      if (entries.size() >= kMaxEntries) break;  // the index holds entry numbers in 16 bits
      if (call && std::binary_search(f.words.begin(), f.words.end(), a + 8) && !entries.count(a + 8))
        entries[a + 8] = Entry{a + 8, a + 8, own.guard_first, own.guard_count, &f};
    }
  }
  if (entries.empty()) {
    s += "}  // namespace\n\nconst DispatchTables generated_dispatch_tables = {\n"
         "    " + bios_fields + ", nullptr, 0xFFFFFFFFu, 0, nullptr, 0, nullptr, 0,\n";
  } else {
    s += "\nconst GuardPair kGuards[] = {\n" + guards + "};\n\nconst GameTableEntry kGame[] = {\n";
    std::map<uint32_t, size_t> slot;
    size_t number = 0;
    for (const auto& [a, e] : entries) {
      s += "    {0x" + hex8(a) + "u, 0x" + hex8(e.resume) + "u, " + std::to_string(e.guard_first) + ", " +
           std::to_string(e.guard_count) + ", game_" + hex8(e.fn->address) + "},\n";
      slot[a & 0x1FFFFFFF] = ++number;  // entry number + 1
    }
    s += "};\n\n";
    const uint32_t lo = entries.begin()->first & 0x1FFFFFFF, hi = entries.rbegin()->first & 0x1FFFFFFF;
    s += "const uint16_t kIndex[] = {\n";
    unsigned col = 0;
    for (uint32_t a = lo; a <= hi; a += 4) {
      auto it = slot.find(a);
      s += (col == 0 ? "    " : " ") + std::to_string(it == slot.end() ? 0 : it->second) + ",";
      if (++col == 24 || a == hi) {
        s += "\n";
        col = 0;
      }
    }
    s += "};\n\n}  // namespace\n\nconst DispatchTables generated_dispatch_tables = {\n";
    s += "    " + bios_fields + ", kIndex, 0x" + hex8(lo) + "u, 0x" + hex8(hi) + "u, kGame, " + std::to_string(entries.size()) +
         ", kGuards, " + std::to_string(guard) + ",\n";
  }
  s += "    0x" + hex8(text_lo) + "u, 0x" + hex8(text_hi) + "u,  // game text\n";
  s += "    0xFFFFFFFFu, 0, 0,  // no shell window\n"
       "    0xFFFFFFFFu, 0, 0,  // no ROM alias\n" +
       kernel_window + "    0xFFFFFFFFu, 0, 0,  // no shell code in ROM\n    " + kernel_ptr + ",\n};\n";
  // The text as translated: the game-text guard's reference when no game config names the file.
  s += "\nnamespace {\nconst uint8_t kText[] = {\n";
  for (size_t i = 0; i < exe.text.size(); ++i) {
    s += (i % 24 == 0 ? "    " : " ") + std::to_string(exe.text[i]) + ",";
    if (i % 24 == 23 || i + 1 == exe.text.size()) s += "\n";
  }
  s += "};\n}  // namespace\n\nconst GeneratedTextImage generated_text_image = {0x" + hex8(text_lo) + "u, " + std::to_string(exe.text.size()) +
       "u, kText};\n";
  return s;
}

std::vector<Function> whole_program_functions(const ExeImage& exe, WholeProgramResult* result) {
  CaptureRecord record;
  record.load_addr = exe.load_addr;
  record.bytes = exe.text;
  // The entry point, then every call target the found code makes (as the shard path does).
  std::vector<Function> functions = reachable_functions(record, {exe.entry}, &result->skipped, &result->messages);
  result->functions = uint32_t(functions.size());
  return functions;
}

bool generate_whole_program(const ExeImage& exe, const std::string& out_dir, unsigned units,
                            WholeProgramResult* result, std::string* error, const KernelImage* kernel) {
  const std::vector<Function> functions = whole_program_functions(exe, result);
  CaptureRecord record;
  record.load_addr = exe.load_addr;
  record.bytes = exe.text;
  std::vector<std::string> sources;
  if (!functions.empty()) sources = emit_shard_sources(record, functions, units ? units : 1);
  for (size_t i = 0; i < sources.size(); ++i) {
    drop_library_exports(&sources[i]);
    if (!write_file(out_dir + "/game_functions_" + std::to_string(i) + ".cpp", sources[i], error)) return false;
  }
  result->units = uint32_t(sources.size());
  std::vector<Function> kfns;
  if (kernel) {
    kfns = kernel_functions(*kernel, result);
    // The kernel is small: one unit in four of the game's, at least one.
    std::vector<std::string> ksources;
    if (!kfns.empty()) ksources = emit_shard_sources(kernel_record(*kernel), kfns, std::max(1u, (units ? units : 1) / 4));
    for (size_t i = 0; i < ksources.size(); ++i) {
      drop_library_exports(&ksources[i]);
      if (!write_file(out_dir + "/bios_functions_" + std::to_string(i) + ".cpp", ksources[i], error)) return false;
    }
    result->bios_units = uint32_t(ksources.size());
  }
  if (!write_file(out_dir + "/dispatch_tables.cpp", dispatch_tables_source(exe, functions, kernel, kfns), error))
    return false;
  return true;
}

}  // namespace shardgen
