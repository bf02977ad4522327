// Environment switches: debugging and tuning variables (NC_CLOCK, NC_IRQ_SCHED, ...) that a unit reads
// once, at its first use, and keeps for the life of the process. Each switch is a static NcEnv at its
// reader, named by the variable: static NcEnv s_clock = NC_ENV("NC_CLOCK");
//
// Threads: any thread. Racing first reads all store the same result; the environment does not change
// while the guest runs.
#pragma once

#include <atomic>
#include <cstdint>

struct NcEnv {
    const char *name;
    std::atomic<uint8_t> state;   // 0 not read yet, 1 unset, 2 set
    const char *value;            // when set
    int64_t num;                  // when set: its decimal value (0 when it is not a number)
};

#define NC_ENV(name) {name, {0}, nullptr, 0}

void nc_env_read(NcEnv *env);   // the first read; the accessors below call it

inline bool nc_env_is_set(NcEnv *env)
{
    uint8_t s = env->state.load(std::memory_order_acquire);
    if (s == 0) {
        nc_env_read(env);
        s = env->state.load(std::memory_order_acquire);
    }
    return s == 2;
}

// The value; null when unset.
inline const char *nc_env(NcEnv *env)
{
    return nc_env_is_set(env) ? env->value : nullptr;
}

// The decimal value; `unset` when the variable is unset.
inline int64_t nc_env_num(NcEnv *env, int64_t unset)
{
    return nc_env_is_set(env) ? env->num : unset;
}
