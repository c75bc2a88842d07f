// Nothing left to stand in for: the controller port lives in sio.cpp, pad.cpp and memcard*.cpp.
#include "spu_sio/spu_sio_stub.h"
