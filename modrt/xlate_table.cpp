// Translation tables: the TOML files of the translations directory, the language in force and
// the reload when it changes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <toml.hpp>

#include "config/config_internal.h"
#include "config/env_table.h"
#include "modrt/mod_hooks.h"
#include "modrt/xlate.h"
#include "modrt/xlate_internal.h"

namespace fs = std::filesystem;

// Shared by the hook, the passes, the loader and the debug command. The lists and captured strings
// are used under `lock`; the flags and counters are atomics, so the hook can leave early without
// locking.
TranslationTable g_translation_table;

namespace {

// The language applies unless it is empty, "jp" or "off" (exact comparisons).
bool language_applies(const std::string& language) {
  return !language.empty() && language != "jp" && language != "off";
}

// Worded with an article to fit read_array's message, as in "element 2 is an integer, not a
// table".
const char* type_name(const toml::value& v) {
  switch (v.type()) {
    case toml::value_t::boolean: return "a boolean";
    case toml::value_t::integer: return "an integer";
    case toml::value_t::floating: return "a float";
    case toml::value_t::string: return "a string";
    case toml::value_t::offset_datetime:
    case toml::value_t::local_datetime:
    case toml::value_t::local_date:
    case toml::value_t::local_time: return "a date or time";
    case toml::value_t::array: return "an array";
    case toml::value_t::table: return "a table";
    default: return "empty";
  }
}

// The pointer leads into `t` and is valid no longer than that table; null means the key is absent.
const toml::value* member(const toml::table& t, const char* key) {
  const auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

// A key of another type than the one read counts as present and gives the default.
std::string string_or_empty(const toml::table& t, const char* key) {
  const toml::value* v = member(t, key);
  return v && v->is_string() ? v->as_string().str : std::string();
}
// A float such as 1.0 is not converted and gives the fallback as well.
int64_t integer_or(const toml::table& t, const char* key, int64_t fallback) {
  const toml::value* v = member(t, key);
  return v && v->is_integer() ? v->as_integer() : fallback;
}

// The text in the language in force (a present key of another type gives nothing), else "en".
std::string element_text(const toml::table& t, const std::string& language) {
  // A key that is present but empty does not fall back: with language "fr", fr = "" and en = "Yes"
  // give "", and the readers then drop the element.
  if (const auto it = t.find(language); it != t.end()) return it->second.is_string() ? it->second.as_string().str : "";
  return string_or_empty(t, "en");
}

// For a table entry, kNul means "end as the guest's own string did", because
// translate_guest_text_active replaces it with the terminator it found. For an in-place message it
// means a real 0x00 after the text.
TextTerminator terminator_of(const toml::table& t) {
  const toml::value* v = member(t, "term");
  if (!v || !v->is_string()) return TextTerminator::kNul;
  const std::string& s = v->as_string().str;
  if (s == "ffff" || s == "FFFF") return TextTerminator::kFfff;
  if (s == "none") return TextTerminator::kNone;
  return TextTerminator::kNul;
}

// What one file adds; merged into the new lists only when the whole file could be read.
struct FileLoad {
  // Kept in file order, duplicates included, so that the merge lets the later one win.
  std::vector<std::pair<uint64_t, TranslationEntry>> entries;
  TranslationLists lists;  // everything but the entries
  size_t glyphs = 0, patches = 0;
};

// A file's problem: the key and what is wrong with it.
struct FileProblem {
  std::string key, problem;
};

// An element without usable source bytes or text is dropped silently and the rest of the file
// still counts. One with a `ram_addr` serves twice: as an entry found by hash and as a message
// written at that address.
void read_entry(const toml::table& t, const std::string& language, FileLoad& out) {
  if (!member(t, "src_hex")) return;
  std::vector<uint8_t> source = parse_hex_bytes(string_or_empty(t, "src_hex"));
  if (source.empty()) return;
  std::string text = element_text(t, language);
  if (text.empty()) return;
  const TextTerminator term = terminator_of(t);
  const uint32_t ram_addr = static_cast<uint32_t>(integer_or(t, "ram_addr", 0));
  // The message takes copies, and must do so before the next line moves `text` away.
  if (ram_addr != 0) out.lists.inplace_messages.push_back(InPlaceMessage{ram_addr, source, text, term, false});
  out.entries.emplace_back(xlate_hash(source.data(), source.size()), TranslationEntry{std::move(text), term});
}

void read_glyph_label(const toml::table& t, const std::string& language, FileLoad& out) {
  const uint32_t address = static_cast<uint32_t>(integer_or(t, "addr", 0));
  if (address == 0) return;
  std::vector<uint8_t> source = parse_hex_bytes(string_or_empty(t, "src_hex"));
  if (source.empty()) return;
  std::string text = element_text(t, language);
  if (text.empty()) return;
  // The width is the room in bytes at the address and defaults to the source length. It may not be
  // smaller, since the whole source is compared inside that range. Of an odd width, such as 5, the
  // pass fills 4 bytes, two characters.
  const uint32_t width = static_cast<uint32_t>(integer_or(t, "width", static_cast<int64_t>(source.size())));
  if (width == 0 || width < source.size()) return;
  out.lists.glyph_labels.push_back(GlyphLabel{address, width, std::move(source), std::move(text), false});
  ++out.glyphs;
}

void read_vram_patch(const toml::table& t, const std::string& language, FileLoad& out) {
  VramPatch p;
  p.source = parse_hex_halfwords(string_or_empty(t, "src_hex"));
  // Positions are signed 32-bit; the bounds are checked without overflow.
  const int64_t x = static_cast<int32_t>(static_cast<uint32_t>(integer_or(t, "x", -1)));
  // The defaults, -1 for a position and 0 for a size, make a missing key fail the bounds test
  // below. A value of 0xFFFFFFFF becomes -1 and fails too.
  const int64_t y = static_cast<int32_t>(static_cast<uint32_t>(integer_or(t, "y", -1)));
  const int64_t w = static_cast<int32_t>(static_cast<uint32_t>(integer_or(t, "w", 0)));
  const int64_t h = static_cast<int32_t>(static_cast<uint32_t>(integer_or(t, "h", 0)));
  // For language "fr" the key is "fr_hex"; "en_hex" is used when that key is absent, not when it
  // is malformed.
  const std::string own = language + "_hex";
  if (const toml::value* v = member(t, own.c_str()))
    p.replacement = v->is_string() ? parse_hex_halfwords(v->as_string().str) : std::vector<uint16_t>();
  else
    p.replacement = parse_hex_halfwords(string_or_empty(t, "en_hex"));
  // In 64 bits x = 2147483647 with w = 1 sums to 2147483648 and is refused, where a 32-bit sum
  // would overflow.
  if (x < 0 || y < 0 || w < 1 || h < 1 || x + w > 1024 || y + h > 512) return;
  const size_t count = static_cast<size_t>(w * h);
  // xlate_apply_vram_patches indexes both arrays by row * width + col without a check and depends
  // on this one. A 16 by 8 patch needs 128 halfwords, that is 512 hex digits, in each.
  if (p.source.size() != count || p.replacement.size() != count) return;
  p.x = static_cast<int32_t>(x);
  p.y = static_cast<int32_t>(y);
  p.width = static_cast<int32_t>(w);
  p.height = static_cast<int32_t>(h);
  out.lists.vram_patches.push_back(std::move(p));
  ++out.patches;
}

// No source bytes are read, as the separator pass itself looks for 0x40 0x81 at the address. The
// unnamed language parameter is there to match ElementReader.
void read_separator(const toml::table& t, const std::string&, FileLoad& out) {
  const uint32_t address = static_cast<uint32_t>(integer_or(t, "addr", 0));
  if (address != 0) out.lists.separators.push_back(MessageSeparator{address, false});
}

using ElementReader = void (*)(const toml::table&, const std::string&, FileLoad&);

// Reads every element of one of the four arrays; an element that is not a table is a problem.
bool read_array(const toml::table& root, const char* key, ElementReader reader, const std::string& language,
                FileLoad& out, FileProblem* problem) {
  const toml::value* v = member(root, key);
  // A missing key, or one that is not an array, is no problem: the file adds nothing of that kind.
  if (!v || !v->is_array()) return true;
  const toml::array& elements = v->as_array();
  for (size_t i = 0; i < elements.size(); ++i) {
    // One bad element refuses the whole file. Elements read before it are already in `out`, so the
    // caller has to discard that. The message counts from 1.
    if (!elements[i].is_table()) {
      *problem = {key, "element " + std::to_string(i + 1) + " is " + type_name(elements[i]) + ", not a table"};
      return false;
    }
    reader(elements[i].as_table(), language, out);
  }
  return true;
}

bool read_file(const toml::value& document, const std::string& language, bool applies, FileLoad& out,
               FileProblem* problem) {
  if (!document.is_table()) return true;
  const toml::table& root = document.as_table();
  // Entries are read even when the language does not apply, so captured strings can still be
  // marked as having a translation. The other arrays serve just the patching and are skipped then.
  if (!read_array(root, "entry", read_entry, language, out, problem)) return false;
  if (!applies) return true;
  return read_array(root, "glyph_label", read_glyph_label, language, out, problem) &&
         read_array(root, "vram_patch", read_vram_patch, language, out, problem) &&
         read_array(root, "msg_sep", read_separator, language, out, problem);
}

template <typename T>
void append(std::vector<T>& to, std::vector<T>& from) {
  for (T& item : from) to.push_back(std::move(item));
}

// Changes one bit and leaves the others. The fetch operations return the value from before the
// change, so the bit is applied again to get `now`. Release order pairs with the acquire load in
// translate_guest_text_active: a hook that sees the bit also sees what was stored before it.
void store_flag(uint8_t bit, bool on) {
  install_mod_slots();
  uint8_t now;
  if (on)
    now = uint8_t(g_translation_table.flags.fetch_or(bit, std::memory_order_release) | bit);
  else
    now = uint8_t(g_translation_table.flags.fetch_and(static_cast<uint8_t>(~bit), std::memory_order_release) & ~bit);
  // The strings of calls the interpreter follows inside its runs reach the hook too.
  mod_hooks_watch_text_calls((now & (kXlateApply | kXlateCapture)) != 0);
}

// Freshly loaded records are all still to be tried, so each pending count starts at the list size;
// at 0 the hook would not run the pass. `vram_patch_count` does not go down as patches apply: it
// lets uploads return before locking when there are none.
void set_pending_counts(TranslationTable& t) {
  t.glyph_pending.store(static_cast<int>(t.lists.glyph_labels.size()), std::memory_order_relaxed);
  t.vram_patch_count.store(static_cast<int>(t.lists.vram_patches.size()), std::memory_order_relaxed);
  t.inplace_pending.store(static_cast<int>(t.lists.inplace_messages.size()), std::memory_order_relaxed);
  t.separator_pending.store(static_cast<int>(t.lists.separators.size()), std::memory_order_relaxed);
}

// The VRAM bit needs both a language that applies and at least one patch; turning apply off clears
// the two bits.
void set_apply(TranslationTable& t, bool apply) {
  store_flag(kXlateVramArmed, apply && !t.lists.vram_patches.empty());
  store_flag(kXlateApply, apply);
}

// An unset variable and an empty one both give "", so callers treat them alike.
std::string env_text(EnvVar var) {
  const char* v = env_raw(var);
  return v ? v : "";
}

}  // namespace

// Takes no lock, and must not: init_translation calls it while holding the lock.
void set_translation_capture(bool on) { store_flag(kXlateCapture, on); }

// Takes bare digit pairs, without separators or prefix. One bad pair makes the whole result empty,
// which callers treat like a missing value. A single digit left at the end is ignored: "81A" gives
// one byte, 0x81.
std::vector<uint8_t> parse_hex_bytes(const std::string& text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// The low byte comes first, so "3412" gives 0x1234. An odd number of bytes, as in "341256", gives
// an empty result.
std::vector<uint16_t> parse_hex_halfwords(const std::string& text) {
  const std::vector<uint8_t> bytes = parse_hex_bytes(text);
  if (bytes.empty() || bytes.size() % 2 != 0) return {};
  std::vector<uint16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return out;
}

// FNV-1a steps (xor, then multiply) from a start value of its own. read_entry hashes the source
// bytes of the files with it and the hook hashes the guest's strings, so a change here must reach
// both sides. Length 0 returns the start value.
uint64_t xlate_hash(const uint8_t* bytes, size_t length) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (size_t i = 0; i < length; ++i) {
    h ^= bytes[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

// The caller holds the lock. The pointer leads into the current lists and dies with the next load,
// so copy the entry before unlocking.
const TranslationEntry* find_translation(uint64_t hash) {
  const auto& entries = g_translation_table.lists.entries;
  const auto it = entries.find(hash);
  return it == entries.end() ? nullptr : &it->second;
}

// The caller holds the lock. Old lists go first, so a load that ends early leaves no translations.
// New records start as not done, and text or pixels already written to the guest are not put back.
void load_translations() {
  TranslationTable& t = g_translation_table;
  // 1. Every table is emptied; captured strings, capture and the counters stay.
  t.lists = TranslationLists{};
  set_pending_counts(t);
  // The early returns below skip the marking at the end, so the old marks must go now.
  for (auto& [hash, c] : t.captured) c.translated = false;
  // 2. No directory: untranslated, silently.
  if (t.directory.empty()) {
    set_apply(t, false);
    return;
  }
  const fs::path dir(t.directory);
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  // Tested before `ec`, because a missing directory may set `ec` as well and would then print a
  // message.
  if (status.type() == fs::file_type::not_found) {
    set_apply(t, false);
    return;
  }
  if (ec) {
    std::fprintf(stderr, "[xlate] %s: %s; no translations loaded\n", t.directory.c_str(), ec.message().c_str());
    set_apply(t, false);
    return;
  }
  // 3-5. The files in listing order, each read whole before it joins the new lists.
  const bool applies = language_applies(t.language);
  TranslationLists fresh;
  size_t entries = 0, glyphs = 0, patches = 0, files = 0;
  std::error_code open_ec, step_ec;
  fs::directory_iterator it(dir, open_ec);  // an error here gives an empty listing
  // With an error code the step does not throw; its error is reported after the loop. Listing
  // order is unspecified, so which of two files with the same source wins is too.
  for (; !open_ec && it != fs::directory_iterator(); it.increment(step_ec)) {
    const fs::path path = it->path();
    const std::string name = path.string();
    // The comparison is exact: "a.TOML" is passed over, and so is a file named just ".toml", which
    // has no extension.
    if (path.extension() != ".toml") continue;
    std::error_code file_ec;
    const bool regular = fs::is_regular_file(path, file_ec);  // links followed
    // A link whose target is gone is not an error here; it falls through to the test for a regular
    // file and is skipped silently.
    if (file_ec && file_ec != std::errc::no_such_file_or_directory) {
      std::fprintf(stderr, "[xlate] %s: %s; file skipped\n", name.c_str(), file_ec.message().c_str());
      continue;
    }
    if (!regular) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "[xlate] %s: cannot be opened; file skipped\n", name.c_str());
      continue;
    }
    // Bytes that are not UTF-8 make the parser read past its buffer; such a file is not TOML.
    if (!cfg::toml_file_utf8_error(name).empty()) continue;
    toml::value document;
    try {
      document = toml::parse(in, name);
    } catch (const std::exception&) {
      continue;  // not TOML: skipped without a message
    }
    // Made anew for each file, so a refused file leaves nothing behind.
    FileLoad load;
    FileProblem problem;
    if (!read_file(document, t.language, applies, load, &problem)) {
      std::fprintf(stderr, "[xlate] %s: %s: %s; file skipped\n", name.c_str(), problem.key.c_str(),
                   problem.problem.c_str());
      continue;
    }
    ++files;
    // Counts elements, not distinct sources: the same string in two files adds 2 here but fills
    // one slot of the map, so the logged number can exceed the one "stats" shows.
    entries += load.entries.size();
    glyphs += load.glyphs;
    patches += load.patches;
    // Assignment lets a later duplicate replace an earlier one. The lists below are simply joined
    // and keep duplicates.
    for (auto& [hash, entry] : load.entries) fresh.entries[hash] = std::move(entry);
    append(fresh.glyph_labels, load.lists.glyph_labels);
    append(fresh.vram_patches, load.lists.vram_patches);
    append(fresh.inplace_messages, load.lists.inplace_messages);
    append(fresh.separators, load.lists.separators);
  }
  if (step_ec)
    std::fprintf(stderr, "[xlate] %s: %s; listing ended early\n", t.directory.c_str(), step_ec.message().c_str());
  // 6-8.
  t.lists = std::move(fresh);
  // Must follow the move, as it reads the sizes of the new lists.
  set_pending_counts(t);
  const TranslationLists& l = t.lists;
  set_apply(t, applies && (!l.entries.empty() || !l.glyph_labels.empty() || !l.vram_patches.empty() ||
                           !l.inplace_messages.empty() || !l.separators.empty()));
  // Done even with apply off: the mark says that a table has the string, not that it is being
  // replaced.
  for (auto& [hash, c] : t.captured) c.translated = find_translation(hash) != nullptr;
  // 9.
  std::fprintf(stderr,
               "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) in "
               "%s (lang=%s apply=%s)\n",
               entries, glyphs, patches, l.inplace_messages.size(), files, t.directory.c_str(), t.language.c_str(),
               t.apply() ? "on" : "off");
}

// PSX_LANG wins over the argument, and the argument over the language already set. An empty base
// directory keeps the old one. The files are read even if nothing changed.
void init_translation(const char* base_directory, const char* language) {
  TranslationTable& t = g_translation_table;
  std::lock_guard<std::mutex> hold(t.lock);
  const std::string env_language = env_text(EnvVar::PSX_LANG);
  if (!env_language.empty())
    t.language = env_language;
  else if (language && *language)
    t.language = language;
  if (base_directory && *base_directory) t.directory = (fs::path(base_directory) / "translations").string();
  // Just the first character counts: "0" turns capture off, "1" on, and anything else leaves it as
  // it was.
  if (const char* v = env_raw(EnvVar::PSX_XLATE_CAPTURE)) {
    if (v[0] == '0') set_translation_capture(false);
    if (v[0] == '1') set_translation_capture(true);
  }
  load_translations();
}

// Reads the files afresh without touching the shared table or its lock, so it does not depend on
// init_translation. A missing directory gives an empty list.
std::vector<std::string> translation_languages(const char* base_directory) {
  std::vector<std::string> found;
  if (!base_directory || !*base_directory) return found;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(fs::path(base_directory) / "translations", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().extension() == ".toml" && it->is_regular_file(ec)) files.push_back(it->path());
  // Directory order is unspecified; sorting makes the order in which files contribute languages
  // repeatable.
  std::sort(files.begin(), files.end());
  // Accepts a code of 1 to 15 letters and hyphens, once. This also drops keys with an underscore
  // or digit.
  auto add = [&found](std::string code) {
    if (code.empty() || code.size() > 15) return;
    for (char c : code)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return;
    if (std::find(found.begin(), found.end(), code) == found.end()) found.push_back(std::move(code));
  };
  for (const fs::path& file : files) {
    toml::value doc;
    try {
      doc = toml::parse(file.string());
    } catch (const std::exception&) {
      continue;
    }
    if (!doc.is_table()) continue;
    for (const char* array : {"entry", "glyph_label", "vram_patch", "msg_sep"}) {
      const auto a = doc.as_table().find(array);
      if (a == doc.as_table().end() || !a->second.is_array()) continue;
      for (const toml::value& e : a->second.as_array()) {
        if (!e.is_table()) continue;
        for (const auto& [key, value] : e.as_table()) {
          if (!value.is_string() || key == "src_hex" || key == "term") continue;
          // "fr_hex" has 6 characters and "_hex" at 2, which is 6 - 4, so it yields "fr".
          // "src_hex" was excluded above, or "src" would pass for a language.
          const size_t hex = key.size() > 4 ? key.rfind("_hex") : std::string::npos;
          add(hex != std::string::npos && hex == key.size() - 4 ? key.substr(0, hex) : key);
        }
      }
    }
  }
  return found;
}

// While PSX_LANG is set it decides, whatever is asked for. Null counts as empty, which turns
// translation off.
void set_translation_language(const char* language) {
  TranslationTable& t = g_translation_table;
  const std::string env_language = env_text(EnvVar::PSX_LANG);
  const std::string wanted = !env_language.empty() ? env_language : std::string(language ? language : "");
  std::lock_guard<std::mutex> hold(t.lock);
  // An unchanged language must not reload, since that would reset the done marks of the patches.
  if (wanted == t.language) return;
  t.language = wanted;
  load_translations();
}

// Unlike a reload, this also drops the captured strings, the counters and the directory, so
// load_translations finds nothing until init_translation names a directory again.
void reset_translation() {
  TranslationTable& t = g_translation_table;
  std::lock_guard<std::mutex> hold(t.lock);
  t.language = "en";
  t.directory.clear();
  t.flags.store(0);
  t.lists = TranslationLists{};
  t.glyph_pending = t.vram_patch_count = t.inplace_pending = t.separator_pending = 0;
  t.captured.clear();
  t.calls = 0;
  t.hits = 0;
  xlate::clear_recent_copies();
  xlate::forget_switches();
}
