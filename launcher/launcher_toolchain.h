// Toolchain and Python discovery: the interpreter that runs the generator, the native build
// tools (cmake, ninja, python, C and C++ compilers), the portable "cmake-clang-v1" toolchain and
// whether it is ready (new enough, complete, able to link). Results go to CodegenHostState.
//
// Every probe is a PATH search or a child process started with an argument vector; no text ever
// reaches a shell. Probes start processes, so they run on the setup-job thread or in the
// self-check, never in the UI frame.
#pragma once

#include <cstddef>

#include "launcher/launcher_codegen.h"

// The message of a machine without the native build tools.
extern const char* const kNativeToolsMissing;

int find_python();
// Looks the name up in PATH (a name with "/" is taken as a path): 1 and the name copied when an
// executable regular file answers to it.
int probe_command(const char* name, char* out, size_t size);
// Runs the program with the single argument "--version" (output discarded, 30 s at most): 1
// when it exits 0.
int probe_version(const char* program);
int probe_native_build_tools();
int toolchain_bin_in_dir(const char* dir);
int find_toolchain_dir();
int toolchain_ready();
// Whether a toolchain version passes against the minimum.
bool toolchain_version_passes(const char* version, const char* minimum);
// Compiles and links an empty program with the toolchain's clang and lld in a private temporary
// folder that is removed afterwards: 1 when it linked.
int toolchain_link_probe(const char* bin_dir);

// Callbacks of the code-generator block.
int codegen_tools_present();
int codegen_check_toolchain(int mode, const char* archive, char* message, size_t message_size,
                            CodegenProgressFn progress, void* user);
int codegen_check_toolchain_update(char* version, size_t version_size, char* notes, size_t notes_size);
const char* codegen_toolchain_status_text();
