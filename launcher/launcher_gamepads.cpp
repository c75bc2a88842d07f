// The launcher shell's artwork textures and the gamepads it opens for navigation
// (see launcher_gamepads.h).
#include "launcher/launcher_gamepads.h"

#include <GL/gl.h>
#include <SDL3/SDL.h>
#include <stb_image.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hdtex/png_chunks.h"

namespace {

// Turns image files into RGBA pixels or GL textures, and keeps a fixed table of opened gamepads
// for the launcher to read. Both texture loaders go through upload and, like launcher_load_pixels,
// get their pixels from decode, which checks size limits before it decodes. The gamepad half
// shares s_slots: launcher_refresh_gamepads fills and empties it, and the button, rest and gyro
// queries look ids up there. An id therefore reads as unknown until a refresh has opened it.
constexpr int kMaxImageSide = 16384;
// 4096 x 4096 (64 MiB decoded): artwork larger than that is no artwork, and a file's header alone
// must not make the launcher decode gigabytes.
constexpr long long kMaxImagePixels = 4096LL * 4096;
// A file is read whole before it is decoded: room for the largest picture stored uncompressed.
constexpr uint64_t kMaxFileBytes = 128ull << 20;

// A null gamepad marks the slot as free; the other two fields mean something only while it is set.
// gyro_on records that this code switched the sensor on, so that it is switched off again.
struct GamepadSlot {
  uint32_t instance_id;
  SDL_Gamepad* gamepad;
  int32_t gyro_on;
};
GamepadSlot s_slots[kLauncherGamepadSlots];

// RGBA pixels of an image file, or null (unreadable, undecodable, empty, over 16,384 pixels a
// side or over 16,777,216 pixels, or a PNG whose chunks claim more bytes than the file has).
unsigned char* decode(const char* path, int* w, int* h) {
  *w = *h = 0;
  std::vector<uint8_t> bytes;
  if (!read_image_file(path, kMaxFileBytes, &bytes)) return nullptr;
  if (const std::string fault = png_chunk_fault(bytes.data(), bytes.size()); !fault.empty()) {
    std::fprintf(stderr, "corvael: launcher: picture %s refused: %s\n", path, fault.c_str());
    return nullptr;
  }
  int x = 0, y = 0, n = 0;
  unsigned char* px = nullptr;
  // stbi_info reads only the header, so an oversized picture is turned away before its pixels are
  // allocated. The product is taken in long long: 16384 x 1024 is exactly 16,777,216 and passes,
  // 16384 x 1025 does not. At the 128 MiB read limit the byte count still fits an int.
  if (stbi_info_from_memory(bytes.data(), int(bytes.size()), &x, &y, &n) && x > 0 && y > 0 && x <= kMaxImageSide &&
      y <= kMaxImageSide && (long long)x * y <= kMaxImagePixels)
    px = stbi_load_from_memory(bytes.data(), int(bytes.size()), &x, &y, &n, 4);
  // The decoder's own answer must agree with the header the limit was checked on.
  if (px && (x <= 0 || y <= 0 || x > kMaxImageSide || y > kMaxImageSide || (long long)x * y > kMaxImagePixels)) {
    stbi_image_free(px);
    px = nullptr;
  }
  if (!px) return nullptr;
  *w = x;
  *h = y;
  return px;
}

// Failure gives a zero texture name, which launcher_texture_free ignores. On return the context
// has texture 0 bound and an unpack alignment of 1, whatever was set before.
LauncherTexture upload(const char* path, bool keyed, int tolerance) {
  int w = 0, h = 0;
  unsigned char* px = decode(path, &w, &h);
  if (!px) return {0, 0, 0};
  if (keyed) {
    const int t = tolerance < 0 ? 0 : tolerance;
    const unsigned char kr = px[0], kg = px[1], kb = px[2];
    const size_t count = (size_t)w * (size_t)h;
    for (size_t i = 0; i < count; ++i) {
      unsigned char* p = px + i * 4;
      // The largest single channel difference decides. With key (255,0,255) and tolerance 10,
      // (250,8,255) differs by 8 and turns transparent, while (244,0,255) differs by 11 and keeps
      // its alpha.
      const int d = std::max({std::abs(p[0] - kr), std::abs(p[1] - kg), std::abs(p[2] - kb)});
      if (d <= t) p[3] = 0;
    }
  }
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // No mipmaps are uploaded, and GL's default minifying filter needs them; without this line the
  // texture would be incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, 0x812F /* GL_CLAMP_TO_EDGE */);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, 0x812F);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
  glBindTexture(GL_TEXTURE_2D, 0);
  // glTexImage2D has taken its own copy by now, so the decoded pixels can go.
  stbi_image_free(px);
  return {name, (uint32_t)w, (uint32_t)h};
}

// The sensor is switched off while the handle is still open. Clearing the whole slot afterwards is
// what makes it free for reuse.
void close_slot(GamepadSlot& s) {
  if (s.gamepad) {
    if (s.gyro_on) SDL_SetGamepadSensorEnabled(s.gamepad, SDL_SENSOR_GYRO, false);
    SDL_CloseGamepad(s.gamepad);
  }
  s = {};
}

// The handle is tested as well as the id, so a cleared slot, whose id is 0, never matches.
GamepadSlot* slot_of(uint32_t id) {
  for (GamepadSlot& s : s_slots)
    if (s.gamepad && s.instance_id == id) return &s;
  return nullptr;
}

}  // namespace

LauncherTexture launcher_texture_load(const char* path) { return upload(path, false, 0); }

LauncherTexture launcher_texture_load_keyed(const char* path, int tolerance) { return upload(path, true, tolerance); }

// Zeroing the name makes a second call on the same struct do nothing; width and height keep their
// values.
void launcher_texture_free(LauncherTexture* t) {
  if (!t || !t->texture) return;
  GLuint name = t->texture;
  glDeleteTextures(1, &name);
  t->texture = 0;
}

// On failure the sizes are set to 0. Either size pointer may be null, and a non-null result goes
// back through launcher_free_pixels.
unsigned char* launcher_load_pixels(const char* path, int* width, int* height) {
  int w = 0, h = 0;
  unsigned char* px = decode(path, &w, &h);
  if (width) *width = w;
  if (height) *height = h;
  return px;
}

void launcher_free_pixels(unsigned char* pixels) {
  if (pixels) stbi_image_free(pixels);
}

// Returns how many pads are listed, which can exceed the number opened. Capacity is clamped to
// 1..8, so info needs room for at least one entry even when 0 is passed.
int launcher_refresh_gamepads(LauncherGamepadInfo* info, int capacity, int want_gyro) {
  if (!info) return 0;
  capacity = std::clamp(capacity, 1, kLauncherGamepadSlots);
  std::memset(info, 0, sizeof(LauncherGamepadInfo) * (size_t)capacity);
  int count = 0;
  SDL_JoystickID* ids = SDL_GetGamepads(&count);
  // When SDL gives no list this is 0, and the closing pass below then empties every slot.
  const int filled = ids ? std::min(count, capacity) : 0;
  for (int i = 0; i < filled; ++i) {
    LauncherGamepadInfo& r = info[i];
    r.instance_id = ids[i];
    const char* name = SDL_GetGamepadNameForID(ids[i]);
    std::snprintf(r.name, sizeof r.name, "%s", name && name[0] ? name : "Gamepad");
    char guid[33] = {};
    SDL_GUIDToString(SDL_GetGamepadGUIDForID(ids[i]), guid, sizeof guid);
    std::snprintf(r.guid, sizeof r.guid, "%s", guid);
    GamepadSlot* s = slot_of(ids[i]);
    if (!s) {
      for (GamepadSlot& free_slot : s_slots)
        if (!free_slot.gamepad) {
          s = &free_slot;
          break;
        }
      if (!s) continue;  // all eight in use: listed, not opened
      s->gamepad = SDL_OpenGamepad(ids[i]);
      if (!s->gamepad) {
        s = nullptr;
        continue;
      }
      s->instance_id = ids[i];
      char* mapping = SDL_GetGamepadMapping(s->gamepad);
      std::fprintf(stderr, "[launcher] gamepad opened: id=%u name=\"%s\" guid=%s mapping=\"%s\"\n", (unsigned)ids[i],
                   r.name, r.guid[0] ? r.guid : "unknown", mapping ? mapping : "");
      SDL_free(mapping);
      if (want_gyro && SDL_GamepadHasSensor(s->gamepad, SDL_SENSOR_GYRO) &&
          SDL_SetGamepadSensorEnabled(s->gamepad, SDL_SENSOR_GYRO, true))
        s->gyro_on = 1;
    }
    if (want_gyro) {
      // Covers pads opened by an earlier call without gyro, and tries again where enabling failed.
      if (!s->gyro_on && SDL_GamepadHasSensor(s->gamepad, SDL_SENSOR_GYRO) &&
          SDL_SetGamepadSensorEnabled(s->gamepad, SDL_SENSOR_GYRO, true))
        s->gyro_on = 1;
      float g[3];
      if (s->gyro_on && SDL_GetGamepadSensorData(s->gamepad, SDL_SENSOR_GYRO, g, 3)) {
        r.gyro_valid = 1;
        r.gyro_z = g[2];
      }
    } else if (s->gyro_on) {
      SDL_SetGamepadSensorEnabled(s->gamepad, SDL_SENSOR_GYRO, false);
      s->gyro_on = 0;
    }
  }
  // Closes pads missing from the listed entries. That includes connected pads beyond capacity, so
  // a smaller capacity than last time closes some.
  for (GamepadSlot& s : s_slots) {
    if (!s.gamepad) continue;
    bool listed = false;
    for (int i = 0; i < filled; ++i) listed = listed || info[i].instance_id == s.instance_id;
    if (!listed) close_slot(s);
  }
  SDL_free(ids);
  return filled;
}

uint32_t launcher_gamepad_buttons(uint32_t instance_id) {
  GamepadSlot* s = slot_of(instance_id);
  if (!s) return 0;
  uint32_t mask = 0;
  // The bound of 26 keeps the shift inside the 32-bit mask. Buttons 0 and 3 held give 1 + 8 = 9.
  for (int b = 0; b < 26 && b < SDL_GAMEPAD_BUTTON_COUNT; ++b)
    if (SDL_GetGamepadButton(s->gamepad, (SDL_GamepadButton)b)) mask |= 1u << b;
  return mask;
}

int launcher_gamepad_at_rest(uint32_t instance_id) {
  GamepadSlot* s = slot_of(instance_id);
  if (!s) return 1;
  if (launcher_gamepad_buttons(instance_id)) return 0;
  for (int a = 0; a < 6; ++a) {
    const int v = SDL_GetGamepadAxis(s->gamepad, (SDL_GamepadAxis)a);
    // Both ends are inclusive: 7999 still counts as rest, 8000 does not.
    if (v < -7999 || v > 7999) return 0;
  }
  return 1;
}

void launcher_close_gamepads() {
  for (GamepadSlot& s : s_slots)
    if (s.gamepad) close_slot(s);
}

int launcher_open_gamepad_count() {
  int n = 0;
  for (const GamepadSlot& s : s_slots) n += s.gamepad ? 1 : 0;
  return n;
}

int launcher_gamepad_gyro_on(uint32_t instance_id) {
  const GamepadSlot* s = slot_of(instance_id);
  return s && s->gyro_on ? 1 : 0;
}
