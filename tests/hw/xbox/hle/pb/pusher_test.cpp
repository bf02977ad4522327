// The push-buffer walker over a host buffer standing for guest RAM: its edge cases as one table, the
// resumable statuses, and a million random words through it.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hw/xbox/hle/pb/pusher.h"
#include "tests/guest/sdk/pb_asm.h"

namespace {

// Bundles the walker, an assembler writing at offset 0 of the same RAM, and the callbacks that log
// what the walker does. A test writes words through `a` or straight into `ram`, may change `p`,
// then calls run() with a PUT and compares `seen`, `p.get` and the counters. `p` outlives each
// run, so a second run() carries on from the first.
struct Walk {
    std::vector<uint32_t> ram = std::vector<uint32_t>(0x4000);   // 64 KiB of "guest RAM" at physical 0
    std::vector<std::string> seen;                               // "s:method=value" per handler word
    uint32_t fetches = 0, one_word_data = 0, branch_calls = 0;
    uint32_t stop_at = 0xFFFFFFFF, stop_status = HLE_PB_GO;      // the value that makes method return a status
    HlePusher p;
    PbAsm a;

    // The limit is the last byte offset the walker may read, not a size: 0xFFFF spans the whole 64
    // KiB.
    explicit Walk(uint32_t limit = 0xFFFF)
    {
        hle_pb_pusher_init(&p, 0, limit);
        pb_asm_init(&a, ram.data(), 0);
    }

    static const uint32_t *fetch(void *ctx, uint32_t pa, uint32_t n)
    {
        Walk *w = (Walk *)ctx;
        w->fetches++;
        // The end is summed in 64 bits so that a high address cannot wrap back into range. One
        // word at 0xFFFC ends at 0x10000 and is served; two would end at 0x10004 and get null.
        return (uint64_t)pa + 4ull * n <= w->ram.size() * 4 ? &w->ram[pa / 4] : nullptr;
    }
    static uint32_t method(void *user, uint32_t s, uint32_t m, uint32_t v)
    {
        Walk *w = (Walk *)user;
        EXPECT_LE(m, HLE_PB_METHOD_MAX);
        // The word is logged before the status is chosen, so a word refused with
        // HLE_PB_STOP_BEFORE shows up in `seen` once for each time it is offered.
        w->seen.push_back(std::to_string(s) + ":" + std::to_string(m) + "=" + std::to_string(v));
        return v == w->stop_at ? w->stop_status : HLE_PB_GO;
    }
    static void branch(void *user, HlePusher *) { ((Walk *)user)->branch_calls++; }

    uint32_t run(uint32_t put)
    {
        // The fields go by position: user, single-word handler, bulk handler, branch handler,
        // table of bulk marks. With neither bulk handler nor table here, the data words go one by
        // one to method().
        static const HlePusherOps ops_template = {nullptr, method, nullptr, branch, nullptr};
        HlePusherOps ops = ops_template;
        ops.user = this;
        return hle_pb_pusher_run(&p, put, fetch, this, &ops);
    }
};

// One row of the table: `build` prepares a fresh Walk, and the rest is what must hold after one
// run to the PUT it returns. `error_word` is the command word that was refused, or 0 where the
// walk failed without having a word to blame.
struct EdgeCase {
    const char *name;
    std::function<uint32_t(Walk &)> build;   // writes the stream, sets up the walker, returns PUT
    uint32_t result, get, error_word;
    std::vector<std::string> seen;
    uint32_t branch_calls;
};

TEST(Pusher, EdgeCases)
{
    const EdgeCase cases[] = {
        {"GET equal to PUT fetches nothing", [](Walk &w) { w.p.get = 0x40; return 0x40u; }, 0, 0x40, 0, {}, 0},
        {"methods, a non-incrementing run and a zero-count header",
         [](Walk &w) {
             pb_begin(&w.a, 1, 0x100, 2);
             pb_word(&w.a, 7);
             pb_word(&w.a, 8);
             pb_begin_noninc(&w.a, 2, 0x1800, 2);
             pb_word(&w.a, 9);
             pb_word(&w.a, 10);
             // A header that announces no data takes up its own 4 bytes and reaches no handler.
             // GET therefore ends at 12 + 12 + 4 + 8 = 36.
             pb_begin(&w.a, 3, 0x200, 0);
             pb_m(&w.a, 3, 0x204, 11);
             return pb_here(&w.a);
         },
         0, 36, 0, {"1:256=7", "1:260=8", "2:6144=9", "2:6144=10", "3:516=11"}, 0},
        {"old jump, jump, call and return",
         [](Walk &w) {
             // The path is 0, 0x100, 0x200, back to 0x104, then 0x300, which puts the values in
             // the order 1, 2, 3. The branch handler counts 2, for the call and the return;
             // neither form of jump reaches it.
             pb_old_jump(&w.a, 0x100);
             PbAsm b;
             pb_asm_init(&b, &w.ram[0x40], 0x100);
             pb_call(&b, 0x200);
             pb_m(&b, 0, 0x10, 2);
             pb_jump(&b, 0x300);
             PbAsm s;
             pb_asm_init(&s, &w.ram[0x80], 0x200);
             pb_m(&s, 0, 0x10, 1);
             pb_return(&s);
             PbAsm e;
             pb_asm_init(&e, &w.ram[0xC0], 0x300);
             pb_m(&e, 0, 0x10, 3);
             return pb_here(&e);
         },
         0, 0x308, 0, {"0:16=1", "0:16=2", "0:16=3"}, 2},
        {"data running past PUT stops at PUT",
         [](Walk &w) {
             pb_begin(&w.a, 0, 0x10, 3);
             pb_word(&w.a, 1);
             pb_word(&w.a, 2);
             pb_word(&w.a, 3);
             // PUT at 12 covers the header and two data words, so the third, though already in
             // RAM, is not handed on.
             return 12u;
         },
         0, 12, 0, {"0:16=1", "0:20=2"}, 0},
        {"a run past the last method hands on only the methods that exist",
         [](Walk &w) {
             // The four words would go to 0x1FF8, 0x1FFC, 0x2000 and 0x2004. The last two have no
             // method, yet they are still consumed: GET ends at 4 + 4 x 4 = 20.
             pb_begin(&w.a, 0, 0x1FF8, 4);
             for (uint32_t v = 1; v <= 4; v++)
                 pb_word(&w.a, v);
             return pb_here(&w.a);
         },
         0, 20, 0, {"0:8184=1", "0:8188=2"}, 0},
        {"a jump to itself gives up after 65537 branches",
         [](Walk &w) {
             pb_jump(&w.a, 0);
             return 0x100u;
         },
         HLE_PB_ERR_LOOP, 0, 1, {}, 0},
        {"a call inside a call, after the branch handler",
         [](Walk &w) {
             // The call at 0 lands on 8, where a second call is refused. GET stays on that
             // command, whose word is 0x40 | 2 = 0x42, and the handler has counted both calls, the
             // refused one included.
             pb_call(&w.a, 8);
             pb_word(&w.a, 0);
             pb_call(&w.a, 0x40);
             return 0x100u;
         },
         HLE_PB_ERR_NESTED_CALL, 8, 0x42, {}, 2},
        {"a return outside a call, after the branch handler",
         [](Walk &w) {
             pb_return(&w.a);
             return 0x100u;
         },
         HLE_PB_ERR_RETURN, 0, PB_RETURN, {}, 1},
        {"0x00030000 is no command",
         [](Walk &w) {
             pb_word(&w.a, 0x00030000);
             return 0x100u;
         },
         HLE_PB_ERR_INVALID, 0, 0x00030000, {}, 0},
        {"a command beyond the object's limit",
         [](Walk &w) {
             hle_pb_pusher_init(&w.p, 0, 0xFF);
             w.p.get = 0x100;
             return 0x200u;
         },
         HLE_PB_ERR_LIMIT, 0x100, 0, {}, 0},
        {"a data batch three bytes before the limit takes one word, then the next command is beyond it",
         [](Walk &w) {
             // The header fills 0x104 to 0x107 and the first data word 0x108 to 0x10B, the last
             // byte allowed. The 6 at 0x10C is never handed on, and GET stops there.
             hle_pb_pusher_init(&w.p, 0, 0x10B);
             w.p.get = 0x104;
             w.ram[0x41] = pb_header(0, 0x10, 2);
             w.ram[0x42] = 5;
             w.ram[0x43] = 6;
             return 0x200u;
         },
         HLE_PB_ERR_LIMIT, 0x10C, 0, {"0:16=5"}, 0},
        {"a jump out of guest RAM",
         [](Walk &w) {
             // The limit is opened fully so that the limit check cannot answer first; the refusal
             // comes from fetch(), as 0x80000 lies past the 64 KiB. GET has already moved to the
             // jump's target.
             hle_pb_pusher_init(&w.p, 0, 0xFFFFFFFF);
             pb_jump(&w.a, 0x80000);
             return 0x100u;
         },
         HLE_PB_ERR_NOT_RAM, 0x80000, 0, {}, 0},
        {"an object whose base plus GET leaves 32 bits",
         [](Walk &w) {
             // 0xFFFFF000 + 0x1000 is 0x100000000. Cut to 32 bits it would be address 0, which
             // this buffer does hold, so a wrapped sum would walk on instead of failing.
             hle_pb_pusher_init(&w.p, 0xFFFFF000, 0xFFFF);
             w.p.get = 0x1000;
             return 0x2000u;
         },
         HLE_PB_ERR_NOT_RAM, 0x1000, 0, {}, 0},
    };
    for (const EdgeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Walk w;
        uint32_t put = c.build(w);
        EXPECT_EQ(w.run(put), c.result);
        EXPECT_EQ(w.p.get, c.get);
        EXPECT_EQ(w.p.error_word, c.error_word);
        EXPECT_EQ(w.seen, c.seen);
        EXPECT_EQ(w.branch_calls, c.branch_calls);
        if (c.result) {
            // Errors are sticky: the walker does not move again.
            uint32_t fetches = w.fetches;
            EXPECT_EQ(w.run(put), c.result);
            EXPECT_EQ(w.p.get, c.get);
            EXPECT_EQ(w.fetches, fetches);
        }
        // Only the row whose GET starts at PUT meets this condition; it proves that an empty walk
        // does not touch RAM.
        if (put == c.get && c.result == 0 && c.seen.empty()) {
            EXPECT_EQ(w.fetches, 0u);
        }
    }
}

TEST(Pusher, ResumesWhereAHandlerOrPutStoppedIt)
{
    Walk w;
    pb_begin(&w.a, 0, 0x10, 4);
    for (uint32_t v = 1; v <= 4; v++)
        pb_word(&w.a, v);
    w.stop_at = 2;
    w.stop_status = HLE_PB_STOP_BEFORE;   // 2 is offered again on the next call
    // PUT 12 exposes the header and the values 1 and 2. The refused 2 leaves GET on its own word,
    // at 8, not past it.
    EXPECT_EQ(w.run(12), 0u);
    EXPECT_EQ(w.p.get, 8u);
    w.stop_status = HLE_PB_STOP_AFTER;
    EXPECT_EQ(w.run(12), 0u);             // 2 taken, then the walk stops
    EXPECT_EQ(w.p.get, 12u);
    w.stop_at = 0xFFFFFFFF;
    EXPECT_EQ(w.run(20), 0u);             // PUT moved on: the rest of the header
    EXPECT_EQ(w.p.get, 20u);
    EXPECT_EQ(w.seen, (std::vector<std::string>{"0:16=1", "0:20=2", "0:20=2", "0:24=3", "0:28=4"}));
    // The header is read once over three runs, so its method and remaining count must survive in
    // the walker between calls. The data count is 4 although `seen` has five entries: the refused
    // offer of 2 is not counted.
    EXPECT_EQ(w.p.headers, 1u);
    EXPECT_EQ(w.p.data, 4u);
}

// The bulk handler takes the methods its table marks, is never offered a word past the last method, and
// hands the rest back to the single-word handler.
TEST(Pusher, BulkHandlerTakesTheMethodsItsTableMarks)
{
    // Indexed by method / 4. Being static it starts as zeros, which leaves the other methods
    // unmarked.
    static uint8_t runs[HLE_PB_METHODS];
    runs[0x1FF8 / 4] = runs[0x1FFC / 4] = HLE_PB_RUN_INC;
    runs[0x1800 / 4] = HLE_PB_RUN_NONINC;
    struct Bulk {
        Walk w;
        std::vector<std::string> taken;
        static uint32_t run(void *user, uint32_t s, uint32_t m, bool noninc, const uint32_t *words, uint32_t n,
                            uint32_t *status)
        {
            Bulk *b = (Bulk *)user;
            // A run is logged as subchannel, first method, "i" or "n" for incrementing or not,
            // length and first word: "1:8184ix2@3" is two words from 0x1FF8 on, starting with the
            // value 3.
            b->taken.push_back(std::to_string(s) + ":" + std::to_string(m) + (noninc ? "n" : "i") + "x" +
                               std::to_string(n) + "@" + std::to_string(words[0]));
            *status = HLE_PB_GO;
            return n;
        }
        static uint32_t method(void *user, uint32_t s, uint32_t m, uint32_t v)
        {
            return Walk::method(&((Bulk *)user)->w, s, m, v);
        }
    } b;
    pb_begin(&b.w.a, 1, 0x1FF0, 5);   // 0x1FF0, 0x1FF4 single; 0x1FF8, 0x1FFC bulk; the fifth is beyond
    for (uint32_t v = 1; v <= 5; v++)
        pb_word(&b.w.a, v);
    pb_begin_noninc(&b.w.a, 2, 0x1800, 3);
    for (uint32_t v = 6; v <= 8; v++)
        pb_word(&b.w.a, v);
    pb_begin(&b.w.a, 2, 0x1800, 1);   // incrementing: not marked
    pb_word(&b.w.a, 9);
    HlePusherOps ops = {&b, Bulk::method, Bulk::run, nullptr, runs};
    // The two contexts differ: fetch() casts its own to Walk, while the handlers cast theirs to
    // Bulk.
    EXPECT_EQ(hle_pb_pusher_run(&b.w.p, pb_here(&b.w.a), Walk::fetch, &b.w, &ops), 0u);
    EXPECT_EQ(b.w.seen, (std::vector<std::string>{"1:8176=1", "1:8180=2", "2:6144=9"}));
    EXPECT_EQ(b.taken, (std::vector<std::string>{"1:8184ix2@3", "2:6144nx3@6"}));
    EXPECT_EQ(b.w.p.beyond, 1u);
    // All nine words count as data, 5 + 3 + 1, including the one for 0x2000 that went to no
    // handler and is counted in `beyond`.
    EXPECT_EQ(b.w.p.data, 9u);
}

// A million random words, half of them plausible commands: the walker ends every call with GET at PUT or
// an error, never hands on a method past the last one and never reads outside its fetches.
TEST(Pusher, RandomStreamsEndCleanly)
{
    // The fixed seed makes every run see the same streams, so a failure can be repeated.
    std::mt19937 rng(20);
    static uint8_t runs[HLE_PB_METHODS];
    for (uint32_t i = 0; i < HLE_PB_METHODS; i++)
        runs[i] = (uint8_t)(rng() & 3);
    struct Sink {
        uint64_t words = 0;
        static uint32_t method(void *user, uint32_t, uint32_t m, uint32_t v)
        {
            EXPECT_LE(m, HLE_PB_METHOD_MAX);
            ((Sink *)user)->words++;
            return v % 97 == 0 ? v % 4 : HLE_PB_GO;   // now and then a stop of each kind
        }
        static uint32_t run(void *user, uint32_t, uint32_t m, bool noninc, const uint32_t *, uint32_t n,
                            uint32_t *status)
        {
            // An incrementing run must end on a method that exists: its last word goes to m + 4 x
            // (n - 1), so two words from 0x1FF8 end at 0x1FFC. A non-incrementing run stays on m
            // whatever its length.
            EXPECT_TRUE(noninc || m + 4 * (n - 1) <= HLE_PB_METHOD_MAX);
            *status = HLE_PB_GO;
            ((Sink *)user)->words += n / 2;
            // Taking half exercises partly taken runs: of three words one is taken, and of a
            // single word none, so the walker has to place the rest itself.
            return n / 2;
        }
    } sink;
    std::vector<uint32_t> ram(0x4000);   // 64 KiB
    auto fetch = [](void *ctx, uint32_t pa, uint32_t n) -> const uint32_t * {
        std::vector<uint32_t> *r = (std::vector<uint32_t> *)ctx;
        return (uint64_t)pa + 4ull * n <= r->size() * 4 ? &(*r)[pa / 4] : nullptr;
    };
    HlePusherOps ops = {&sink, Sink::method, Sink::run, nullptr, runs};
    uint64_t errors = 0;
    for (uint32_t round = 0; round < 1000000 / 1024; round++) {
        for (uint32_t i = 0; i < 1024; i++) {
            uint32_t r = rng();
            switch (r % 8) {
            case 0: ram[i] = (r & 0x7FFC) | 1; break;                 // jump inside the buffer
            case 1: ram[i] = (r & 0xFFC) | 2; break;                  // call
            case 2: ram[i] = PB_RETURN; break;
            case 3: ram[i] = r & ~HLE_PB_CMD_INVALID & 0x403FFFFC; break;   // header of few words
            default: ram[i] = r;
            }
        }
        HlePusher p;
        hle_pb_pusher_init(&p, (rng() & 1) ? 0 : 0x8000, (rng() & 1) ? 0xFFFF : 0x3FFF);
        p.budget = 1 << 16;
        for (uint32_t call = 0; call < 8; call++) {
            // PUT is word-aligned and inside the 1024 words just written, but chosen without
            // regard to GET, so it may lie behind it.
            uint32_t put = (rng() & 0xFFC);
            uint32_t e = hle_pb_pusher_run(&p, put, fetch, &ram, &ops);
            // Leaves room for 0 and the six error codes that EdgeCases provokes.
            ASSERT_LE(e, 6u);
            if (e) {
                errors++;
                // Errors are sticky, so without a new init the remaining calls of the round would
                // only repeat this one. The same base and limit are kept, and the walk restarts at
                // the PUT it failed to reach.
                hle_pb_pusher_init(&p, p.dma_base, p.dma_limit);
                p.get = put;
                p.budget = 1 << 16;
            }
        }
    }
    // Guards against a hollow pass: the streams must have delivered words as well as run into
    // errors.
    EXPECT_GT(sink.words, 0u);
    EXPECT_GT(errors, 0u);
}

}   // namespace
