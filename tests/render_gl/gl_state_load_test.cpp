// A GPU state loaded on the OpenGL renderer (llvmpipe): the frame after the load is drawn with the
// loaded mask bits, drawing offset and texture window, as in the run that saved the state.
#include <gtest/gtest.h>

#include "gpu/renderer.h"
#include "tests/gpu/state_load_case.h"
#include "tests/render_gl/gl_window_fixture.h"

namespace {

class GlStateLoad : public GlWindowTest {
 protected:
  void TearDown() override {
    if (renderer_get_id() == kRendererOpenGL) gpu_state_load::settle();
    renderer_set_table(nullptr, 0);
    close_gl();
  }
};

TEST_F(GlStateLoad, LoadedStateDrawsLikeTheSavingRun) {
  open_gl(1, 320, 240);
  if (HasFatalFailure() || IsSkipped()) return;
  renderer_set_table(ops_, kRendererOpenGL);
  const std::vector<uint16_t> saved = gpu_state_load::frame(false);
  EXPECT_EQ(gpu_state_load::differing(saved, gpu_state_load::frame(true)), 0);
}

}  // namespace
