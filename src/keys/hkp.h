// The keyserver client: keys sent to and fetched from the keyserver named
// by the settings.
#pragma once

#include "util/util.h"

// Sends the public keys the names pick to the keyserver. 0, or an error
// code.
int hkp_send_keys(strlist users);
