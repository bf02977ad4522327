// Sets an environment variable (null: removes it) and reads the settings again, as a fresh start of
// the program would: modules read the settings record, which takes the environment once.
#pragma once

#include "native/core/settings.h"

#include <cstdlib>

inline void test_env(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    nc_settings_load();
}
