// The page loop until the launcher pages exist: the script step and a cleared frame in the
// launcher's background colour; closing the window asks to close.
#include <SDL3/SDL.h>

#include <GL/gl.h>

#include "launcher/launcher_model.h"
#include "launcher/launcher_platform.h"
#include "launcher/launcher_script.h"
#include "launcher/launcher_window.h"

int backend_run(LauncherPlatform* platform, LauncherModel* model, LauncherTheme*) {
  launcher_script_load();
  while (!model->requested_action) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      if (e.type == SDL_EVENT_QUIT || e.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) model->requested_action = 2;
      if (e.type == SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED || e.type == SDL_EVENT_WINDOW_DISPLAY_SCALE_CHANGED)
        platform_refresh_metrics(platform);
    }
    if (model->requested_action) break;
    glViewport(0, 0, platform->pixel_width, platform->pixel_height);
    glClearColor(10 / 255.0f, 12 / 255.0f, 20 / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // The step runs after drawing and before the swap, so a shot reads the finished frame.
    launcher_script_step(platform, model);
    platform_swap(platform);
    if (!launcher_script_active()) SDL_Delay(16);
  }
  return model->requested_action;
}
