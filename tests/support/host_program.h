// The running program registered as living in a folder of the test's own: the host's BIOS and
// data-path services look there (for "bios/", the module toolchain, the remembered choices).
// Headless, so notices go to standard error only; the built-in BIOS allowed; BIOS back ends reset.
#pragma once

#include <filesystem>
#include <string>

#include "core/bios_backend.h"
#include "host/bios_setup.h"
#include "host/cmdline.h"

namespace corvael_test {

struct RegisteredProgram {
  std::string program;
  char* argv[2];
  explicit RegisteredProgram(const std::filesystem::path& dir) : program((dir / "corvael").string()) {
    std::filesystem::create_directories(dir);
    argv[0] = program.data();
    argv[1] = nullptr;
    g_host_argc = 1;
    g_host_argv = argv;
    g_host_flags.headless = true;
    bios_openbios_allowed = true;
    bios_backend_reset();
    bios_note_builtin_image({});
  }
  ~RegisteredProgram() {
    g_host_argc = 0;
    g_host_argv = nullptr;
    g_host_flags.headless = false;
    bios_openbios_allowed = true;
    bios_backend_reset();
    set_lobby_bios_choice(nullptr, 0);
  }
  RegisteredProgram(const RegisteredProgram&) = delete;
  RegisteredProgram& operator=(const RegisteredProgram&) = delete;
};

}  // namespace corvael_test
