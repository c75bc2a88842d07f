#pragma once
// Fingerprint of the compile-relevant part of game.toml (site lists, mod code sites, instruction
// patches, load-charge batching). It names the shard cache folder ("cg%d_%08x_gc%08x_f%u", the
// third number), so shards compiled for another configuration are never loaded. Stable across
// runs and builds: lists are sorted first and the hash runs over a canonical byte stream.
#include <cstdint>

struct GameConfig;

// 32-bit FNV-1a over the stream "corvael-overlay-config-v1\0" followed by the tagged items.
// Does not change its argument (sorts copies); cannot fail.
uint32_t overlay_config_fingerprint(const GameConfig& config);
