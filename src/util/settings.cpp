#include "util/settings.h"

#include <cstdlib>

settings_rec settings;
int algo_verbose;
int bad_signature_seen;

void settings_set_defaults()
{
    settings = settings_rec{};
    const char *home = std::getenv("SARLOHOME");
    if (home && *home) settings.homedir = home;
}
