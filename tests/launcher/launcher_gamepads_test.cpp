// The launcher shell's navigation gamepads on SDL virtual gamepads, and its artwork textures in
// a hidden SDL window with a GL 3.3 core context (Mesa's software rasteriser under Xvfb).
#include <SDL3/SDL.h>

#include <GL/gl.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hdtex/hd_images.h"
#include "host/input_support.h"
#include "launcher/launcher_gamepads.h"
#include "launcher_fixture.h"
#include "render_gl/gl_display.h"
#include "support/test_support.h"

namespace {

// Exercises the launcher's gamepad and texture functions against real SDL objects: virtual
// joysticks attached inside the process, and a GL context on a hidden window. The gamepad tests
// work on one set of open pads held behind the launcher functions: a refresh brings it in line
// with what is attached and fills the records, lookups by instance id read from it, and TearDown
// closes it. The texture tests write small image files to a temporary directory, load them, and
// read the texels or decoded bytes back to compare them with the bytes written.
class Gamepads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError(); }
  // Runs even when an ASSERT ends a test early, so pads left open do not count towards the next
  // test.
  void TearDown() override { launcher_close_gamepads(); }
};

TEST_F(Gamepads, AxisBandAndButtons) {
  VirtualGamepad vp("Launcher Pad");
  LauncherGamepadInfo info[8];
  // The count of 1 presumes that SDL sees no other gamepad on the machine.
  ASSERT_EQ(launcher_refresh_gamepads(info, 8, 0), 1);
  EXPECT_STREQ(info[0].name, "Launcher Pad");
  EXPECT_EQ(std::string(info[0].guid), vp.guid());
  const uint32_t id = info[0].instance_id;
  EXPECT_EQ(launcher_gamepad_at_rest(id), 1);
  // The edge of the rest band is exclusive: 8000 and -8000 count as moved, 7999 still counts as at
  // rest.
  vp.axis(SDL_GAMEPAD_AXIS_LEFTX, 8000);
  EXPECT_EQ(launcher_gamepad_at_rest(id), 0);
  vp.axis(SDL_GAMEPAD_AXIS_LEFTX, 7999);
  EXPECT_EQ(launcher_gamepad_at_rest(id), 1);
  vp.axis(SDL_GAMEPAD_AXIS_RIGHTY, -8000);
  EXPECT_EQ(launcher_gamepad_at_rest(id), 0);
  // Centre the right stick first. The left one is still at 7999, inside the band, so the "not at
  // rest" below can come only from the button.
  vp.axis(SDL_GAMEPAD_AXIS_RIGHTY, 0);
  vp.button(SDL_GAMEPAD_BUTTON_START, true);
  // The mask has one bit per SDL button number; Start is number 6, so the expected value is 64.
  EXPECT_EQ(launcher_gamepad_buttons(id), 1u << SDL_GAMEPAD_BUTTON_START);
  EXPECT_EQ(launcher_gamepad_at_rest(id), 0);
  // An id that is not open reads as an idle pad: no buttons held, and at rest.
  EXPECT_EQ(launcher_gamepad_buttons(id + 1000), 0u);
  EXPECT_EQ(launcher_gamepad_at_rest(id + 1000), 1);

  // The refresh after an unplug must also close the lost pad, not just leave it out of the
  // records.
  vp.unplug();
  EXPECT_EQ(launcher_refresh_gamepads(info, 8, 0), 0);
  EXPECT_EQ(launcher_open_gamepad_count(), 0);
}

TEST_F(Gamepads, NinePadsFillEightRecords) {
  std::vector<std::unique_ptr<VirtualGamepad>> pads;
  for (int i = 0; i < 9; ++i) pads.push_back(std::make_unique<VirtualGamepad>("Pad", 0x1209, (uint16_t)(0x100 + i)));
  LauncherGamepadInfo info[8];
  EXPECT_EQ(launcher_refresh_gamepads(info, 8, 0), 8);
  EXPECT_EQ(launcher_open_gamepad_count(), 8);
  // The ninth pad attached is the one left out; the eight before it fill the records.
  for (const LauncherGamepadInfo& r : info) EXPECT_NE(r.instance_id, pads[8]->id);
  // A capacity out of range counts as 1..8.
  EXPECT_EQ(launcher_refresh_gamepads(info, 0, 0), 1);
  // A smaller capacity closes pads as well: 0 is raised to 1, and seven of the eight open pads are
  // let go.
  EXPECT_EQ(launcher_open_gamepad_count(), 1);
}

// A virtual gamepad with a gyroscope: the sensor is on while a page wants it.
TEST_F(Gamepads, GyroIsTurnedOffWhenNoLongerWanted) {
  // Static, because the callback below is a plain C function pointer: its lambda cannot capture a
  // local, but it can reach a static.
  static bool sensor_on = false;
  SDL_VirtualJoystickSensorDesc gyro{SDL_SENSOR_GYRO, 100.0f};
  SDL_VirtualJoystickDesc d;
  // Clears the structure and stores its size as the version, so it has to come before the fields
  // are set.
  SDL_INIT_INTERFACE(&d);
  d.type = SDL_JOYSTICK_TYPE_GAMEPAD;
  d.naxes = SDL_GAMEPAD_AXIS_COUNT;
  d.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
  d.name = "Gyro Pad";
  d.nsensors = 1;
  d.sensors = &gyro;
  d.SetSensorsEnabled = [](void*, bool on) {
    sensor_on = on;
    return true;
  };
  const SDL_JoystickID jid = SDL_AttachVirtualJoystick(&d);
  ASSERT_NE(jid, 0u) << SDL_GetError();
  // The test needs its own handle to feed sensor data in. SDL counts opens, so this handle stays
  // valid when the launcher closes the pad.
  SDL_Joystick* joy = SDL_OpenJoystick(jid);
  LauncherGamepadInfo info[8];
  ASSERT_EQ(launcher_refresh_gamepads(info, 8, 1), 1);
  EXPECT_EQ(launcher_gamepad_gyro_on(jid), 1);
  EXPECT_TRUE(sensor_on);
  const float rate[3] = {0.5f, -1.0f, 2.25f};
  SDL_SendJoystickVirtualSensorData(joy, SDL_SENSOR_GYRO, SDL_GetTicksNS(), rate, 3);
  // Sent sensor values are applied by the next joystick update, so the refresh has to come after
  // it.
  SDL_UpdateJoysticks();
  ASSERT_EQ(launcher_refresh_gamepads(info, 8, 1), 1);
  EXPECT_EQ(info[0].gyro_valid, 1);
  // The three rates differ, so reading the wrong axis would show; z is the third entry, 2.25.
  EXPECT_FLOAT_EQ(info[0].gyro_z, 2.25f);
  ASSERT_EQ(launcher_refresh_gamepads(info, 8, 0), 1);
  EXPECT_EQ(launcher_gamepad_gyro_on(jid), 0);
  EXPECT_FALSE(sensor_on);
  EXPECT_EQ(info[0].gyro_valid, 0);
  // The launcher lets go of the pad first, then the test closes its own handle, and the device is
  // detached last. TearDown closes again with nothing open.
  launcher_close_gamepads();
  SDL_CloseJoystick(joy);
  SDL_DetachVirtualJoystick(jid);
}

// The list the frame loop gets is what the assignment keeps by identifier.
TEST_F(Gamepads, ConnectedPadIsAssignedByItsGuid) {
  launcher_test::Cwd cwd;
  VirtualGamepad vp("Couch Pad");
  LauncherGamepadInfo info[8];
  const int n = launcher_refresh_gamepads(info, 8, 0);
  LauncherHostConfig cfg = launcher_test::host_config(2);
  auto m = launcher_test::model_of(cfg);
  launcher_load_bindings(m.get(), cwd.at("config.ini").c_str(), cwd.at("keybinds.ini").c_str());
  model_set_input_device(m.get(), 0, 2, 0, nullptr, nullptr);
  // Works from the records of the refresh above. The guid goes into the settings, while the label
  // and the instance id are kept in the model beside them.
  launcher_assign_gamepads(m.get(), info, n);
  EXPECT_EQ(std::string(m->settings.gamepad_identifier[0]), vp.guid());
  EXPECT_STREQ(m->gamepad_label[0], "Couch Pad");
  EXPECT_EQ(m->gamepad_instance[0], (int32_t)vp.id);
  pad_stores_clear();
}

// ---- textures ----------------------------------------------------------------------------------

class Textures : public ::testing::Test {
 protected:
  corvael_test::TempDir dir_;
  // Both handles start null so that TearDown destroys just what SetUp managed to create before it
  // stopped.
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;

  void SetUp() override {
    GL_TEST_REQUIRE_DISPLAY();
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    // SDL reads these attributes when it creates the window and the context, so they are set
    // before both.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    window_ = SDL_CreateWindow("launcher textures", 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    gl_ = SDL_GL_CreateContext(window_);
    ASSERT_NE(gl_, nullptr) << SDL_GetError();
  }
  void TearDown() override {
    // The context goes before its window, and the video subsystem after both.
    if (gl_) SDL_GL_DestroyContext(gl_);
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  // A grey PNG of w x h black pixels: a few kilobytes, however large the picture.
  std::string black_png(const char* name, uint32_t w, uint32_t h) {
    // PNG integers are big-endian: 4097 is 0x00001001 and is written as the bytes 00 00 10 01.
    auto be32 = [](std::string& out, uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(char(v >> s));
    };
    auto chunk = [&](std::string& out, const char* kind, const std::string& body) {
      be32(out, uint32_t(body.size()));
      // The CRC covers the chunk type and the body but not the length, which is why the length is
      // written separately.
      const std::string typed = kind + body;
      out += typed;
      be32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()))));
    };
    std::string head;
    be32(head, w);
    be32(head, h);
    // The explicit length 5 keeps the zero bytes, where a plain literal would end at the first of
    // them. With both sizes the header has 13 bytes.
    head += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
    // Filter type 0 and black are both zero bytes, so a single fill gives valid rows. For 4097 x
    // 4097 that is 4098 * 4097 = 16,789,506 bytes before packing.
    const std::string rows(size_t(w + 1) * h, '\0');  // a filter byte, then the pixels, per row
    uLongf packed_size = compressBound(uLong(rows.size()));
    std::string packed(packed_size, '\0');
    // packed_size goes in as the room available and comes back as the length used, hence the
    // resize after it.
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
              uLong(rows.size()), 9);
    packed.resize(packed_size);
    std::string png = "\x89PNG\r\n\x1a\n";
    chunk(png, "IHDR", head);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");
    corvael_test::write_file(dir_.file(name), png);
    return dir_.file(name);
  }
  // A binary PPM image of w x h pixels.
  std::string image(const char* name, int w, int h, const std::vector<uint8_t>& rgb) {
    std::string data = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    data.append(rgb.begin(), rgb.end());
    corvael_test::write_file(dir_.file(name), data);
    return dir_.file(name);
  }
};

TEST_F(Textures, KeyedLoadClearsExactlyTheKeyColour) {
  // 3 x 2: magenta corners, near-magenta, white and black.
  const std::vector<uint8_t> rgb = {255, 0, 255, 254, 0, 255, 255, 0, 255,
                                    255, 0, 255, 255, 255, 255, 0, 0, 0};
  const std::string path = image("art.ppm", 3, 2, rgb);
  LauncherTexture t = launcher_texture_load_keyed(path.c_str(), 0);
  ASSERT_NE(t.texture, 0u);
  EXPECT_EQ(t.width, 3u);
  EXPECT_EQ(t.height, 2u);
  std::vector<uint8_t> px(3 * 2 * 4);
  glBindTexture(GL_TEXTURE_2D, t.texture);
  // Rows come back without padding, so pixel i starts at px[i * 4] and the 24 bytes of px are
  // exactly filled.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  // Pixels 0, 2 and 3 are the exact key. Pixel 1 is off by one in red (254), so it stays opaque at
  // tolerance 0.
  const uint8_t alpha[6] = {0, 255, 0, 0, 255, 255};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(px[i * 4 + 3], alpha[i]) << "pixel " << i;
  EXPECT_EQ(px[4], 254);  // colours are kept
  launcher_texture_free(&t);
  // Freeing resets the handle to 0, so a second free of the same texture does nothing; a null
  // pointer is accepted too.
  EXPECT_EQ(t.texture, 0u);
  launcher_texture_free(&t);
  launcher_texture_free(nullptr);

  // A tolerance of 1 takes the near-magenta pixel too; the plain load keeps every pixel.
  t = launcher_texture_load_keyed(path.c_str(), 1);
  glBindTexture(GL_TEXTURE_2D, t.texture);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  // Byte 7 is the alpha of pixel 1, whose red differs from the key by 1, within the tolerance.
  EXPECT_EQ(px[7], 0);
  launcher_texture_free(&t);
  t = launcher_texture_load(path.c_str());
  glBindTexture(GL_TEXTURE_2D, t.texture);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  EXPECT_EQ(px[3], 255);
  launcher_texture_free(&t);
}

TEST_F(Textures, BadImagesGiveNoTexture) {
  // A correct PNG signature with no chunks behind it, so recognising the file type is not enough
  // to accept it.
  corvael_test::write_file(dir_.file("junk.png"), std::string("\x89PNG\r\n\x1a\nnot really"));
  // Just 16385 pixels in all, so the refusal has to come from the width and not from the area.
  const std::string wide = image("wide.ppm", 16385, 1, std::vector<uint8_t>(16385 * 3, 7));
  // A small file of a picture over 4096 x 4096 pixels in all (64 MiB and more decoded).
  const std::string huge = black_png("huge.png", 4097, 4097);
  for (const std::string& p : {dir_.file("junk.png"), wide, huge, dir_.file("missing.png"), std::string()}) {
    const LauncherTexture t = launcher_texture_load(p.c_str());
    EXPECT_EQ(t.texture, 0u) << p;
    EXPECT_EQ(t.width, 0u) << p;
    // Starting from -1 shows that a failed load writes 0 to the width instead of leaving it alone.
    int w = -1, h = -1;
    EXPECT_EQ(launcher_load_pixels(p.c_str(), &w, &h), nullptr) << p;
    EXPECT_EQ(w, 0);
  }
  int w = 0, h = 0;
  unsigned char* px = launcher_load_pixels(image("icon.ppm", 2, 1, {1, 2, 3, 4, 5, 6}).c_str(), &w, &h);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 2);
  // RGB is widened to RGBA: the bytes are 1 2 3 255 4 5 6 255, so index 4 is the second pixel's
  // red and index 7 its alpha.
  EXPECT_EQ(px[4], 4);
  EXPECT_EQ(px[7], 255);
  launcher_free_pixels(px);
  // The largest picture taken: 4096 x 4096.
  px = launcher_load_pixels(black_png("largest.png", 4096, 4096).c_str(), &w, &h);
  // The area limit is inclusive: 16,777,216 pixels pass, while the 16,785,409 of the 4097 x 4097
  // picture were refused above.
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 4096);
  launcher_free_pixels(px);
  launcher_free_pixels(nullptr);
  // A PNG whose chunk claims more bytes than the file holds: refused before the decoder reserves
  // the claimed length, with a line naming the file.
  for (const auto& [name, bytes] : hdtest::png_chunk_claims()) {
    hdtest::put(dir_.file(name), bytes);
    // Started after the file is written, so the text holds the output of the load. It is collected
    // in each round because only one capture may be active at a time.
    testing::internal::CaptureStderr();
    w = h = -1;
    EXPECT_EQ(launcher_load_pixels(dir_.file(name).c_str(), &w, &h), nullptr) << name;
    EXPECT_EQ(w, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("corvael: launcher: picture " + dir_.file(name) + " refused: "), std::string::npos) << err;
  }
}

}  // namespace
