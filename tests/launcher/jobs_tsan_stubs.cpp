// The launcher operations the setup jobs call, reduced to what the job tests look at, so that the
// jobs, the children and the code-generator host build alone under ThreadSanitizer.
#include <cstdio>
#include <cstring>

#include "launcher/launcher_bios.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"

void copy_text_bounded(char* dest, size_t size, const char* text) {
  if (!dest || size == 0) return;
  std::snprintf(dest, size, "%s", text ? text : "");
}

void identify_content_file(LauncherModel* m, const char* path) {
  char copy[512];
  copy_text_bounded(copy, sizeof copy, path);
  copy_text_bounded(m->content_path, sizeof m->content_path, copy);
  m->content_present = copy[0] != 0;
}

void remember_content_choices(LauncherModel* m) {
  const LauncherCodegenBlock& g = m->codegen;
  if (m->codegen_host_present && g.write_selection) g.write_selection(g.user, m->content_path, m->bios_path);
}

void remembered_choice_program_dir(const char*) {}

void identify_bios_file(LauncherModel*) {}

int model_present_disc_count(const LauncherModel* m) { return m->disc_set_count; }
