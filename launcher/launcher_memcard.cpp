// The two memory-card slots of the launcher model and the blank card the launcher creates. The
// card image is the runtime's own blank layout, published whole through the runtime's atomic
// card writer.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "spu_sio/memcard.h"

void model_set_card_path(LauncherModel* m, int slot, const char* path) {
  if (!m || slot < 0 || slot > 1) return;
  copy_text_bounded(m->settings.card_path[slot], sizeof m->settings.card_path[slot], path ? path : "");
  m->card_slot_empty[slot] = 0;
  m->card_info_valid[slot] = 0;
  m->card_formatted[slot] = 0;
  m->card_block_mask[slot] = 0;
  const char* p = m->settings.card_path[slot];
  if (!m->card_info_reader || !p[0]) return;
  CardInfo info;
  std::memset(&info, 0, sizeof info);
  if (m->card_info_reader(p, &info) != 1) return;
  uint16_t mask = 0;
  for (int k = 0; k < 15; ++k)
    if (info.in_use[k]) mask = (uint16_t)(mask | (1u << k));
  m->card_block_mask[slot] = mask;
  m->card_info_valid[slot] = 1;
  m->card_formatted[slot] = info.has_header != 0;
}

uint16_t model_card_block_mask(const LauncherModel* m, int slot, float) {
  if (!m || slot < 0 || slot > 1 || !m->card_info_valid[slot]) return 0;
  return m->card_block_mask[slot];
}

void model_toggle_card_slot(LauncherModel* m, int slot) {
  if (!m || slot < 0 || slot > 1) return;
  m->settings.card_slot_enabled[slot] = m->settings.card_slot_enabled[slot] ? 0 : 1;
}

int model_create_card(LauncherModel* m, int slot, const char* path) {
  if (!m || slot < 0 || slot > 1 || !path || !path[0]) return -1;
  // A save dialog may name a card that holds saves: New never writes over anything (a dangling
  // link counts as something too).
  struct stat st;
  if (lstat(path, &st) == 0) return 1;
  if (create_blank_memcard(path) != 0) return -1;
  model_set_card_path(m, slot, path);
  m->card_slot_empty[slot] = 1;
  return 0;
}

int create_blank_memcard(const char* path) {
  if (!path || !path[0]) return -1;
  uint8_t* image = static_cast<uint8_t*>(std::malloc(kCardSize));
  if (!image) return -1;
  card_format_blank(image);
  const int rc = card_save_atomic(path, image, nullptr, 0);
  std::free(image);
  return rc == 0 ? 0 : -1;
}
