#pragma once
// PS-X EXE images: a 2048-byte header followed by the text payload, validated against the
// console's main-RAM layout. Nothing here copies into guest memory.
#include <cstdint>
#include <string>
#include <vector>

struct ExeImage {
  uint8_t header[2048] = {};
  std::vector<uint8_t> payload;  // text size bytes
  uint32_t extension_value = 0;  // "PSXRGRD1" value, 0 when absent or out of range
  bool valid = false;

  uint32_t entry_pc() const;
  uint32_t gp() const;
  uint32_t load_addr() const;
  uint32_t text_size() const;
  uint32_t bss_start() const;
  uint32_t bss_size() const;
  uint32_t stack_base() const;
  uint32_t stack_size() const;
};

// Every operation sets `message` to the reason of a failure; a successful load may leave a
// warning in it (an entry point outside the loaded range).
ExeImage exe_load_file(const std::string& path, std::string& message);
ExeImage exe_parse(const std::vector<uint8_t>& bytes, std::string& message);
ExeImage exe_parse(const uint8_t* bytes, size_t size, std::string& message);
int exe_check_addresses(const uint8_t* header, std::string& message);
int exe_check_sizes(const ExeImage& image, std::string& message);
// Validates a configured text size against the image; a page-aligned truncation cuts the image.
int exe_check_text_size(ExeImage& image, uint32_t text_size, std::string& message);
uint32_t exe_extension_value(const uint8_t* header, uint32_t text_size);
