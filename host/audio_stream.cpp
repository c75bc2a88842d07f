// AudioOutput on an SDL3 audio stream.
#include "host/audio_stream.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <string>

namespace {
// The single playback stream. A non-null stream means open; a null callback means push mode.
struct AudioOutput {
  SDL_AudioStream* stream;
  AudioFillFn callback;
  void* userdata;
};
AudioOutput s_out;
// Kept apart from s_out so the choice survives a close and applies to the next open.
std::string s_device_name;

// The chosen device's id among the playback devices the driver lists now, else the default.
SDL_AudioDeviceID chosen_playback_device() {
  if (s_device_name.empty()) return SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK;
  SDL_AudioDeviceID found = 0;
  int count = 0;
  if (SDL_AudioDeviceID* ids = SDL_GetAudioPlaybackDevices(&count)) {
    // Stops at the first match, so of two devices with the same name the one listed first is used.
    for (int i = 0; i < count && !found; ++i) {
      const char* name = SDL_GetAudioDeviceName(ids[i]);
      if (name && s_device_name == name) found = ids[i];
    }
    SDL_free(ids);
  }
  if (found) {
    std::printf("corvael: audio output device \"%s\"\n", s_device_name.c_str());
    return found;
  }
  std::fprintf(stderr, "corvael: the audio output device \"%s\" is not present; using the system default\n",
               s_device_name.c_str());
  return SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK;
}
}  // namespace

// Fills the request in pieces through a stack buffer: 40,000 bytes become 16,384, 16,384 and
// 7,232.
void audio_stream_callback(void* /*userdata*/, SDL_AudioStream* stream, int additional, int /*total*/) {
  uint8_t buffer[kAudioChunkBytes + 8];
  int remaining = additional;
  while (s_out.callback && remaining > 0) {
    const int chunk = remaining < kAudioChunkBytes ? remaining : kAudioChunkBytes;
    s_out.callback(s_out.userdata, buffer, chunk);
    remaining -= chunk;
    if (!SDL_PutAudioStreamData(stream, buffer, chunk)) break;
  }
}

// Takes effect at the next open; a stream that is already playing stays where it is.
void audio_output_choose_device(const char* name) { s_device_name = name ? name : ""; }

uint32_t audio_output_open(const AudioOutputSpec* desired, AudioOutputSpec* obtained) {
  if (!desired || s_out.stream) return 0;
  // Set before the stream exists, so the SDL callback finds them on its first run; a failed open
  // clears them again.
  s_out.callback = desired->callback;
  s_out.userdata = desired->userdata;
  SDL_AudioSpec spec;
  spec.format = SDL_AudioFormat(desired->format);
  spec.channels = desired->channels;
  spec.freq = desired->freq;
  s_out.stream = SDL_OpenAudioDeviceStream(chosen_playback_device(), &spec,
                                           desired->callback ? audio_stream_callback : nullptr, nullptr);
  if (!s_out.stream) {
    s_out.callback = nullptr;
    s_out.userdata = nullptr;
    return 0;
  }
  // The requested values are echoed because the SDL stream converts to the device's real format
  // itself. Callers therefore produce sound at the rate they asked for.
  if (obtained) {
    *obtained = AudioOutputSpec{};
    obtained->freq = desired->freq;
    obtained->format = desired->format;
    obtained->channels = desired->channels;
    obtained->samples = desired->samples;
  }
  return SDL_GetAudioStreamDevice(s_out.stream);
}

int audio_output_resume() {
  if (!s_out.stream) return -1;
  return SDL_ResumeAudioStreamDevice(s_out.stream) ? 0 : -1;
}

void audio_output_set_paused(bool paused) {
  if (!s_out.stream) return;
  if (paused)
    SDL_PauseAudioStreamDevice(s_out.stream);
  else
    SDL_ResumeAudioStreamDevice(s_out.stream);
}

void audio_output_close() {
  // Destroying a stream made by SDL_OpenAudioDeviceStream also closes its device. Resetting s_out
  // then allows a new open.
  if (s_out.stream) SDL_DestroyAudioStream(s_out.stream);
  s_out = AudioOutput{};
}

bool audio_output_clear() { return s_out.stream ? SDL_ClearAudioStream(s_out.stream) : false; }

uint32_t audio_output_queued_bytes() {
  if (!s_out.stream) return 0;
  const int q = SDL_GetAudioStreamQueued(s_out.stream);
  // SDL reports failure as -1, which is returned here as an empty queue rather than wrapping to a
  // huge count.
  return q < 0 ? 0u : uint32_t(q);
}

int audio_output_queue(const void* data, int bytes) {
  if (!s_out.stream) return -1;
  return SDL_PutAudioStreamData(s_out.stream, data, bytes) ? 0 : -1;
}

// SDL holds this same lock while it runs the stream callback, so holding it keeps the fill
// callback out.
bool audio_output_lock() { return s_out.stream ? SDL_LockAudioStream(s_out.stream) : false; }
bool audio_output_unlock() { return s_out.stream ? SDL_UnlockAudioStream(s_out.stream) : false; }
