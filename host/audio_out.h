#pragma once
// Audio output: moves the SPU's 44,100 Hz stereo frames to the host device through one SDL audio
// stream. By default an adaptive resampler sits in between: the emulation thread pushes frames
// into its ring, SDL's audio thread pulls exactly what the device wants at a ratio that a slow
// controller nudges so the ring stays near a target fill. CORVAEL_AUDIO_LEGACY pushes frames
// straight into the stream instead.
//
// IMPORTANT: audio_pull_callback and audio_resampler_pull run on SDL's audio thread; the pump
// pushes between audio_output_lock / audio_output_unlock (the stream's own lock, which SDL holds
// around the pull).
#include <cstdint>

struct AudioResamplerConfig {
  int channels;           // 1 or 2
  double input_rate;      // Hz
  double output_rate;     // Hz
  int taps;               // FIR length, even, at least 4
  int phases;             // polyphase rows, at least 16
  double target_fill_ms;  // ms of input kept in the ring
  double max_latency_ms;  // sizes the ring
  double kp;              // proportional gain
  double ki;              // integral gain
  double correction_limit;
  double error_tau_ms;    // error time constant
  double slew_pct_per_s;  // ratio change limit, percent per second
  double deadband_ms;
};

struct AudioResamplerStats {
  uint64_t pushed;
  uint64_t underruns;
  uint64_t pulled;
  uint64_t overflows;
  double fill_ms;
  double correction;
};

struct AudioResampler {
  AudioResamplerConfig cfg;
  int half_taps;
  float* filter;        // phases x taps
  float* ring;          // channels x ring_frames
  uint32_t ring_frames;
  uint64_t write_pos;   // frames pushed
  double read_pos;      // input frames
  double step;          // input frames per output frame
  double filtered_error;
  double correction;
  double integral;
  double gain;
  int started;
  float last[2];
  AudioResamplerStats stats;
};

// 0 success; 1 null argument, 2 channels not 1 or 2, 3 taps below 4 or odd, 4 phases below 16,
// 5 a rate not above 0, 6 filter allocation failed, 7 ring allocation failed, 8 target fill not
// above 0 (the controller divides by it).
int audio_resampler_init(AudioResampler* r, const AudioResamplerConfig* cfg);
uint64_t audio_resampler_push(AudioResampler* r, const int16_t* frames, uint32_t count);
void audio_resampler_pull(AudioResampler* r, int16_t* out, uint32_t frames);
void audio_resampler_free(AudioResampler* r);
double audio_resampler_fill_ms(const AudioResampler* r);
void audio_resampler_stats(const AudioResampler* r, AudioResamplerStats* out);
// Ring size in frames for a configuration.
uint32_t audio_resampler_ring_frames(const AudioResamplerConfig* cfg);

// ---- host pump ---------------------------------------------------------------------------------

constexpr uint32_t kAudioPumpMaxFrames = 2048;
constexpr uint32_t kAudioLegacyQueueLimit = 35280;  // bytes
constexpr uint32_t kAudioFadeFrames = 1764;

struct AudioPumpState {
  uint32_t device;       // 0 = none
  int mode;              // 0 normal, 1 frozen, 2 discard
  uint32_t fade_remaining;
  int resync;
  uint64_t underrun_baseline;
  int legacy_pushed;
  uint64_t legacy_underruns;
  uint64_t discarded;
  int resampler_ready;
  int output_reset;      // set by state loads and modal loops: empty the SPU ring at the next pump
};
extern AudioPumpState g_audio_pump;
extern AudioResampler g_audio_resampler;

int audio_legacy_mode();
void audio_pull_callback(void* userdata, uint8_t* buffer, int bytes);
void audio_pump(int discard);
int audio_frame_callback();
// The host volume in percent (100 = unchanged).
void audio_set_volume_percent(int percent);

// Start-up of the audio path (windowed runs): opens the default device at `rate`, builds the
// resampler with the target fill `buffer_ms` (values below 1 are raised to 1 with a line on
// standard error), resumes the stream. Then registers the frame callback and the mute predicate
// and runs one pump. Returns the device id, 0 when no stream opened (the session stays silent).
uint32_t audio_out_start(int rate, int buffer_ms);
// Headless: frame callback, mute predicate and one pump, no device.
void audio_out_start_headless();
// Stops and closes the stream and frees the resampler.
void audio_out_shutdown();
