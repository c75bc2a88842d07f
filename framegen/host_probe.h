#pragma once
// What the quality recommender learns about the host: the CPU model and thread count, the
// installed memory, whether it is a Steam Deck, the PCI ids of the first display adapter and the
// OpenGL renderer of a throw-away hidden window; the GPU classes, the recommendation text with
// its caps, the one-line device summary and the hardware fingerprint stored in settings.toml.
// Main thread only; nothing is cached.
#include <cstddef>
#include <cstdint>

struct HostProbe {
  char cpu_model[128];   // first "model name" of /proc/cpuinfo, trimmed
  char gl_renderer[128]; // filled by the caller from probe_gl_renderer; empty when not probed
  char pci_id[32];       // "vendor:device" of the first display adapter as sysfs writes them
  int32_t cpu_threads;
  uint64_t ram_mib;
  int32_t steam_deck;
};

// Fills the probe from the running machine: files under "/", SDL's CPU count and memory size.
void probe_host_system(HostProbe* probe);
// The same from another root folder (fixture trees) with the CPU and memory counts given;
// the SteamDeck environment variable is still read.
void probe_host_system_at(HostProbe* probe, const char* root, int cpu_threads, int64_t ram_mib);
// Opens a hidden 1 x 1 OpenGL window, reads GL_RENDERER (trimmed) into dst and closes everything
// again. False, with dst empty, when anything fails. The video subsystem is left initialised.
bool probe_gl_renderer(char* dst, size_t len);
// Classifies a lower-case renderer or CPU string: 3 (Ultra), 0 (Low) or -1 (unknown GPU, label
// untouched).
int classify_gpu(const char* lowercase_text, const char** label_out);
// The recommended level 0..3 with its explanation text ("<label>: <Level>" or the capped form).
int probe_recommendation(const HostProbe* probe, char* text_out, size_t text_len);
// "<renderer> · <cpu> · <n> threads · <m> GB" (the renderer part only when it says something else).
void probe_summary(const HostProbe* probe, char* text_out, size_t text_len);
// 16 lower-case hex digits into a 17-byte buffer; stored in settings, so it must never change.
void probe_fingerprint(const HostProbe* probe, char out17[17]);
// src without leading blanks/tabs and trailing blanks/CR/LF, cut to dst_len - 1 bytes.
void copy_trimmed(char* dst, size_t dst_len, const char* src);
