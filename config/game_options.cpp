// game_options.toml declarations and the persistent game.options value file.
#include "config/game_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>
#include <toml.hpp>

#include "config/atomic_file.h"
#include "config/config_internal.h"
#include "config/runtime_options.h"
#include "core/bus.h"

// Static storage starts zeroed, so count is 0 and the store counts as disarmed until
// arm_persistent_options fills it.
PersistentOptionsStore g_persistent_options;

namespace {

// Null selects the bus's main RAM; ram_byte switches pointer and size together.
uint8_t* s_ram_override = nullptr;
uint32_t s_ram_override_size = 0;

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// Main RAM only: the exit writer must never reach an I/O register (a read there can have side
// effects long after the devices were torn down).
uint8_t* ram_byte(uint32_t addr) {
  uint8_t* ram = s_ram_override ? s_ram_override : bus_ram_base();
  uint32_t size = s_ram_override ? s_ram_override_size : bus_ram_size();
  // Dropping the top three bits folds the KUSEG, KSEG0 and KSEG1 views together: 0x800971F8 and
  // 0xA00971F8 both give 0x000971F8. An I/O address such as 0x1F801070 stays above the 0x800000
  // limit and yields null.
  uint32_t phys = addr & 0x1FFFFFFFu;
  if (!ram || size == 0 || phys >= 0x800000u) return nullptr;
  // The mask wraps mirrors and works only for a power-of-two size: with 0x200000 bytes, physical
  // 0x200010 lands on offset 0x10.
  return ram + (phys & (size - 1));
}

uint32_t read_current(const PersistentOptionSlot& s) {
  uint32_t v = 0;
  for (int i = 0; i < s.size; ++i) {
    uint8_t* p = ram_byte(s.addr + static_cast<uint32_t>(i));
    // Little-endian assembly: bytes 0x34, 0x12 give 0x1234. An unreachable byte counts as 0.
    v |= static_cast<uint32_t>(p ? *p : 0) << (8 * i);
  }
  return v;
}

// Copies with truncation and always terminates. cap must be at least 1, because cap - 1 would wrap
// at 0.
void copy_cut(char* dst, size_t cap, const char* src) {
  size_t n = std::strlen(src);
  if (n >= cap) n = cap - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

std::string json_escape(const std::string& s) {
  std::string out;
  // Unsigned on purpose: with a signed char, UTF-8 bytes from 0x80 up would be negative and fall
  // into the control-character branch.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::vector<GameOption> read_game_options(const std::string& path) {
  std::vector<GameOption> out;
  if (path.empty()) return out;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return out;
  // Checked ahead of the parser so that bad encoding is reported with the file's path.
  const std::string not_utf8 = cfg::toml_file_utf8_error(path);
  if (!not_utf8.empty()) fail(fmt::format("TOML syntax error in {}: {}", path, not_utf8));
  toml::value root = toml::parse(path);
  if (!root.as_table().count("option")) return out;
  const std::string tn = "option";
  for (const toml::value& e : cfg::as_array(root.as_table().at("option"), "game_options", "option")) {
    GameOption o;
    // The name is read first because the later error messages quote it.
    o.name = cfg::as_str(cfg::at(e, "name", tn), tn, "name");
    o.addr = parse_hex_field(cfg::as_str(cfg::at(e, "addr", tn), tn, "addr"),
                             fmt::format("game_options [[option]] '{}' addr", o.name));
    int64_t size = cfg::as_int(cfg::at(e, "size", tn), tn, "size");
    // Tested while still 64-bit; narrowing first would turn 4294967297 into an acceptable 1.
    if (size != 1 && size != 2) fail(fmt::format("game_options [[option]] '{}' size must be 1 or 2: {}", o.name, size));
    o.size = static_cast<int32_t>(size);
    if (cfg::has(e, "init_store_pc", tn))
      o.init_store_pc = parse_hex_field(cfg::as_str(cfg::at(e, "init_store_pc", tn), tn, "init_store_pc"),
                                        fmt::format("game_options '{}' init_store_pc", o.name));
    // The range hangs on max: a min without max is ignored, and a max without min starts at 0, so
    // a lone max of -1 is refused.
    if (cfg::has(e, "max", tn)) {
      o.max = cfg::as_int(cfg::at(e, "max", tn), tn, "max");
      o.min = cfg::has(e, "min", tn) ? cfg::as_int(cfg::at(e, "min", tn), tn, "min") : 0;
      if (o.max < o.min) fail(fmt::format("game_options '{}' max ({}) < min ({})", o.name, o.max, o.min));
      // The store keeps 32-bit bounds: refuse wider ones instead of cutting them.
      if (!cfg::fits_i32(o.min) || !cfg::fits_i32(o.max))
        fail(fmt::format("game_options '{}' min and max must be signed 32-bit values", o.name));
      o.has_range = true;
    }
    out.push_back(std::move(o));
  }
  return out;
}

void arm_persistent_options(const char* path, const uint32_t* addrs, const int32_t* sizes, const char* const* names,
                            const int32_t* mins, const int32_t* maxs, int count) {
  PersistentOptionsStore& st = g_persistent_options;
  // Zeroed before the argument checks, so an early return leaves the store disarmed.
  st.count = 0;
  if (!path || count <= 0 || !addrs || !sizes || !names) return;
  if (count > kPersistentOptionSlots) count = kPersistentOptionSlots;
  copy_cut(st.path, sizeof st.path, path);
  for (int i = 0; i < count; ++i) {
    PersistentOptionSlot& s = st.slots[i];
    s.addr = addrs[i];
    s.size = sizes[i] == 2 ? 2 : 1;
    copy_cut(s.name, sizeof s.name, names[i] ? names[i] : "");
    s.min = mins ? mins[i] : INT32_MIN;
    s.max = maxs ? maxs[i] : INT32_MAX;
  }
  st.have_file = st.fopen = st.matched = st.rejected = st.version_rejected = 0;
  // Clears all the slots, not just the armed ones, so no value survives from an earlier arming.
  for (PersistentOptionSlot& s : st.slots) {
    s.valid = false;
    s.value = 0;
  }
  // Set before the file is opened: with no file yet, the options stay armed and the exit writer
  // can create the first one.
  st.count = count;

  FILE* f = std::fopen(st.path, "r");
  if (!f) return;
  st.fopen = 1;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '#' || line[0] == '\r' || line[0] == '\n') continue;
    char* eq = std::strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    // Base from the prefix: decimal, 0x hexadecimal, leading 0 octal; trailing text ignored.
    long long value = std::strtoll(eq + 1, nullptr, 0);
    if (std::strcmp(line, "format_version") == 0) {
      if (value > 1) {
        // A newer format discards even values accepted from earlier lines; have_file stays 0, so
        // lookups return their fallback.
        st.version_rejected = 1;
        for (PersistentOptionSlot& s : st.slots) s.valid = false;
        st.matched = 0;
        std::fclose(f);
        return;
      }
      continue;
    }
    for (int i = 0; i < st.count; ++i) {
      PersistentOptionSlot& s = st.slots[i];
      // Exact match, with no trimming of spaces. Names were cut to 31 characters when armed, and
      // the writer emits that cut form, so long names still match on the next run.
      if (std::strcmp(line, s.name) != 0) continue;
      // strtoll saturates on overflow, so a huge number still falls outside the 32-bit bounds. A
      // rejected line leaves any value accepted earlier for that slot in place.
      if (value < s.min || value > s.max) {
        st.rejected++;
      } else {
        // Negative values are kept as two's complement: -1 becomes 0xFFFFFFFF, of which a one-byte
        // option later stores 0xFF.
        s.value = static_cast<uint32_t>(value);
        s.valid = true;
        // Counts accepted lines, so a name repeated in the file adds more than one, and its last
        // accepted value wins.
        st.matched++;
      }
      break;
    }
  }
  std::fclose(f);
  // Means that at least one value was accepted, whereas fopen only says that the file could be
  // opened.
  st.have_file = st.matched > 0;
}

uint32_t get_persistent_option(uint32_t addr, uint32_t fallback) {
  const PersistentOptionsStore& st = g_persistent_options;
  if (!st.have_file) return fallback;
  // The first slot at the address decides, even when it holds no valid value.
  for (int i = 0; i < st.count; ++i)
    if ((st.slots[i].addr & 0x1FFFFFFFu) == (addr & 0x1FFFFFFFu)) return st.slots[i].valid ? st.slots[i].value : fallback;
  return fallback;
}

void persistent_options_set_ram(uint8_t* ram, uint32_t size) {
  // Only the pointer is kept, so the buffer must outlive every later read, including the exit
  // writer's. Null returns to the bus RAM.
  s_ram_override = ram;
  s_ram_override_size = size;
}

int apply_persistent_options() {
  const PersistentOptionsStore& st = g_persistent_options;
  if (!st.have_file) return 0;
  int applied = 0;
  for (int i = 0; i < st.count; ++i) {
    const PersistentOptionSlot& s = st.slots[i];
    if (!s.valid) continue;
    bool ok = true;
    // Every byte is checked before any is written, so a halfword is never half applied.
    for (int b = 0; b < s.size; ++b) ok = ok && ram_byte(s.addr + static_cast<uint32_t>(b)) != nullptr;
    if (!ok) continue;
    for (int b = 0; b < s.size; ++b)
      *ram_byte(s.addr + static_cast<uint32_t>(b)) = static_cast<uint8_t>(s.value >> (8 * b));
    // The bus is told only about writes to its own RAM, not to an override buffer.
    if (!s_ram_override) ram_mark_dirty(s.addr, s.size);
    applied++;
  }
  return applied;
}

void write_persistent_options() {
  const PersistentOptionsStore& st = g_persistent_options;
  if (st.count == 0) return;
  uint32_t current[kPersistentOptionSlots];
  bool any = false;
  for (int i = 0; i < st.count; ++i) {
    current[i] = read_current(st.slots[i]);
    any = any || current[i] != 0;
  }
  // Once values were loaded, all zeros are written too, so options switched to 0 replace the older
  // saved ones.
  if (!any && !st.have_file) return;
  std::string text = "# Persistent game options (issue #5). Written by the runtime on exit.\n";
  text += fmt::format("format_version={}\n", 1);
  // Every armed option is written from RAM, including those whose saved value was missing or
  // rejected.
  for (int i = 0; i < st.count; ++i) text += fmt::format("{}={}\n", st.slots[i].name, current[i]);
  atomic_write_file(st.path, text.data(), text.size(), nullptr);  // gives up silently, as at exit nobody can be told
}

int persistent_options_json(char* buffer, size_t capacity) {
  const PersistentOptionsStore& st = g_persistent_options;
  std::string path = st.path;
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string out = fmt::format(
      "{{\"count\":{},\"have_file\":{},\"fopen\":{},\"matched\":{},\"rejected\":{},\"version_rejected\":{},"
      "\"format_version\":{},\"path\":\"{}\",\"fields\":[",
      st.count, st.have_file, st.fopen, st.matched, st.rejected, st.version_rejected, 1, json_escape(path));
  for (int i = 0; i < st.count; ++i) {
    const PersistentOptionSlot& s = st.slots[i];
    out += fmt::format(
        "{}{{\"name\":\"{}\",\"addr\":\"0x{:08X}\",\"size\":{},\"min\":{},\"max\":{},\"loaded\":{},\"valid\":{},\"cur\":{}}}",
        i ? "," : "", json_escape(s.name), s.addr, s.size, s.min, s.max, s.value, s.valid ? 1 : 0, read_current(s));
  }
  out += "]}";
  // A null buffer or zero capacity just measures. Otherwise one byte is reserved for the
  // terminator: capacity 16 holds 15 characters, and a result of 16 or more means the text was
  // cut.
  if (buffer && capacity > 0) {
    size_t n = out.size() < capacity - 1 ? out.size() : capacity - 1;
    std::memcpy(buffer, out.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int>(out.size());
}
