// corvael: program entry.
#include "host/startup.h"

int main(int argc, char** argv) { return host_main(argc, argv); }
