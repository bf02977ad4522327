// The running title's XBE header as the loader left it in guest memory at 0x10000: its bytes for the
// parser, and a fingerprint that tells one title from another.
//
// Threads: the guest-CPU thread (title detection at boot).
#pragma once

#include <cstdint>

#define HLE_XBE_GUEST_VA 0x10000u       // where the loader puts the headers
#define HLE_XBE_GUEST_HDR_MAX 0x8000u   // most header bytes read

// Reads the headers into buf: their byte count, or 0 when capacity is at most 375, the first 376 bytes
// can't be read or don't begin with "XBEH", or SizeOfHeaders is out of range or can't be read.
uint32_t hle_xbe_read_guest_headers(uint8_t *buf, uint32_t capacity);
// (time-date stamp << 32) | the raw entry-point word; 0 when the header can't be read.
uint64_t hle_xbe_guest_fingerprint();
