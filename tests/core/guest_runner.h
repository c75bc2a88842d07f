// Runs a guest test program (a PS-X EXE) on the real dispatcher, interpreter, bus and clock:
// the image is copied into RAM and marked dirty, pc and sp are set, r31 is 0, and the program
// runs through the dispatcher with empty dispatch tables until it returns to address 0. Every
// target therefore takes the fallback into the interpreter.
#pragma once

#include <cstdint>
#include <string>

struct CpuContext;

struct GuestRun {
  uint32_t entry = 0;
  uint32_t load_addr = 0;
  uint32_t size = 0;
  uint64_t cycles = 0;  // guest cycles charged by the run
  uint64_t steps = 0;   // interpreter steps
};

// Powers the machine on: memory map, clock, cost models, interrupt controller, timers, the
// interpreter and fallback state, and a fresh current CpuContext.
void guest_machine_reset(CpuContext* ctx);
// Loads the EXE into RAM (marked dirty) and sets pc/sp/gp/ra. False with a message on failure.
bool guest_load_exe(CpuContext* ctx, const std::string& path, GuestRun* run, std::string* error);
// Runs from run->entry through the dispatcher until the program returns to 0.
void guest_run(CpuContext* ctx, GuestRun* run);
// Reset, load and run in one; false with a message when the image cannot be loaded.
bool guest_run_exe(CpuContext* ctx, const std::string& name, GuestRun* run, std::string* error);
// The same with the DMA controller, the MDEC and the GPU (software renderer) powered on as well,
// for programs that drive them.
bool guest_run_exe_with_gpu(CpuContext* ctx, const std::string& name, GuestRun* run, std::string* error);

// Word i of the mailbox at 0x801F0000.
uint32_t guest_mailbox(uint32_t i);
// Copies raw words into guest RAM at a KSEG0 address and marks them dirty (code fixtures).
void guest_poke_words(uint32_t addr, const uint32_t* words, uint32_t count);
