// corvael: program entry. Until the start-up sequence lands this prints the build
// identity.
#include <cstdio>

#include "corvael_build_info.h"

int main() {
  std::printf("corvael %s (%s, %s)\n", CORVAEL_VERSION, CORVAEL_GIT_REV, CORVAEL_BUILD_TYPE);
  return 0;
}
