// Stands in for the random pool until it exists: a fast poll that gathers
// nothing. The digests do not depend on it.
#include "cipher/random.h"

void fast_random_poll() {}
