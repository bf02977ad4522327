// Code probes: up to 8 guest code addresses from MORVO_HLE_PROBE become translator hooks; at each hit the
// core snapshots the guest registers and this module counts the hit and logs the registers, the top of
// the stack and, on request, the return addresses on the stack (MORVO_HLE_PROBE_STACK) and one memory
// word (MORVO_HLE_PROBE_WORD). The guest's code then runs on unchanged.
//
// Threads: the guest-CPU thread only (registration during title start, the translator's hook question,
// the hits).
#pragma once

#include <cstdint>

struct HleHostCpu;

#define HLE_PROBES 8u              // probe addresses taken from the list
#define HLE_PROBE_FIRST 16u        // first hits logged when the list names no count
#define HLE_PROBE_PROP_EVERY 1024u // hits between two looks at "debug.morvo.probe"

// Clears every probe and reads MORVO_HLE_PROBE ("ADDR[:COUNT],..." in hexadecimal, counts decimal);
// the number of probes taken.
uint32_t hle_probe_register();
// va is a probe address (only while the front end replaces the GPU).
bool hle_probe_at(uint32_t va);
// One hit at the snapshot's pc.
void hle_probe_hit(const HleHostCpu *cpu);
// Hits counted so far at va (0 when it is no probe).
uint64_t hle_probe_hits(uint32_t va);
