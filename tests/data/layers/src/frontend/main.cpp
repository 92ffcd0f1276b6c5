// The spine may include every floor.
#include "frontend/frontend.h"
#include "io/iobuf.h"
