// Resident pack files: loading any file never crashes or over-allocates, and a pack it accepts
// keeps every promise the queries lean on (records inside their tables, blobs inside the data,
// whole stored sectors). The key and file count are taken from the input's own header so that
// the deeper tests are reached.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "setup/resident_content.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "accepted pack breaks a rule: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch& s = fuzz::scratch();
  const std::string path = s.write("in.pack", data, size);
  uint8_t key[32] = {};
  uint32_t files = 0;
  if (size >= 56) {
    std::memcpy(key, data + 24, 32);
    files = data[12] | data[13] << 8 | data[14] << 16 | static_cast<uint32_t>(data[15]) << 24;
  }
  const auto c = load_resident_pack(path, key, files);
  if (!c) return 0;
  check(c->files.size() == files && c->order.size() == files, "file count");
  for (const ResidentBlobRecord& b : c->blobs) check(b.offset <= c->data.size() && c->data.size() - b.offset >= b.size, "blob inside data");
  for (uint32_t i = 0; i < c->files.size(); ++i) {
    const ResidentFileRecord& f = c->files[i];
    check(f.blob < c->blobs.size() && f.stored_size % 2048 == 0 && f.stored_size >= f.size &&
              f.stored_size - f.size < 2048,
          "file record");
    uint32_t sz = 0, stored = 0;
    check(resident_file_data(c.get(), i, &sz, &stored) != nullptr && stored == f.stored_size, "file data");
    const uint8_t* at = resident_find_sector(c.get(), f.lba, 1, nullptr);
    check(!f.stored_size || at != nullptr, "a file's first sector is found");
  }
  for (uint32_t i = 0; i < c->derived.size(); ++i)
    check(resident_derived_at(c.get(), i, nullptr, nullptr, nullptr, nullptr) != nullptr, "derived block");
  return 0;
}
