// The drive's sector access layer: the disc image under the active mod plan. Appended sectors
// come after the image's last track, a plan track list replaces the image's audio tracks, and
// the plan's patches are applied to every data sector after it is read.
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_drive.h"
#include "cdrom/disc_image.h"
#include "core/mod_slots.h"

namespace {

constexpr uint32_t kUserBytes = 2048;
constexpr uint32_t kRawBytes = 2352;

bool read_sector(DiscImage* disc, uint32_t lba, bool raw, uint8_t* buffer, uint32_t size) {
  if (!buffer || !disc || size < (raw ? kRawBytes : kUserBytes)) return false;
  bool ok;
  if (read_appended_disc_sector(lba, raw, buffer, size)) ok = true;
  else if (raw) ok = disc_image_read_raw(disc, lba, buffer);
  else ok = disc_image_read_user(disc, lba, buffer);
  if (!ok) return false;
  read_disc_with_mod_plan(disc, lba, raw, buffer, raw ? kRawBytes : kUserBytes);
  return true;
}

// Track number of the appended data track, 0 when the plan appends nothing.
int32_t appended_track_number(DiscImage* disc) {
  if (get_appended_track_start() == 0) return 0;
  return disc_image_track_count(disc) + 1;
}

}  // namespace

DiscImage* cdrom_open_image(const char* path) {
  if (!path) return nullptr;
  DiscImage* disc = new DiscImage();
  disc_image_init(disc);
  if (!disc_image_open(disc, path)) {
    disc_image_destroy(disc);
    delete disc;
    return nullptr;
  }
  return disc;
}

void cdrom_close_image(DiscImage* disc) {
  if (!disc) return;
  disc_image_close(disc);
  disc_image_destroy(disc);
  delete disc;
}

bool cdrom_read_user_sector(DiscImage* disc, uint32_t lba, uint8_t* buffer, uint32_t size) {
  return read_sector(disc, lba, false, buffer, size);
}

bool cdrom_read_raw_sector(DiscImage* disc, uint32_t lba, uint8_t* buffer, uint32_t size) {
  return read_sector(disc, lba, true, buffer, size);
}

bool cdrom_read_audio_sector(DiscImage* disc, uint32_t lba, uint8_t* buffer, uint32_t size) {
  if (!buffer || !disc || size < kRawBytes) return false;
  if (get_mod_disc_track_count() > 0) {
    uint32_t remapped = 0;
    const int32_t r = read_mod_audio_sector(lba, buffer, size, &remapped);
    if (r == 1) return true;
    if (r == 2) return disc_image_read_raw(disc, remapped, buffer);
    return false;
  }
  return read_sector(disc, lba, true, buffer, size);
}

int32_t cdrom_track_count(DiscImage* disc) {
  const int32_t plan = int32_t(get_mod_disc_track_count());
  if (plan > 0) return plan;
  if (!disc) return 1;
  return disc_image_track_count(disc) + (appended_track_number(disc) ? 1 : 0);
}

int32_t cdrom_track_start(DiscImage* disc, int32_t n) {
  if (get_mod_disc_track_count() > 0) return n < 0 ? 0 : int32_t(get_mod_disc_track_start(uint32_t(n)));
  if (!disc) return 0;
  if (n > 0 && n == appended_track_number(disc)) return int32_t(get_appended_track_start());
  return int32_t(disc_image_track_start(disc, n));
}

int32_t cdrom_track_pregap_start(DiscImage* disc, int32_t n) {
  if (get_mod_disc_track_count() > 0) return n < 0 ? 0 : int32_t(get_mod_disc_track_start(uint32_t(n)));
  if (!disc) return 0;
  if (n > 0 && n == appended_track_number(disc)) return int32_t(get_appended_track_start());
  return int32_t(disc_image_track_pregap_start(disc, n));
}

bool cdrom_track_is_audio(DiscImage* disc, int32_t n) {
  const int32_t plan = int32_t(get_mod_disc_track_count());
  if (plan > 0) return n >= 2 && n <= plan;
  if (!disc) return false;
  if (n > 0 && n == appended_track_number(disc)) return false;
  return disc_image_track_audio(disc, n);
}

int32_t cdrom_leadout(DiscImage* disc) {
  if (get_mod_disc_track_count() > 0) return int32_t(get_mod_disc_track_start(0));
  if (!disc) return 0;
  return int32_t(extend_disc_leadout(disc_image_leadout(disc)));
}

namespace {

// Where the recorded surface ends: four minutes of lead-out past its start (the console, on a disc
// whose lead-out starts at 70:25:16, seeks to 74:00:00 and fails a seek to 74:30:00).
constexpr int32_t kLeadoutSpan = 4 * 60 * 75;

int32_t surface_end(int32_t leadout) { return leadout + kLeadoutSpan; }

}  // namespace

bool cdrom_in_leadout(int32_t lba) {
  DiscImage* disc = g_cdrom.disc;
  if (!disc) return false;
  const int32_t start = cdrom_leadout(disc);
  return start > 0 && lba >= start && lba < surface_end(start);
}

bool cdrom_past_end(int32_t lba) {
  DiscImage* disc = g_cdrom.disc;
  if (!disc) return false;
  const int32_t start = cdrom_leadout(disc);
  return start > 0 && lba >= surface_end(start);
}

int32_t cdrom_image_leadout(DiscImage* disc) {
  if (!disc) return 0;
  return int32_t(extend_disc_leadout(disc_image_leadout(disc)));
}

int32_t cdrom_image_track_count(DiscImage* disc) {
  if (!disc) return 1;
  return disc_image_track_count(disc) + (appended_track_number(disc) ? 1 : 0);
}
