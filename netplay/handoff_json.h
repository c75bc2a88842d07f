// The hand-off query's string reader: the launch record of an outside launcher is read by key
// search (its own rule, kept apart from the lobby client's JSON reader), plus the test reset of the
// lobby client's hand-off state.
#pragma once
#include <cstddef>

// The string value of "key" in a JSON text: the key in double quotes, the next colon, spaces,
// then a quoted value copied up to its closing quote or size - 1 characters (\n, \r and \t
// unfolded, any other backslash pair gives its second character). The buffer is cleared first;
// false when the key or a string value is missing.
bool lobby_json_get_string(const char* json, const char* key, char* buffer, size_t size);

// Forgets the disc fingerprint and everything the hand-off applied to the lobby client (tests).
void lobby_handoff_reset();
