#pragma once
// Tags and constants mixed into the match identity digests. Every machine of a match must use
// the same values: change them only together with the netplay protocol version.

// 30 characters: the version tag that begins the trusted profile digest.
inline constexpr char kNetplayProfileDigestTag[] = "corvael netplay profile dig v1";
static_assert(sizeof kNetplayProfileDigestTag == 31, "the profile digest tag is 30 characters");
