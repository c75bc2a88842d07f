// Neutral drive: no disc activity, no events, no data. Replaced by the drive implementation.
#include "cdrom/cdrom.h"

#include <cstring>

// Each answer is a constant and no state is kept, so register writes are dropped and the order of
// calls cannot matter.
uint8_t cdrom_read_register(uint32_t) { return 0; }
void cdrom_write_register(uint32_t, uint32_t, int) {}
void cdrom_restore_speed_divisor() {}
// The largest 32-bit count means no event falls due, so this drive asks for no early wake-up.
uint32_t cdrom_cycles_to_next_event(uint32_t) { return 0xFFFFFFFFu; }
void cdrom_tick(uint32_t) {}
int cdrom_loading_active() { return 0; }
uint32_t cdrom_dma_length_words() { return 512; }
bool cdrom_dma_ready() { return false; }
uint32_t cdrom_dma_read_word() { return 0; }
int32_t cdrom_get_seek_target() { return -1; }
void cdrom_fill_debug_state(CdromSnapshot* out) {
  if (out) std::memset(out, 0, sizeof(*out));
}
void cdrom_add_warm_route(int32_t, const int32_t*, int32_t, int32_t) {}
void cdrom_set_base_speed_divisor(int32_t) {}
