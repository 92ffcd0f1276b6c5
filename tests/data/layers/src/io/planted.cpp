// A library file that reaches up into the program spine: the layer check
// must report it.
#include "frontend/frontend.h"
#include "io/iobuf.h"
