/* The native build's output buffer, read by the corpus test and the CPU benchmark. */
#ifndef CORPUS_RT_NATIVE_H
#define CORPUS_RT_NATIVE_H

#include "tests/native/cpu/corpus/rt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RT_NATIVE_OUT_MAX (1u << 20)   /* more than any program prints */

extern char rt_native_out[RT_NATIVE_OUT_MAX];
extern uint32_t rt_native_len;

#ifdef __cplusplus
}
#endif

#endif
