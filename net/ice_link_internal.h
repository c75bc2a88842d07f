// Entry points of the ICE link that the agent's callbacks use, open to the tests so that they can
// feed the receive queue and the state the way the agent's thread does.
#pragma once

#include <cstddef>

struct KnetIceLink;

// What the agent's receive callback does with one datagram.
void knet_ice_deliver(KnetIceLink* link, const void* data, size_t len);
// What the agent's state callback does with a new component state.
void knet_ice_on_state(KnetIceLink* link, int state);
// The path kind of a selected pair given its two candidate lines (empty for none).
void knet_ice_path_kind(const char* local, const char* remote, char* out, size_t out_size);
