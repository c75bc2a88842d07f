#pragma once
// Readers of a debug request line and the small JSON writers the command handlers share.
//
// A request is one line of (mostly) JSON. There is no JSON parser: a key is looked up as the text
// "key" followed by a colon, anywhere in the line (so nested objects count), but never inside a
// quoted string value. Every reader is bounded by the line's NUL and by its output capacity.
#include <cstddef>
#include <cstdint>

// Position just after `"key"` and the colons and spaces that follow it, or null when the key is
// absent. Keys longer than 125 characters are never found.
const char* request_find_key(const char* line, const char* key);

// Signed 32-bit value of key: an optional opening quote, then a number with automatic base
// (decimal, 0x hexadecimal, leading 0 octal; a minus sign allowed), truncated to 32 bits.
// Absent key, or a value not starting with a digit or '-', gives def.
int32_t arg_int(const char* line, const char* key, int32_t def);

// Text value of key into out (cap bytes, always NUL-terminated when cap > 0). A quoted value is
// copied to its closing quote (escapes are not interpreted); a bare value to the first ',', '}',
// ' ' or the end, and a bare value of decimal digits only arrives as "0x" and its upper-case
// hexadecimal form. Returns out, or null when the key is absent (out is then untouched).
char* arg_str(const char* line, const char* key, char* out, size_t cap);

// Writes text as the inside of a JSON string ('"' and '\\' escaped, bytes below 0x20 as \u00xx),
// cut before the first piece that would not leave room for the NUL. Null text gives "".
void json_escape_into(char* out, size_t size, const char* text);

// Appends ["0x%08X",...] at *pos; elements stop once *pos comes within 16 bytes of the end.
void json_hex_array(char* buf, size_t size, size_t* pos, const uint32_t* values, size_t count);

// Address ranges "lo,hi; lo,hi" (automatic base, blanks allowed), reduced to 29 bits, lo < hi.
// Returns the count, -1 on a syntax error or an empty range, -2 when more than max.
int parse_address_ranges(const char* text, uint32_t (*pairs)[2], int max);

// Common window keys of ring dumps: seq_lo (default total - 1,048,576, or 0), seq_hi (default
// total), addr_lo (0), addr_hi (0xFFFFFFFF), count (256, clamped 1..2048).
void parse_ring_window_args(const char* line, uint64_t total, uint64_t* seq_lo, uint64_t* seq_hi,
                            uint32_t* addr_lo, uint32_t* addr_hi, int* count);

// Unsigned 64-bit number with automatic base from a whole text; false when it is not one.
bool parse_u64_auto(const char* text, uint64_t* out);

// A file name accepted by the commands that write files: 1..128 characters of [A-Za-z0-9._-],
// not starting with '.' (so no path separator, no "..", no hidden name).
bool debug_plain_file_name(const char* name);

// Hexadecimal address of key (an optional "0x" or "0X" prefix): the text read with arg_str into
// `cap` bytes (so a bare decimal number arrives as its hexadecimal form). False when the key is
// absent; digits stop at the first character that is not hexadecimal.
bool arg_hex(const char* line, const char* key, size_t cap, uint32_t* out);

// Number text of key with automatic base ("0x" hexadecimal, leading 0 octal, else decimal), read
// with arg_str into 32 bytes (so a bare number keeps its value). False when the key is absent; a
// text that does not start with a number reads 0, a negative one as its 64-bit two's complement.
bool arg_auto(const char* line, const char* key, uint64_t* out);
