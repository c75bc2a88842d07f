// Typed TOML access and small helpers shared by the game.toml readers.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "config/config_internal.h"
#include "config/runtime_options.h"

namespace cfg {

// Reads typed values out of a parsed TOML tree and turns a mismatch into a runtime_error that
// names table and key. The typed getters test the type first and, when it is wrong, provoke the
// TOML library's own failure to borrow its description. Lookups by key pass through has, which
// notes them in the log active on the thread, while ordered_keys notes a table as a whole. The
// remaining helpers check a file's bytes before parsing, resolve paths and convert lists.
void throw_lookup_error(const std::string& table, const std::string& key, const char* what) {
  if (key.empty()) throw std::runtime_error(fmt::format("[{}]: {}", table, what));
  throw std::runtime_error(fmt::format("[{}] {}: {}", table, key, what));
}

namespace {
template <typename T>
[[noreturn]] void throw_type(const toml::value& v, const std::string& table, const std::string& key) {
  try {
    (void)toml::get<T>(v);
  } catch (const std::exception& e) {
    throw_lookup_error(table, key, e.what());
  }
  // toml::get accepted a value the caller's type test refused; report it in our own words.
  throw_lookup_error(table, key, "value has the wrong TOML type");
}
}  // namespace

std::string toml_file_utf8_error(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t line = 1;
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    // len stays 0 for a stray continuation byte or a lead byte from 0xF8 up, and that alone makes
    // the test below fail.
    size_t len = 0;
    // min is the smallest code point that needs this many bytes. It catches overlong forms: 0xC0
    // 0x80 decodes to 0, which is below 0x80.
    uint32_t cp = 0, min = 0;
    if (b < 0x80) {
      if (b == '\n') ++line;
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    // The length is tested before any continuation byte is read, so a sequence cut off by the end
    // of the file is refused without reading past the text.
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    // The bytes can have the right shape and still fail here: 0xED 0xA0 0x80 decodes to 0xD800, a
    // surrogate.
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok)
      return fmt::format("byte {} (0x{:02X}, line {}) is not UTF-8 text, which TOML files must be", i,
                         unsigned(b), line);
    i += len;
  }
  return "";
}

namespace {
// Null means that lookups on this thread are not noted.
thread_local KeyLog* t_key_log = nullptr;
}

KeyLog::KeyLog() { t_key_log = this; }
KeyLog::~KeyLog() {
  // A log built later on the same thread has taken over the pointer, and ending the earlier one
  // must not switch it off. The earlier log is not put back when the later one ends.
  if (t_key_log == this) t_key_log = nullptr;
}

bool has(const toml::value& t, const std::string& key, const std::string& table) {
  if (!t.is_table()) throw_type<toml::table>(t, table, "");
  // The log stores the address of the table node, so its entries mean something only while the
  // parsed tree stays in place.
  if (t_key_log) t_key_log->asked.emplace(&t, key);
  return t.as_table().count(key) != 0;
}

// The returned reference points into the tree that holds t and must not outlive it.
const toml::value& at(const toml::value& t, const std::string& key, const std::string& table) {
  if (!has(t, key, table)) {
    // toml::find is called only for the message it throws; the throw after the block covers the
    // case where it returns.
    try {
      (void)toml::find(t, key);
    } catch (const std::exception& e) {
      throw_lookup_error(table, key, e.what());
    }
    throw_lookup_error(table, key, "required key is missing");
  }
  return t.as_table().at(key);
}

bool as_bool(const toml::value& v, const std::string& table, const std::string& key) {
  if (!v.is_boolean()) throw_type<bool>(v, table, key);
  return v.as_boolean();
}

int64_t as_int(const toml::value& v, const std::string& table, const std::string& key) {
  if (!v.is_integer()) throw_type<toml::integer>(v, table, key);
  return v.as_integer();
}

double as_number(const toml::value& v, const std::string& table, const std::string& key) {
  if (v.is_integer()) return static_cast<double>(v.as_integer());
  if (!v.is_floating()) throw_type<toml::floating>(v, table, key);
  return v.as_floating();
}

const std::string& as_str(const toml::value& v, const std::string& table, const std::string& key) {
  if (!v.is_string()) throw_type<std::string>(v, table, key);
  return v.as_string().str;
}

const toml::array& as_array(const toml::value& v, const std::string& table, const std::string& key) {
  if (!v.is_array()) throw_type<toml::array>(v, table, key);
  return v.as_array();
}

int32_t int32_key(const toml::value& t, const std::string& key, const std::string& table) {
  int64_t v = as_int(at(t, key, table), table, key);
  if (!fits_i32(v))
    throw std::runtime_error(fmt::format("[{}] {} does not fit a 32-bit integer: {}", table, key, v));
  return static_cast<int32_t>(v);
}

// Bytes outside A to Z stay as they are, so UTF-8 text survives and the locale has no influence.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::vector<std::string> ordered_keys(const toml::value& t) {
  if (t_key_log) t_key_log->walked.insert(&t);
  struct Item {
    std::string key;
    uint64_t line, column;
  };
  std::vector<Item> items;
  for (const auto& [k, v] : t.as_table()) {
    toml::source_location loc = v.location();
    items.push_back({k, loc.line(), loc.column()});
  }
  // Position comes from the value, not the key. The key's text settles ties, so the result does
  // not depend on the order in which the table is walked.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.line != b.line) return a.line < b.line;
    if (a.column != b.column) return a.column < b.column;
    return a.key < b.key;
  });
  std::vector<std::string> out;
  out.reserve(items.size());
  for (auto& it : items) out.push_back(std::move(it.key));
  return out;
}

std::filesystem::path resolve_path(const std::filesystem::path& root, const std::string& text) {
  std::filesystem::path p(text);
  if (!p.has_root_directory()) p = root / p;
  // Still without a root directory here means that the project root was itself relative.
  if (!p.has_root_directory()) p = std::filesystem::absolute(p);
  return p;
}

std::vector<uint32_t> hex_list(const toml::value& v, const std::string& context,
                               const std::string& table, const std::string& key) {
  std::vector<uint32_t> out;
  for (const toml::value& e : as_array(v, table, key)) out.push_back(parse_hex_field(as_str(e, table, key), context));
  return out;
}

}  // namespace cfg
