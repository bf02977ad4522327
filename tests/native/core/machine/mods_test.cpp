// The mods manager's guest-memory access and the MODS savestate section with its reconciliation after a
// load, on a small stand-in address space: program pages at 0x10000 over 64 KiB of RAM.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "native/core/cheats.h"
#include "native/core/machine/mods.h"
#include "native/core/rec.h"
#include "native/core/vm.h"
#include "native/core/xbe.h"
#include "native/dev/nv2a_vblank.h"
#include "tests/support/small_vm.h"
#include "tests/support/stderr_capture.h"

namespace {

#define BASE SMALL_VM_BASE
#define RAM SMALL_VM_RAM

// Pairs of physical address and length, in the order of the calls. Global because the hook is a
// plain function that can't carry a pointer to the test's data.
std::vector<std::pair<uint32_t, uint32_t>> g_discards;   // what the translator was told
void code_hook(uint32_t pa, uint32_t len)
{
    g_discards.push_back({pa, len});
}

// The manager is handed pointers, so info is static and stays valid after the return. The caller
// must keep f alive while the manager is bound to it. Only the base is filled in; the other fields
// are zero.
void bind(SmallVm *f)
{
    static HleXbeInfo info;
    info.base = BASE;
    nc_mods_bind(&f->vm, &info);
}

}  // namespace

TEST(Mods, MemoryAccessStaysInMappedRamAndDiscardsCodeWritten)
{
    nc_mods_reset();
    SmallVm f;
    bind(&f);
    // Marks physical page 1 (0x1000 to 0x1FFF) as holding translated code. The four bytes written
    // from 0x1FFE fall half into it and half into page 2, which isn't marked, so the one discard
    // expected below is 2 bytes at 0x1FFE.
    f.code[1] = NC_CODE_WATCHED;
    nc_vm_code_hook = code_hook;
    g_discards.clear();
    uint8_t four[4] = {1, 2, 3, 4}, back[4] = {};
    EXPECT_TRUE(nc_mods_mem_write(nullptr, BASE + 0x1FFE, four, 4));   // across two pages
    EXPECT_TRUE(nc_mods_mem_read(nullptr, BASE + 0x1FFE, back, 4));
    EXPECT_EQ(memcmp(back, four, 4), 0);
    // Only the page with translated code is reported, with exactly the bytes written there.
    ASSERT_EQ(g_discards.size(), 1u);
    EXPECT_EQ(g_discards[0], std::make_pair(0x1FFEu, 2u));
    // A write that reaches an unmapped page writes nothing at all.
    uint32_t end = BASE + 8 * NC_VM_PAGE;
    // These are the last two mapped bytes. 0xEE isn't among the bytes of four, so a write that
    // stored the part that fits before failing would show as a 1 here.
    memset(f.at(end - 2), 0xEE, 2);
    EXPECT_FALSE(nc_mods_mem_write(nullptr, end - 2, four, 4));
    EXPECT_EQ(*f.at(end - 2), 0xEE);
    EXPECT_FALSE(nc_mods_mem_read(nullptr, end - 2, back, 4));
    EXPECT_FALSE(nc_mods_mem_read(nullptr, 0xFFFFFFFE, back, 4));   // wraps into no mapped page
    // With no bytes to copy there is no page to check, so a length of zero succeeds even at an
    // address outside the mapped pages.
    EXPECT_TRUE(nc_mods_mem_read(nullptr, 0, back, 0));
    // A page entry pointing past RAM is not RAM.
    f.page_map[0x20] = RAM | 1;
    EXPECT_FALSE(nc_mods_mem_write(nullptr, 0x20000, four, 1));
    // The hook is process-wide; left in place it would go on recording the writes of later tests.
    nc_vm_code_hook = nullptr;
    nc_mods_reset();
    EXPECT_FALSE(nc_mods_mem_read(nullptr, BASE, back, 1));   // not bound
}

namespace {

// One replacement of bytes in the program xbe at the address va. old_bytes and new_bytes must have
// the same length, because nc_mods_remember gets a single length for both.
struct Patch {
    const char *xbe;
    uint32_t va;
    std::vector<uint8_t> old_bytes, new_bytes;
};

// The patches lie on different pages, so the outcome of each can be read without the others.
// kUpdate belongs to the title update's program, not to the disc's default.xbe.
const Patch kCode = {"default.xbe", BASE + 0x1000, {0xB8, 0x11}, {0xB8, 0x22}};
const Patch kData = {"default.xbe", BASE + 0x2000, {0x41}, {0x42}};
const Patch kUpdate = {"$u\\default.xbe", BASE + 0x3000, {0x55}, {0x66}};
// Raises the size of headers from 0x800 to 0x1000 so that code fits in the header page.
const Patch kHeaders = {"default.xbe", BASE + 0x108, {0x00, 0x08, 0x00, 0x00}, {0x00, 0x10, 0x00, 0x00}};

// Plays the run that made the savestate: it remembers the patches as applied (the last argument,
// 1) and returns the section saved from them. They stay remembered in the manager afterwards, so a
// caller must reset it before it plays the loading run. An empty list still gives a valid section,
// which is not the same case as having none.
std::vector<uint8_t> saved_section(const std::vector<Patch> &applied)
{
    nc_mods_reset();
    for (const Patch &p : applied)
        nc_mods_remember(p.xbe, p.va, (uint32_t)p.new_bytes.size(), p.old_bytes.data(), p.new_bytes.data(), 1);
    NcBuf buf = {};
    EXPECT_TRUE(nc_mods_state_save(&buf));
    std::vector<uint8_t> out(buf.data, buf.data + buf.length);
    nc_buf_free(&buf);
    return out;
}

struct Outcome {
    std::string log;
    std::vector<uint8_t> code, data, update;
};

// Loads a state (null: one without the section) whose memory holds mem, into a run with these patches
// (on: applied; off: remembered), and reconciles for the boot path.
Outcome reconcile(const std::vector<uint8_t> *section, const std::vector<Patch> &on, const std::vector<Patch> &off,
                  const std::vector<Patch> &mem_new, const char *boot = "")
{
    nc_mods_reset();
    for (const Patch &p : on)
        nc_mods_remember(p.xbe, p.va, (uint32_t)p.new_bytes.size(), p.old_bytes.data(), p.new_bytes.data(), 1);
    for (const Patch &p : off)
        nc_mods_remember(p.xbe, p.va, (uint32_t)p.new_bytes.size(), p.old_bytes.data(), p.new_bytes.data(), 0);
    if (section) {
        NcRd rd = {section->data(), section->size(), 0, false};
        EXPECT_TRUE(nc_mods_state_load(&rd, 1));
    }
    // The manager is still bound to this address space after the return, so it lives until the
    // next call. That call resets the manager before the old one is deleted.
    static SmallVm *f;
    delete f;
    f = new SmallVm;
    for (const Patch *p : {&kCode, &kData, &kUpdate, &kHeaders})   // the unpatched program ...
        memcpy(f->at(p->va), p->old_bytes.data(), p->old_bytes.size());
    for (const Patch &p : mem_new)   // ... with the state's patched bytes
        memcpy(f->at(p.va), p.new_bytes.data(), p.new_bytes.size());
    bind(f);
    Outcome o;
    o.log = capture_stderr([&] { nc_mods_after_load(nullptr, boot); });
    o.code.assign(f->at(kCode.va), f->at(kCode.va) + 2);
    o.data.assign(f->at(kData.va), f->at(kData.va) + 1);
    o.update.assign(f->at(kUpdate.va), f->at(kUpdate.va) + 1);
    return o;
}

// The one log line a reconciliation writes when it had something to do; cases where nothing
// changes expect an empty log instead. The freed size is fixed at 0 KiB, as in each case here.
std::string line(const char *kind, int applied, int taken, const char *whose, int left, int cleared = 0)
{
    return "Morvo-native-mods: savestate " + std::string(kind) + ": " + std::to_string(applied) +
           " XBE patches applied to its memory, " + std::to_string(taken) + " of " + whose + " taken back, " +
           std::to_string(left) + " left as they were; header page: " + std::to_string(cleared) +
           " bytes cleared, 0 KiB its code allocated freed\n";
}

}  // namespace

TEST(Mods, ReconcilesALoadedStateWithThisRunsPatches)
{
    const char *other = "made with other mods", *before = "from before its mods were saved";
    // Made before the cases run, because saved_section resets the manager and would wipe a run
    // being set up.
    std::vector<uint8_t> with_both = saved_section({kCode, kData}), with_code = saved_section({kCode}),
                         with_none = saved_section({}), with_update = saved_section({kUpdate});
    const std::vector<uint8_t> b8_11 = {0xB8, 0x11}, b8_22 = {0xB8, 0x22}, x41 = {0x41}, x42 = {0x42};
    // In "mod switched off" the state holds kCode and kData, and this run wants only kCode. Both
    // are taken back (2) and kCode is applied again (1), which leaves B8 22 and 41. Without a
    // section there is no record of what was applied, so this run's switched-off patches are
    // compared with memory: kCode's new bytes are found and taken back. A kUpdate patch is touched
    // only when the boot path is that of the update.
    const struct {
        const char *name;
        const std::vector<uint8_t> *section;
        std::vector<Patch> on, off, mem;
        const char *boot;
        std::string log;
        std::vector<uint8_t> code, data, update;
    } cases[] = {
        {"same mods", &with_both, {kCode, kData}, {}, {kCode, kData}, "", "", b8_22, x42, {0x55}},
        {"mod switched off", &with_both, {kCode}, {kData}, {kCode, kData}, "",
         line(other, 1, 2, "its mods", 0), b8_22, x41, {0x55}},
        {"mod switched on", &with_none, {kCode}, {}, {}, "", line(other, 1, 0, "its mods", 0), b8_22, x41, {0x55}},
        {"another mod", &with_code, {kData}, {kCode}, {kCode}, "", line(other, 1, 1, "its mods", 0), b8_11, x42,
         {0x55}},
        {"no section, mod off", nullptr, {}, {kCode}, {kCode}, "", line(before, 0, 1, "mods off", 0), b8_11, x41,
         {0x55}},
        {"no section, mod on", nullptr, {kData}, {}, {}, "", line(before, 1, 0, "mods off", 0), b8_11, x42, {0x55}},
        {"no section, nothing", nullptr, {}, {}, {}, "", "", b8_11, x41, {0x55}},
        {"update patch, disc boot", &with_update, {}, {kUpdate}, {kUpdate}, "\\default.xbe", "", b8_11, x41, {0x66}},
        {"update patch, update boot", &with_update, {}, {kUpdate}, {kUpdate},
         "\\Device\\Harddisk0\\Partition1\\TDATA\\4f4d0170\\$u\\default.xbe", line(other, 0, 1, "its mods", 0), b8_11,
         x41, {0x55}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = reconcile(c.section, c.on, c.off, c.mem, c.boot);
        EXPECT_EQ(o.log, c.log);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.data, c.data);
        EXPECT_EQ(o.update, c.update);
    }
    // The game changed the bytes since: neither old nor new, left alone and counted.
    nc_mods_reset();
    // kData's byte in memory is 0x99, neither the old 0x41 nor the new 0x42. kCode is taken back
    // and applied again, which gives the counts 1, 1 and 1 left.
    Patch changed = kData;
    changed.new_bytes = {0x99};
    Outcome o = reconcile(&with_both, {kCode}, {kData}, {kCode, changed});
    EXPECT_EQ(o.log, line(other, 1, 1, "its mods", 1));
    EXPECT_EQ(o.data, std::vector<uint8_t>{0x99});
}

TEST(Mods, HeaderPageClearedPastTheUnpatchedHeaders)
{
    std::vector<uint8_t> section = saved_section({kHeaders});
    // saved_section left the patch remembered as applied; this run has to know it as switched off,
    // so it starts afresh.
    nc_mods_reset();
    nc_mods_remember(kHeaders.xbe, kHeaders.va, 4, kHeaders.old_bytes.data(), kHeaders.new_bytes.data(), 0);
    NcRd rd = {section.data(), section.size(), 0, false};
    ASSERT_TRUE(nc_mods_state_load(&rd, 1));
    SmallVm f;
    memcpy(f.at(kHeaders.va), kHeaders.new_bytes.data(), 4);
    // The last 16 bytes below 0x800, the unpatched size of headers, so clearing that began too
    // early would show.
    memset(f.at(BASE + 0x7F0), 0x11, 0x10);     // header bytes: kept
    memset(f.at(BASE + 0x800), 0xCC, 0x20);     // code the patch put there: cleared
    f.at(BASE + 0xFFF)[0] = 0xCC;
    bind(&f);
    std::string log = capture_stderr([] { nc_mods_after_load(nullptr, "\\default.xbe"); });
    // 0x21 is the 0x20 bytes from 0x800 plus the one at 0xFFF: the count covers bytes that held
    // something, not the whole 2 KiB range.
    EXPECT_EQ(log, line("made with other mods", 0, 1, "its mods", 0, 0x21));
    EXPECT_EQ(f.at(BASE + 0x7FF)[0], 0x11);
    for (uint32_t off = 0x800; off < 0x1000; off++)
        ASSERT_EQ(f.at(BASE + off)[0], 0) << off;
    EXPECT_EQ(memcmp(f.at(kHeaders.va), kHeaders.old_bytes.data(), 4), 0);
}

TEST(Mods, DamagedSectionsAreRefused)
{
    std::vector<uint8_t> good = saved_section({kCode});
    // Takes the bytes by value, so the reader's pointer stays valid throughout the load. The reset
    // keeps one section's patches from mixing with the next one's.
    auto load = [](std::vector<uint8_t> bytes) {
        nc_mods_reset();
        NcRd rd = {bytes.data(), bytes.size(), 0, false};
        return nc_mods_state_load(&rd, 1);
    };
    EXPECT_TRUE(load(good));
    EXPECT_TRUE(load(saved_section({})));
    std::vector<uint8_t> cut(good.begin(), good.end() - 1);   // the new bytes cut short
    EXPECT_FALSE(load(cut));
    std::vector<uint8_t> big = good;
    uint32_t n = 257;
    // The length of the first patch lies behind the 4-byte count, the fixed-size program name and
    // one more 4-byte field.
    memcpy(&big[4 + NC_MODS_XBE_MAX + 4], &n, 4);               // a patch longer than any
    EXPECT_FALSE(load(big));
    std::vector<uint8_t> many = good;
    uint32_t count = 0xFFFFFFFF;
    memcpy(&many[0], &count, 4);                                // claims more patches than it holds
    EXPECT_FALSE(load(many));
    EXPECT_FALSE(load({1, 0}));                                 // not even the count
}

TEST(Mods, PollRunsCheatsOncePerVerticalBlankAndLogsAMissOnce)
{
    nc_mods_reset();
    nc_cheats_reset();
    SmallVm f;
    nc_mods_poll();   // not bound: nothing
    bind(&f);
    // A line goes to the cheat added last, so each add is followed by its own line. Lives becomes
    // cheat 0 and Nowhere cheat 1, the index nc_cheat_misses is asked for.
    nc_cheat_add("Lives", 1, 0);
    ASSERT_TRUE(nc_cheat_line("w8 0x10000 9", nullptr, 0));
    nc_cheat_add("Nowhere", 1, 0);
    ASSERT_TRUE(nc_cheat_line("w32 0x7FFF0000 1", nullptr, 0));
    std::string log = capture_stderr([&] {
        for (uint64_t v = 100; v < 105; v++) {
            // Five counts, 100 to 104, are each polled twice: 5 misses and not 10 show that the
            // second poll did nothing, and the single log line that a miss is reported only the
            // first time. The byte is zeroed every round, so the final 9 was written in the last
            // one.
            nc_dev_nv2a_vblank_restore(v, NC_VB_NS_60);
            *f.at(BASE) = 0;
            nc_mods_poll();
            nc_mods_poll();   // the same vertical blank: nothing more
        }
    });
    EXPECT_EQ(*f.at(BASE), 9);
    EXPECT_EQ(nc_cheat_misses(1), 5u);
    EXPECT_EQ(log, "Morvo-native-mods: cheat Nowhere: an address isn't mapped (yet): its line skipped\n");
    *f.at(BASE) = 0;
    // The count is still 104, which has been handled already, so the cheat doesn't write its 9
    // again.
    nc_mods_poll();
    EXPECT_EQ(*f.at(BASE), 0);
    // Cheats and binding are process-wide, and f is about to go out of scope.
    nc_cheats_reset();
    nc_mods_reset();
}
