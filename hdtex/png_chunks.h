#pragma once
// The chunk walk every PNG reader makes before the decoder sees the bytes: the decoder trusts a
// chunk's length and reserves that much memory before it finds the bytes are not there, so a
// file of a hundred bytes could make it ask for 2 GiB.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Empty when the bytes are no PNG (the decoder judges them) or when every chunk from the header
// to IEND fits in the bytes left; else the fault, e.g. "its IDAT chunk claims 2147483392 bytes
// where 33 are left".
std::string png_chunk_fault(const uint8_t* bytes, size_t size);

// A whole image file read into memory for a decode: false (and nothing kept) when it cannot be
// read or is empty or larger than `limit` bytes.
bool read_image_file(const char* path, uint64_t limit, std::vector<uint8_t>* bytes);
