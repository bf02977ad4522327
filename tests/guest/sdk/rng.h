/* A small repeatable random sequence for guest programs that try many cases (xorshift32): a program
 * sets g_rng to its seed and draws with rnd() and pick(). One program, one sequence. */
#pragma once

#include "xbox.h"

static ULONG g_rng = 0x9E3779B9u;

static ULONG rnd(void)
{
    g_rng ^= g_rng << 13;
    g_rng ^= g_rng >> 17;
    g_rng ^= g_rng << 5;
    return g_rng;
}

/* 0 to n - 1. */
static ULONG pick(ULONG n)
{
    return rnd() % n;
}
