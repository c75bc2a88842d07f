// Memory-card files as the start-up plugs them in: the image, a trailer behind it, short and
// long files; then what the program does with a plugged card (directory probe, frame reads,
// a frame write saved at once, the card copy).
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "spu_sio/memcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch& s = fuzz::scratch();
  s.clear();
  const std::string path = s.write("card1.mcd", data, size);
  MemoryCardInfo info;
  card_probe_file(path.c_str(), &info);
  MemoryCardPaths paths = {path.c_str(), 1, nullptr, 0};
  card_load_files(s.dir().c_str(), &paths);
  if (card_is_present(0)) {
    uint8_t frame[kCardFrameSize];
    for (uint32_t f : {0u, 1u, 63u, kCardFrames - 1, kCardFrames}) card_read_frame(0, f, frame);
    card_write_frame(0, 1, frame);
    card_flush(0);
    std::vector<uint8_t> copy(kCardSize);
    card_copy_image(0, copy.data());
    card_read_bytes(0, kCardSize - 3, 16, copy.data());
  }
  card_load_files(nullptr, nullptr);
  return 0;
}
