#include "manifest_fixture.h"
