#pragma once
// Filling the frame-generation capture slots by hand (tests and benchmarks): recorded operations
// appended as the executor's capture stores them, and the slots' memory given back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "render_gl/gl_framegen.h"

// Appends one recorded operation (op and byte count in an 8-byte head, then the words).
inline void gl_fg_append_command(GlFgSlot& s, uint16_t op, const std::vector<int32_t>& words) {
  const uint32_t bytes = uint32_t(words.size() * 4);
  const size_t need = s.command_used + 8 + bytes;
  if (need > s.command_capacity) {
    s.command_capacity = need * 2;
    s.commands = static_cast<uint8_t*>(std::realloc(s.commands, s.command_capacity));
  }
  if (s.offset_count == s.offset_capacity) {
    s.offset_capacity = s.offset_capacity ? 2 * s.offset_capacity : 1024;
    s.offsets = static_cast<uint32_t*>(std::realloc(s.offsets, size_t(s.offset_capacity) * 4));
  }
  const uint64_t head = uint64_t(op) | uint64_t(bytes) << 32;
  std::memcpy(s.commands + s.command_used, &head, 8);
  std::memcpy(s.commands + s.command_used + 8, words.data(), bytes);
  s.offsets[s.offset_count++] = uint32_t(s.command_used);
  s.command_used = need;
}

// Frees every slot's capture list and recorded operations.
inline void gl_fg_release_slots() { fg_release_slots(); }
