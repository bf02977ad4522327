/*
 * Looks one switch up and caches the outcome.
 */
#include "native/core/env.h"

#include <cstdlib>

void nc_env_read(NcEnv *env)
{
    const char *v = getenv(env->name);
    if (v) {
        env->value = v;
        env->num = strtoll(v, nullptr, 10);
    }
    // Stored last: publishes value and num.
    env->state.store(v ? 2 : 1, std::memory_order_release);
}
