// A compiled BIOS module for the loader tests (built twice: ABI tag 2 and ABI tag 3).
#include <cstdint>

#include "core/bios_backend.h"

namespace {
void mod_dispatch(CpuContext*, uint32_t) {}
void mod_dispatch_call(CpuContext*, uint32_t, uint32_t) {}
const psx_bios_image kDesc = {0, 0, 0, 0, 0, 524288, 0x12345678, 0, "", "TESTMOD", 0};
const BiosBackend kBackend = {&kDesc, mod_dispatch, mod_dispatch_call, nullptr, 0, nullptr, 0};
}  // namespace

extern "C" uint32_t psx_bios_module_abi() { return TEST_MODULE_ABI; }
extern "C" uint32_t psx_bios_module_codegen_hash() { return 0x115B1739; }
extern "C" int psx_bios_module_init(const void*, const void* table) {
  return table && *(const uint32_t*)table == 192;
}
extern "C" const BiosBackend* psx_bios_module_backend() { return &kBackend; }
