#pragma once
// AudioOutput: one SDL3 playback stream on the default output device. Pull mode (a fill callback
// given at open runs on SDL's audio thread whenever the stream wants data) or push mode (the pump
// queues frames itself).
#include <cstdint>

struct SDL_AudioStream;

using AudioFillFn = void (*)(void* userdata, uint8_t* buffer, int bytes);

constexpr int kAudioChunkBytes = 16384;  // largest chunk handed to the fill callback

struct AudioOutputSpec {
  int32_t freq;       // frames per second
  uint32_t format;    // SDL audio format value
  uint8_t channels;
  uint16_t samples;   // buffer size hint, only copied back
  AudioFillFn callback;
  void* userdata;
};

// Opens the stream (paused). 0 when desired is null, a stream is already open or SDL refuses;
// else the stream's device id. obtained (optional) gets freq, format and channels as asked and
// samples copied; its other fields are zero.
// The playback device the next open uses, by the name the driver reports (null or empty: the
// system default). A name the driver no longer lists opens the default, with a note on stderr.
void audio_output_choose_device(const char* name);
uint32_t audio_output_open(const AudioOutputSpec* desired, AudioOutputSpec* obtained);
int audio_output_resume();  // 0, or -1 on failure / no stream
void audio_output_set_paused(bool paused);
void audio_output_close();
bool audio_output_clear();
uint32_t audio_output_queued_bytes();
int audio_output_queue(const void* data, int bytes);  // 0, or -1 on failure / no stream
bool audio_output_lock();
bool audio_output_unlock();

// The SDL stream callback of pull mode: asks the fill callback for `additional` bytes in chunks
// of at most 16,384 and puts each chunk into the stream, stopping at the first failed put.
void audio_stream_callback(void* userdata, SDL_AudioStream* stream, int additional, int total);
