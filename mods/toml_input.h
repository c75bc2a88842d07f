#pragma once
// Guarded parsing of the package system's TOML files (manifest.toml, state.toml). They come
// from outside, and the TOML library reads any size and recurses once per nesting level, so a
// file is refused before the library sees it when it is over 4 MiB, nests deeper than 64 levels
// or is not UTF-8 text (the library's report of such a byte can read outside its buffer).
#include <cstddef>
#include <filesystem>
#include <string_view>

#include <toml.hpp>

namespace CorvaelV4 {

inline constexpr size_t kTomlFileLimit = 4u << 20;
inline constexpr size_t kTomlNestingLimit = 64;

// The deepest nesting of the text: every part of a table header and of a dotted key, every
// array and every inline table adds a level. Text that is not valid TOML is measured as far as
// it goes and never under-counted.
size_t toml_nesting_depth(std::string_view text, size_t stop_after);

// Whether the text is well-formed UTF-8 (no over-long forms, surrogates or values past U+10FFFF).
bool is_utf8_text(std::string_view text);

// Reads and parses the file. Throws std::exception whose text is the reason without the path
// ("file is too large", "nesting too deep", the TOML library's own errors, ...); callers put the
// path in front.
toml::value parse_toml_file(const std::filesystem::path& path);

}  // namespace CorvaelV4
