// Audio output through SDL's "disk" driver (SDL_AUDIO_DRIVER=disk): pull-mode chunking, push-mode
// samples reaching the driver's file, and the pump's 2,048-frame cap on the SPU output ring.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "host/audio_out.h"
#include "host/audio_stream.h"
#include "spu_sio/spu.h"
#include "support/test_support.h"

namespace {

std::vector<int> s_chunks;
void record_chunk(void*, uint8_t* buffer, int bytes) {
  s_chunks.push_back(bytes);
  std::memset(buffer, 0x11, size_t(bytes));
}

class AudioDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    SDL_SetHint(SDL_HINT_AUDIO_DISK_OUTPUT_FILE, dir.file("out.raw").c_str());
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_AUDIO)) << SDL_GetError();
  }
  void TearDown() override {
    audio_output_close();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  corvael_test::TempDir dir;
};

TEST_F(AudioDisk, PullRequestOf40000BytesIsServedInThreeChunks) {
  AudioOutputSpec want{44100, SDL_AUDIO_S16LE, 2, 1024, record_chunk, nullptr};
  AudioOutputSpec got{};
  ASSERT_NE(audio_output_open(&want, &got), 0u) << SDL_GetError();
  EXPECT_EQ(got.freq, 44100);
  EXPECT_EQ(got.samples, 1024);
  EXPECT_EQ(audio_output_open(&want, &got), 0u);  // a second open leaves the first alone
  // The device starts paused, so only this call reaches the fill callback.
  const SDL_AudioSpec spec{SDL_AUDIO_S16LE, 2, 44100};
  SDL_AudioStream* probe = SDL_CreateAudioStream(&spec, &spec);
  s_chunks.clear();
  audio_stream_callback(nullptr, probe, 40000, 40000);
  EXPECT_EQ(s_chunks, (std::vector<int>{16384, 16384, 7232}));
  EXPECT_EQ(SDL_GetAudioStreamAvailable(probe), 40000);
  SDL_DestroyAudioStream(probe);
}

TEST_F(AudioDisk, ClosedOutputIsHarmless) {
  EXPECT_EQ(audio_output_resume(), -1);
  EXPECT_EQ(audio_output_queue("x", 1), -1);
  EXPECT_EQ(audio_output_queued_bytes(), 0u);
  EXPECT_FALSE(audio_output_clear());
  EXPECT_FALSE(audio_output_lock());
  audio_output_set_paused(true);
}

TEST_F(AudioDisk, PushedSamplesReachTheDriverFile) {
  AudioOutputSpec want{44100, SDL_AUDIO_S16LE, 2, 1024, nullptr, nullptr};
  ASSERT_NE(audio_output_open(&want, nullptr), 0u) << SDL_GetError();
  std::vector<int16_t> pattern(2 * 8820);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = int16_t((i * 37) % 20000 - 10000);
  ASSERT_EQ(audio_output_queue(pattern.data(), int(pattern.size() * 2)), 0);
  ASSERT_EQ(audio_output_resume(), 0);
  for (int i = 0; i < 200 && audio_output_queued_bytes() > 0; ++i) SDL_Delay(10);
  SDL_Delay(100);
  audio_output_close();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  std::vector<uint8_t> raw;
  ASSERT_TRUE(corvael_test::read_file(dir.file("out.raw"), raw));
  // The disk device may run in another sample format: compare after conversion to 16-bit.
  ASSERT_GE(raw.size(), pattern.size() * 2);
  const int16_t* got = reinterpret_cast<const int16_t*>(raw.data());
  // Find the pattern's first sample (the device may write silence before it).
  size_t start = 0;
  while (start + pattern.size() <= raw.size() / 2 && std::memcmp(got + start, pattern.data(), 8) != 0) ++start;
  ASSERT_LE(start + pattern.size(), raw.size() / 2) << "pattern not found in the driver's file";
  EXPECT_EQ(std::memcmp(got + start, pattern.data(), pattern.size() * 2), 0);
}

TEST(AudioPump, ThreeThousandWaitingFramesDrop952) {
  bus_reset_all();
  sched_clock_reset();
  spu_reset();
  g_audio_pump = AudioPumpState{};
  spu_mix_to_now();  // the mixer starts counting here
  sched_charge(3000 * kSpuCyclesPerSample);
  ASSERT_EQ((spu_mix_to_now(), spu_output_available()), 3000u);
  const uint64_t events = audio_event_count();
  audio_pump(0);  // no device: mixed and read, nothing sent
  EXPECT_EQ(spu_output_available(), 0u);
  AudioEvent ev[4];
  const uint32_t n = audio_copy_events(ev, 4);
  bool render_2048 = false;
  for (uint32_t i = 0; i < n; ++i)
    if (ev[i].kind == kAudioEvRender && ev[i].value == 2048 && ev[i].seq >= events) render_2048 = true;
  EXPECT_TRUE(render_2048);
  // Discarding counts the dropped 952 and the 2,048 moved.
  sched_charge(3000 * kSpuCyclesPerSample);
  audio_pump(1);
  EXPECT_EQ(g_audio_pump.discarded, 3000u);
}

// The start-up says in one line how sound is played or why there is none: the driver and device
// when the open works, SDL's reason when no driver starts, and the headless case.
TEST(AudioStartLine, NamesTheDriverOrWhyThereIsNoSound) {
  corvael_test::TempDir dir;
  SDL_SetHint(SDL_HINT_AUDIO_DISK_OUTPUT_FILE, dir.file("out.raw").c_str());
  bus_reset_all();
  sched_clock_reset();
  spu_reset();
  g_audio_pump = AudioPumpState{};
  struct Case {
    const char* driver;  // null: the headless start
    const char* line;
  } cases[] = {
      {"disk", "corvael: sound: disk driver, device \""},
      {"no-such-driver", "corvael: no sound: no audio driver could start ("},
      {nullptr, "corvael: no sound: headless run\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver ? c.driver : "headless");
    testing::internal::CaptureStdout();
    if (c.driver) {
      SDL_SetHintWithPriority(SDL_HINT_AUDIO_DRIVER, c.driver, SDL_HINT_OVERRIDE);
      const uint32_t device = audio_out_start(44100, 60);
      EXPECT_EQ(device != 0, std::strcmp(c.driver, "disk") == 0);
    } else {
      audio_out_start_headless();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    audio_out_shutdown();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  SDL_ResetHint(SDL_HINT_AUDIO_DRIVER);
}

}  // namespace
