#pragma once
// Typed TOML access shared by the game.toml readers. Types are strict: a boolean key takes a
// TOML boolean, an integer key a TOML integer, a text key a TOML string; fractional keys also
// take integers. A wrong type or a missing required key raises std::runtime_error whose text
// starts with "[<table>] <key>: " followed by the TOML library's own description (which carries
// the file and line); read_game_config puts the file's absolute path in front.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml.hpp>

struct GameConfig;

namespace cfg {

[[noreturn]] void throw_lookup_error(const std::string& table, const std::string& key, const char* what);

// True when `t` holds `key`. A `t` that is not a table raises the type error naming `table`.
bool has(const toml::value& t, const std::string& key, const std::string& table);
// The value of a required key.
const toml::value& at(const toml::value& t, const std::string& key, const std::string& table);

bool as_bool(const toml::value& v, const std::string& table, const std::string& key);
int64_t as_int(const toml::value& v, const std::string& table, const std::string& key);
double as_number(const toml::value& v, const std::string& table, const std::string& key);
const std::string& as_str(const toml::value& v, const std::string& table, const std::string& key);
const toml::array& as_array(const toml::value& v, const std::string& table, const std::string& key);

// Range check on the 64-bit value read as unsigned, so negative values fail every check with a
// lower bound of 0 or more.
inline bool in_range_u(int64_t v, uint64_t lo, uint64_t hi) {
  uint64_t u = static_cast<uint64_t>(v);
  return u >= lo && u <= hi;
}
inline bool fits_i32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// An integer key whose field is 32 bits wide: refused with "[<table>] <key> does not fit a
// 32-bit integer: <value>" instead of wrapping.
int32_t int32_key(const toml::value& t, const std::string& key, const std::string& table);

std::string lower_ascii(std::string s);

// The keys the readers look up, per table, while a KeyLog is active on this thread: every key
// asked for through `has` or `at` (present or not), and every table whose keys a reader walks
// itself (`ordered_keys`). What is in the file and was never asked for is unknown to the program.
struct KeyLog {
  std::set<std::pair<const toml::value*, std::string>> asked;
  std::set<const toml::value*> walked;
  KeyLog();
  ~KeyLog();
  KeyLog(const KeyLog&) = delete;
  KeyLog& operator=(const KeyLog&) = delete;
};
// Names on standard error, with its line and the nearest known name, every key and table of the
// game.toml document `root` that no reader asked for (the start goes on).
void report_unknown_keys(const toml::value& root, const KeyLog& log, const std::string& path);

// `players` of the game table outside 1..4 is named with the range and its line, and the nearest
// end of the range is used.
void check_player_count(int32_t& players, const toml::value& root, const std::string& path);

// Keys of a table in the order they stand in the file (by source position).
std::vector<std::string> ordered_keys(const toml::value& t);

// Path rule: absolute kept, relative appended to the project root, then made absolute.
std::filesystem::path resolve_path(const std::filesystem::path& root, const std::string& text);

// Array of hexadecimal strings, each element converted with `context` as its name.
std::vector<uint32_t> hex_list(const toml::value& v, const std::string& context,
                               const std::string& table, const std::string& key);

// TOML files are UTF-8 text. Empty when the file at `path` is (or cannot be read: the parser
// reports that itself), else a description naming the first byte that is not, for the reader's
// own error. Every reader checks before it parses: the TOML library's report of such a byte
// inside a literal string reads outside its own buffer.
std::string toml_file_utf8_error(const std::string& path);

// The [widescreen] table with its cull, bg2d, backdrop and dome sub-tables.
void read_widescreen_tables(GameConfig& c, const toml::value& root, const std::string& path);

}  // namespace cfg
