#pragma once
// Display colour profiles (a 32 x 32 x 32 table that makes 15-bit pixels look like a chosen kind
// of television) and readers of displayed pixels straight from the VRAM shadow.
#include <cstdint>

struct DisplayProfileRequest {
  int profile;      // 0 raw, 1 crt, 2 composite, 3 trinitron
  double strength;  // negative: the profile's defaults
  int target_gamut; // 0 sRGB / Rec. 709, 1 DCI-P3 primaries with D65
};

// 32,768 RGB entries indexed by the 15-bit colour, then the identity flag.
struct DisplayColorProfile {
  uint8_t rgb[32768][3];
  uint8_t identity;
};
static_assert(sizeof(DisplayColorProfile) == 98305, "profile block layout");

int display_profile_parse(const char* name, int* out);
DisplayColorProfile* display_profile_build_lut(const DisplayProfileRequest* request);
void display_profile_free(DisplayColorProfile* table);
int display_profile_is_identity(const DisplayColorProfile* table);
void display_profile_lookup(const DisplayColorProfile* table, uint16_t colour, uint8_t* r, uint8_t* g, uint8_t* b);
void display_profile_select(uint32_t id);

// The displayed picture's origin in VRAM and depth, as the display registers give them.
struct DisplayOrigin {
  int x0, y0;
  int is_24bit;
};

// One displayed pixel (display coordinates) as 0xFFRRGGBB; 15-bit pixels go through the selected
// profile (PSX_SCREEN overrides the selection at each rebuild), 24-bit pixels are raw bytes.
uint32_t read_display_pixel(const DisplayOrigin* d, int x, int y);
void read_display_pixel_from(const uint16_t* vram, const DisplayOrigin* d, int x, int y, uint8_t* r, uint8_t* g,
                             uint8_t* b);
