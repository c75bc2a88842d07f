// Guarded parsing of the package system's TOML files.
#include "mods/toml_input.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace CorvaelV4 {

namespace {

// Skips a string that starts at s[i] (a quote) and returns the index after it. Single-line
// strings also end at a line break (the parser stops there with a syntax error).
size_t skip_string(std::string_view s, size_t i) {
  const char q = s[i];
  const bool basic = q == '"';
  const size_t n = s.size();
  if (i + 2 < n && s[i + 1] == q && s[i + 2] == q) {  // multi-line
    for (i += 3; i < n; ++i) {
      if (basic && s[i] == '\\') {
        ++i;
      } else if (s[i] == q && i + 2 < n && s[i + 1] == q && s[i + 2] == q) {
        i += 3;
        for (int extra = 0; extra < 2 && i < n && s[i] == q; ++extra) ++i;  // content may end in quotes
        return i;
      }
    }
    return n;
  }
  for (++i; i < n; ++i) {
    if (s[i] == '\n') return i;
    if (basic && s[i] == '\\') {
      if (i + 1 < n && s[i + 1] != '\n') ++i;
    } else if (s[i] == q) {
      return i + 1;
    }
  }
  return n;
}

// Empty when the text is UTF-8, else where it is not.
std::string utf8_problem(std::string_view s) {
  size_t line = 1;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      line += b == '\n';
      ++i;
      continue;
    }
    const size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
    uint32_t cp = b & (0x7F >> len);
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = cp << 6 | (c & 0x3F);
    }
    // Over-long forms, surrogates and values past U+10FFFF are not UTF-8 either.
    ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
         !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) return "file is not UTF-8 text (byte " + std::to_string(i) + ", line " + std::to_string(line) + ")";
    i += len;
  }
  return "";
}

}  // namespace

bool is_utf8_text(std::string_view text) { return utf8_problem(text).empty(); }

size_t toml_nesting_depth(std::string_view s, size_t stop_after) {
  struct Frame {
    bool array;
    size_t depth;  // of an array's elements; of an inline table itself (its keys add their parts)
  };
  std::vector<Frame> stack;
  size_t header = 0;       // parts of the current [table] or [[array]] header
  size_t key_parts = 0;    // parts of the key being read
  size_t value_depth = 0;  // depth of the value being read
  size_t deepest = 0;
  bool key_mode = true, line_start = true;
  const auto note = [&](size_t d) { deepest = d > deepest ? d : deepest; };
  const size_t n = s.size();
  for (size_t i = 0; i < n && deepest <= stop_after;) {
    const char c = s[i];
    const size_t base = stack.empty() ? header : stack.back().depth;
    if (c == '\n') {
      if (stack.empty()) key_mode = true, key_parts = 0, line_start = true;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      if (key_mode && key_parts == 0) key_parts = 1;
      line_start = false;
      i = skip_string(s, i);
    } else if (key_mode && line_start && stack.empty() && c == '[') {
      const bool of_array = i + 1 < n && s[i + 1] == '[';
      size_t parts = 1;
      for (i += of_array ? 2 : 1; i < n && s[i] != ']' && s[i] != '\n';) {
        if (s[i] == '"' || s[i] == '\'') {
          i = skip_string(s, i);
        } else {
          parts += s[i] == '.';
          ++i;
        }
      }
      header = parts + of_array;
      note(header);
      line_start = false, key_parts = 0;
      if (i < n && s[i] == ']') ++i;
    } else if (c == '[' || c == '{') {
      // An array's elements sit one level below it; an inline table's keys add their own parts.
      // In a key neither is TOML; they are counted all the same.
      const size_t at = key_mode ? base + (key_parts ? key_parts : 1) : value_depth;
      const size_t d = c == '[' ? at + 1 : at;
      note(d);
      stack.push_back({c == '[', d});
      key_mode = c == '{', key_parts = 0, value_depth = d, line_start = false;
      ++i;
    } else if (c == ']' || c == '}' || c == ',') {
      if (c != ',' && !stack.empty()) stack.pop_back();
      if (!stack.empty()) {
        key_mode = !stack.back().array, key_parts = 0, value_depth = stack.back().depth;
      } else if (c != ',') {
        key_mode = false;  // the rest of the line after a top-level value
      }
      ++i;
    } else if (key_mode && c == '=') {
      value_depth = base + (key_parts ? key_parts : 1);
      note(value_depth);
      key_mode = false;
      ++i;
    } else {
      if (key_mode) {
        if (key_parts == 0) key_parts = 1;
        key_parts += c == '.';
      }
      line_start = false;
      ++i;
    }
  }
  return deepest;
}

toml::value parse_toml_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open file");
  std::string text;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > kTomlFileLimit) throw std::runtime_error("file is too large");
  }
  if (in.bad()) throw std::runtime_error("cannot read file");
  const std::string not_utf8 = utf8_problem(text);
  if (!not_utf8.empty()) throw std::runtime_error(not_utf8);
  if (toml_nesting_depth(text, kTomlNestingLimit) > kTomlNestingLimit) throw std::runtime_error("nesting too deep");
  std::istringstream stream(std::move(text));
  return toml::parse(stream, path.string());
}

}  // namespace CorvaelV4
