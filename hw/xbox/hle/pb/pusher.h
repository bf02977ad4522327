// Push-buffer walker: the GPU's command fetch as a reusable state machine. Given a DMA object (base and
// limit), a target PUT and a table of handlers, it follows jumps, calls and returns, decodes method
// headers and hands each method's data words to the handlers, advancing GET, until GET equals PUT, a
// handler stops it, or the stream is malformed (a sticky error, cleared only by hle_pb_pusher_init).
//
// Threads: a walker belongs to one thread at a time (the decoder's, or the report scout's); the module
// itself has no state.
//
// Command words (guest push-buffer format, little-endian u32):
//   (w & 0xE0000003) == 0x20000000   old jump to w & 0x1FFFFFFC
//   (w & 3) == 1                      jump to w & ~3
//   (w & 3) == 2                      call w & ~3 (one level), return to the word after it
//   w == 0x00020000                   return
//   no bit of 0xA0030003 set          method header: method w & 0x1FFC, subchannel (w >> 13) & 7,
//                                     count (w >> 18) & 0x7FF, non-incrementing bit 30
#pragma once

#include <cstdint>

#define HLE_PB_METHOD_MAX 0x1FFCu        // highest method byte address
#define HLE_PB_METHODS 2048u             // method slots (byte address / 4): the size of every method table
#define HLE_PB_BATCH_WORDS 1024u         // data words fetched at once: one address check per batch
#define HLE_PB_BRANCH_MAX 65536u         // branches in a row without a method header before giving up
#define HLE_PB_CMD_INVALID 0xA0030003u   // bits no header has
#define HLE_PB_CMD_RETURN 0x00020000u

enum HlePbError : uint32_t {
    HLE_PB_OK = 0,
    HLE_PB_ERR_INVALID = 1,      // invalid command
    HLE_PB_ERR_NESTED_CALL = 2,  // call inside a call
    HLE_PB_ERR_RETURN = 3,       // return outside a call
    HLE_PB_ERR_LIMIT = 4,        // past the DMA object's limit
    HLE_PB_ERR_NOT_RAM = 5,      // not in guest RAM
    HLE_PB_ERR_LOOP = 6,         // branches that never reach PUT, or the word budget spent
};

// Handler statuses: go on; stop after this word; stop before it (offered again next call). Any other
// non-zero value ends the current batch but not the call.
enum HlePbStatus : uint32_t {
    HLE_PB_GO = 0,
    HLE_PB_STOP_AFTER = 1,
    HLE_PB_STOP_BEFORE = 2,
};

// The walker. The first thirteen fields, in this order, are also the head of the decoder's saved state.
struct HlePusher {
    uint32_t dma_base;     // guest physical base of the DMA object
    uint32_t dma_limit;    // highest valid byte offset in it
    uint32_t get;          // fetch offset from dma_base
    uint8_t sub_active;    // inside a call
    uint32_t sub_return;   // offset to continue at after the return
    uint32_t method;       // byte address of the method the next data word goes to
    uint32_t left;         // data words still due for the current header; 0 = a command is next
    uint32_t count;        // data-word count of the current header
    uint8_t subch;         // subchannel of the current header
    uint8_t noninc;        // every data word of the header goes to the same method
    uint32_t error;        // sticky HlePbError
    uint32_t error_get;    // offset at which it was found
    uint32_t error_word;   // the offending command word, or 0
    uint32_t budget;       // most words one call may consume; 0 = no limit
    uint64_t words;        // every word consumed
    uint64_t headers;      // method headers consumed
    uint64_t data;         // method data words consumed
    uint64_t branches;     // jumps, calls and returns followed
    uint64_t beyond;       // data words of incrementing runs past the last method: consumed, never handed on
};

typedef uint32_t (*HlePbMethodFn)(void *user, uint32_t subch, uint32_t method, uint32_t value);
// Takes up to n words of one header starting at method; returns how many it took, status in *status.
typedef uint32_t (*HlePbRunFn)(void *user, uint32_t subch, uint32_t method, bool noninc, const uint32_t *words,
                               uint32_t n, uint32_t *status);
typedef void (*HlePbBranchFn)(void *user, HlePusher *p);   // before a call or a return is applied
// That many consecutive words at guest physical pa, or null when they are not all in guest RAM.
typedef const uint32_t *(*HlePbFetchFn)(void *ctx, uint32_t pa, uint32_t words);

#define HLE_PB_RUN_INC 1u      // runs table bit: the bulk handler takes the method in incrementing headers
#define HLE_PB_RUN_NONINC 2u   // ... in non-incrementing headers

struct HlePusherOps {
    void *user;
    HlePbMethodFn method;
    HlePbRunFn run;               // optional
    HlePbBranchFn branch;         // optional
    const uint8_t *runs;          // optional, HLE_PB_METHODS entries; null: run takes every method
};

// Zeroes every field after dma_limit and sets the object.
void hle_pb_pusher_init(HlePusher *p, uint32_t base, uint32_t limit);
// Walks from get towards put; 0 when get reaches put or a handler stopped the walk, else the error.
uint32_t hle_pb_pusher_run(HlePusher *p, uint32_t put, HlePbFetchFn fetch, void *ctx, const HlePusherOps *ops);
const char *hle_pb_error_name(uint32_t code);
