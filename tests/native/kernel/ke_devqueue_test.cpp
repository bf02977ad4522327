// Device queues on guest records: the Busy flag, arrival and key order, removal by key with its wrap to
// the front, and records whose links lead nowhere or never come back.
#include "native/kernel/ke_devqueue.h"

#include <vector>

#include "tests/native/kernel/kernel_fixture.h"

#define UNMAPPED_VA 0x00500000u

// Every test starts from a queue that SetUp has just initialised, so it is idle and empty. Queue
// and entries sit in guest memory, and the tests read their words directly.
struct DeviceQueues : KernelFixture {
    const uint32_t q = KF_CODE_VA + 0x100;
    // Entries are 16 bytes apart: forward link at +0, back link at +4, key at +8, and at +12 a
    // byte that is 1 while the entry is queued.
    uint32_t e(uint32_t i) { return KF_CODE_VA + 0x200 + 16 * i; }
    // Busy is the top byte of the first word, above the type and size.
    bool busy() { return (get32(q) >> 24) != 0; }
    // The entries from the head on.
    std::vector<uint32_t> order()
    {
        std::vector<uint32_t> out;
        // The list head is at q + 4. The cap of 16 ends the walk on a ring that never returns to
        // it.
        for (uint32_t at = get32(q + 4); at != q + 4 && out.size() < 16; at = get32(at))
            out.push_back(at);
        return out;
    }
    void SetUp() override
    {
        KernelFixture::SetUp();
        call_export("KeInitializeDeviceQueue", {q});
    }
};

TEST_F(DeviceQueues, AnIdleQueueTurnsBusyAndABusyOneKeepsKeyOrder)
{
    EXPECT_EQ(get32(q), 0x00030014u) << "type 20, three words, idle";
    // The entry that finds the queue idle is not linked in; the call only sets Busy and returns 0.
    EXPECT_EQ(call_export("KeInsertDeviceQueue", {q, e(0)}), 0u) << "idle: the caller starts the device";
    EXPECT_TRUE(busy());
    EXPECT_EQ(get32(e(0) + 12) & 0xFF, 0u);
    EXPECT_TRUE(order().empty());
    struct {
        uint32_t entry, key;
    } inserts[] = {{e(1), 5}, {e(2), 3}, {e(3), 5}, {e(4), 9}, {e(5), 1}};
    for (const auto &c : inserts) {
        EXPECT_EQ(call_export("KeInsertByKeyDeviceQueue", {q, c.entry, c.key}), 1u);
        EXPECT_EQ(get32(c.entry + 8), c.key);
        EXPECT_EQ(get32(c.entry + 12) & 0xFF, 1u);
    }
    EXPECT_EQ(order(), (std::vector<uint32_t>{e(5), e(2), e(1), e(3), e(4)})) << "equal keys keep arrival order";
    // Without a key the entry goes to the tail, here behind key 9.
    EXPECT_EQ(call_export("KeInsertDeviceQueue", {q, e(6)}), 1u);

    // The keys are now 1, 3, 5, 5, 9: the search passes 1 and 3 and takes the older 5.
    EXPECT_EQ(call_export("KeRemoveByKeyDeviceQueue", {q, 4}), e(1)) << "the first key at or past 4";
    EXPECT_EQ(call_export("KeRemoveByKeyDeviceQueue", {q, 10}), e(5)) << "none that far: the sweep starts over";
    EXPECT_EQ(get32(e(5) + 12) & 0xFF, 0u);
    EXPECT_EQ(call_export("KeRemoveEntryDeviceQueue", {q, e(3)}), 1u);
    EXPECT_EQ(call_export("KeRemoveEntryDeviceQueue", {q, e(3)}), 0u) << "no longer queued";
    EXPECT_EQ(order(), (std::vector<uint32_t>{e(2), e(4), e(6)}));
    for (uint32_t want : {e(2), e(4), e(6)})
        EXPECT_EQ(call_export("KeRemoveDeviceQueue", {q}), want);
    EXPECT_TRUE(busy()) << "the device works on the last one";
    // Busy clears only when a removal finds the list empty, not when the last entry is handed out.
    EXPECT_EQ(call_export("KeRemoveDeviceQueue", {q}), 0u);
    EXPECT_FALSE(busy());
    EXPECT_EQ(call_export("KeRemoveByKeyDeviceQueue", {q, 0}), 0u);
    EXPECT_FALSE(k->stop_requested);
}

TEST_F(DeviceQueues, LinksThatLeadNowhereOrNeverComeBackStopTheGuest)
{
    // This one only makes the queue busy, so the list holds just e(1) and e(2).
    call_export("KeInsertDeviceQueue", {q, e(0)});
    call_export("KeInsertByKeyDeviceQueue", {q, e(1), 5});
    call_export("KeInsertByKeyDeviceQueue", {q, e(2), 7});
    struct Case {
        const char *what;
        const char *name;
        std::initializer_list<uint32_t> args;
    } cases[] = {
        {"an unmapped entry", "KeInsertDeviceQueue", {q, UNMAPPED_VA}},
        {"an unmapped queue", "KeRemoveDeviceQueue", {UNMAPPED_VA}},
        {"an unmapped entry to take off", "KeRemoveEntryDeviceQueue", {q, UNMAPPED_VA - 8}},
        {"an unmapped queue to set up", "KeInitializeDeviceQueue", {UNMAPPED_VA - 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before each call, so that a stop left by the previous case cannot pass for this
        // one.
        k->stop_requested = false;
        call_export(c.name, c.args);
        EXPECT_TRUE(k->stop_requested);
        EXPECT_EQ(order(), (std::vector<uint32_t>{e(1), e(2)}));
    }
    // The entries link back to the first, never to the head (whose back link names an entry of key 100):
    // a walk by key ends at its bound.
    put32(e(2), e(1));
    put32(q + 8, e(4));
    // Key 50 is below 100, so it cannot simply go after the last entry.
    put32(e(4) + 8, 100);
    k->stop_requested = false;
    // The ring holds only keys 5 and 7, so the walk meets neither a larger key nor the head.
    EXPECT_EQ(call_export("KeInsertByKeyDeviceQueue", {q, e(3), 50}), 0u);
    EXPECT_TRUE(k->stop_requested);
    EXPECT_STREQ(k->stop_message,
                 "KeInsertByKeyDeviceQueue: the device queue 00300100 does not come back to its head");
    k->stop_requested = false;
    // Key 8 is also past both entries, so the removal circles the same ring.
    EXPECT_EQ(call_export("KeRemoveByKeyDeviceQueue", {q, 8}), 0u);
    EXPECT_TRUE(k->stop_requested);
}
