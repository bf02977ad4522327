// Push-buffer walker.
#include "hw/xbox/hle/pb/pusher.h"

#include <algorithm>
#include <cstring>

// Indexed by HlePbError, so the order must follow the enum: code 4 gives "past the DMA object's
// limit". A new error needs its name at the same position.
static const char *const k_error_names[] = {
    "ok",
    "invalid command",
    "call inside a call",
    "return outside a call",
    "past the DMA object's limit",
    "not in guest RAM",
    "branches that never reach PUT",
};

// A code past the end of the table yields "?" and never reads outside it.
const char *hle_pb_error_name(uint32_t code)
{
    return code < sizeof k_error_names / sizeof k_error_names[0] ? k_error_names[code] : "?";
}

void hle_pb_pusher_init(HlePusher *p, uint32_t base, uint32_t limit)
{
    // This also clears the sticky error, the call state and the budget, so a caller that wants a
    // word limit sets it after this.
    memset(p, 0, sizeof *p);
    p->dma_base = base;
    p->dma_limit = limit;
}

// Stores the first error only; returns the stored one.
static uint32_t raise(HlePusher *p, uint32_t code, uint32_t at, uint32_t word)
{
    if (!p->error) {
        p->error = code;
        p->error_get = at;
        p->error_word = word;
    }
    return p->error;
}

// Words at offset off of the object; null when the address leaves 32 bits or guest RAM.
static const uint32_t *fetch_at(HlePusher *p, uint32_t off, uint32_t n, HlePbFetchFn fetch, void *ctx)
{
    // The sum is taken in 64 bits so that it cannot wrap: base 0xFFFFF000 with offset 0x1000 gives
    // 0x100000000, which is refused instead of reading address 0.
    uint64_t pa = (uint64_t)p->dma_base + off;
    return pa + 4ull * n <= 0x100000000ull ? fetch(ctx, (uint32_t)pa, n) : nullptr;
}

// Runs after the handler has accepted the words, so get still names the word on offer while a
// handler runs.
static void take(HlePusher *p, uint32_t k)
{
    p->get += 4 * k;
    p->left -= k;
    p->data += k;
    p->words += k;
    if (!p->noninc)
        p->method += 4 * k;
}

// One batch of data words; false when the call must return (the walker's error, possibly 0).
static bool data_batch(HlePusher *p, uint32_t put, HlePbFetchFn fetch, void *ctx, const HlePusherOps *ops)
{
    // With PUT ahead, only words already pushed are taken and the rest of the header waits in
    // left; with PUT behind GET, the header's remaining words are all due before a later branch
    // can lead back.
    uint32_t avail = put > p->get ? std::min(p->left, (put - p->get) / 4) : p->left;
    if (p->dma_limit < p->get || avail == 0) {
        raise(p, HLE_PB_ERR_LIMIT, p->get, 0);
        return false;
    }
    // The limit is the last valid byte, hence the + 1: limit 0xFFF with get 0xFF8 leaves 7 / 4 + 1
    // = 2 words.
    uint32_t batch = std::min({avail, (p->dma_limit - p->get) / 4 + 1, HLE_PB_BATCH_WORDS});
    const uint32_t *w = fetch_at(p, p->get, batch, fetch, ctx);
    if (!w) {
        raise(p, HLE_PB_ERR_NOT_RAM, p->get, 0);
        return false;
    }
    uint32_t status = HLE_PB_GO;
    for (uint32_t i = 0; i < batch && status == HLE_PB_GO;) {
        uint32_t rest = batch - i, k = 0;
        // Must precede the runs lookup, whose table ends at this method. An incrementing header at
        // 0x1FF8 with four words delivers two and counts two as beyond.
        if (!p->noninc && p->method > HLE_PB_METHOD_MAX) {
            // An incrementing run that walked off the method space: no handler, no table sees it.
            k = rest;
            p->beyond += k;
        } else {
            bool bulk = ops->run && (!ops->runs || (ops->runs[p->method >> 2] &
                                                    (p->noninc ? HLE_PB_RUN_NONINC : HLE_PB_RUN_INC)));
            if (bulk) {
                uint32_t offer = p->noninc ? rest : std::min(rest, (HLE_PB_METHOD_MAX - p->method) / 4 + 1);
                k = std::min(ops->run(ops->user, p->subch, p->method, p->noninc, w + i, offer, &status), offer);
            }
            // A bulk handler may decline by taking nothing; the single-word handler then gets the
            // word, so the loop still advances.
            if (k == 0) {
                status = ops->method(ops->user, p->subch, p->method, w[i]);
                if (status == HLE_PB_STOP_BEFORE)
                    return false;
                k = 1;
            }
        }
        take(p, k);
        i += k;
        if (status == HLE_PB_STOP_BEFORE)
            return false;
    }
    return status != HLE_PB_STOP_AFTER;
}

// All progress lives in the walker, so a call may end in the middle of a header and the next one
// resumes at the same data word. A handler's stop returns 0, just as reaching PUT does; the caller
// tells them apart by comparing get with put.
uint32_t hle_pb_pusher_run(HlePusher *p, uint32_t put, HlePbFetchFn fetch, void *ctx, const HlePusherOps *ops)
{
    if (p->error)
        return p->error;
    if (p->get == put)
        return 0;
    uint64_t start = p->words;
    // Bounds pure branch cycles only; a cycle containing a header resets it and is ended by the
    // budget instead.
    uint32_t in_a_row = 0;   // branches since the last header or data
    for (;;) {
        if (p->budget && p->words - start > p->budget)
            return raise(p, HLE_PB_ERR_LOOP, p->get, 0);
        if (p->left) {
            if (!data_batch(p, put, fetch, ctx, ops))
                return p->error;
            in_a_row = 0;
        } else {
            if (p->get > p->dma_limit)
                return raise(p, HLE_PB_ERR_LIMIT, p->get, 0);
            const uint32_t *w = fetch_at(p, p->get, 1, fetch, ctx);
            if (!w)
                return raise(p, HLE_PB_ERR_NOT_RAM, p->get, 0);
            uint32_t word = *w;
            bool old_jump = (word & 0xE0000003u) == 0x20000000u;
            bool jump = (word & 3) == 1, call = (word & 3) == 2, ret = word == HLE_PB_CMD_RETURN;
            // Tested before the invalid mask, because each of these forms has a bit of that mask
            // set, the return word 0x00020000 included.
            if (old_jump || jump || call || ret) {
                if (++in_a_row > HLE_PB_BRANCH_MAX)
                    return raise(p, HLE_PB_ERR_LOOP, p->get, word);
                p->branches++;
                p->words++;
                if (old_jump) {
                    p->get = word & 0x1FFFFFFCu;
                } else if (jump) {
                    p->get = word & ~3u;
                } else {
                    // The hook sees the state before the call or return changes it, and also runs
                    // when the branch then proves to be an error.
                    if (ops->branch)
                        ops->branch(ops->user, p);
                    if (call) {
                        if (p->sub_active)
                            return raise(p, HLE_PB_ERR_NESTED_CALL, p->get, word);
                        p->sub_active = 1;
                        p->sub_return = p->get + 4;
                        p->get = word & ~3u;
                    } else {
                        if (!p->sub_active)
                            return raise(p, HLE_PB_ERR_RETURN, p->get, word);
                        p->sub_active = 0;
                        p->get = p->sub_return;
                    }
                }
            } else if (word & HLE_PB_CMD_INVALID) {
                return raise(p, HLE_PB_ERR_INVALID, p->get, word);
            } else {
                // Example: 0x400C6100 decodes to method 0x100, subchannel 3, count 3,
                // non-incrementing. A count of 0 leaves left at 0, so the next word is read as a
                // command.
                p->get += 4;
                p->words++;
                p->headers++;
                p->method = word & HLE_PB_METHOD_MAX;
                p->subch = (word >> 13) & 7;
                p->count = p->left = (word >> 18) & 0x7FF;
                p->noninc = (word >> 30) & 1;
                in_a_row = 0;
            }
        }
        if (p->get == put)
            return 0;
    }
}
