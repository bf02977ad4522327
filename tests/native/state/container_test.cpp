/*
 * Builds small savestate files from a four-row table of fake sections, then reads them back whole,
 * damaged or rearranged, and checks the message and what got restored. The fake save and load
 * callbacks carry no context of their own, so they take their failure switches from one global
 * record and log what they receive there. Each test resets that record first, makes valid bytes
 * through the real writer, alters a copy, and passes it to the real reader through a temporary
 * file. Byte offsets are spelled out in the tests, so a change to the container's layout shows up
 * here.
 */
#include "native/compat/compat.h"
#include "native/state/container.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "tests/support/host_file.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// What the test sections saw.
struct Seen {
    std::vector<std::string> loads;   // "RAM:<bytes>" per load call, in order
    // Counts calls of the NIC row's absent callback, which is due when a state that loads has no
    // NIC section.
    int absent;
    // False makes the RAM saver return false without putting any bytes in the buffer.
    bool save_ok = true;
    // Marks the buffer as failed while the RAM saver still returns true, so the writer has to look
    // at both signals.
    bool save_fails_buffer;
    bool load_fails;
    // When set, load_bytes reports it through nc_state_fail, whether or not the load is also told
    // to fail.
    const char *detail;
};
// Tests assign Seen{} to this at their start: it zeroes the members without an initializer and
// sets save_ok back to true, so no switch leaks from one test to the next.
Seen g_seen;

bool save_bytes(NcBuf *buf, const char *text)
{
    // The terminating zero is left out, so "ram bytes" makes a section of exactly 9 bytes.
    nc_buf_put(buf, text, strlen(text));
    return true;
}
bool load_bytes(NcRd *rd, const char *name)
{
    // Takes the whole section without advancing the reader; the loads still succeed, so a loader
    // is not required to consume its bytes.
    std::string s((const char *)rd->data, rd->length);
    g_seen.loads.push_back(std::string(name) + ":" + s);
    if (g_seen.detail)
        nc_state_fail("%s", g_seen.detail);
    return !g_seen.load_fails;
}
bool ram_save(NcBuf *buf)
{
    if (g_seen.save_fails_buffer)
        buf->failed = true;
    // A false save_ok short-circuits, so save_bytes is not called. With only the buffer failure
    // set, the result is still true.
    return g_seen.save_ok && save_bytes(buf, "ram bytes");
}
bool ram_load(NcRd *rd, uint32_t) { return load_bytes(rd, "RAM"); }
// Different text from ram_save, so a test with two RAM sections can tell which of them was loaded.
bool ram2_save(NcBuf *buf) { return save_bytes(buf, "second ram"); }
bool vm_save(NcBuf *buf) { return save_bytes(buf, "vm"); }
bool vm_load(NcRd *rd, uint32_t) { return load_bytes(rd, "VM"); }
bool nic_save(NcBuf *buf) { return save_bytes(buf, "nic!"); }
bool nic_load(NcRd *rd, uint32_t) { return load_bytes(rd, "NIC"); }
void nic_absent() { g_seen.absent++; }

// The two numbers are the version written and the oldest one still read: VM is written as 3 and
// accepts 2 or 3. The flag after the callbacks marks a section that may be missing, as only NIC
// may here.
const NcStateSection k_table[] = {
    {"RAM ", "RAM", 1, 1, ram_save, ram_load, false, nullptr, nullptr},
    {"VM  ", "VM", 3, 2, vm_save, vm_load, false, nullptr, nullptr},
    {"LATR", "LATER", 1, 1, nullptr, nullptr, false, nullptr, nullptr},   // a unit this build lacks
    {"NIC ", "NIC", 1, 1, nic_save, nic_load, true, nic_absent, nullptr},
};
const uint32_t k_count = 4;

std::string tmp_path(const char *name)
{
    // The process id keeps test processes running at the same time from overwriting each other's
    // files.
    return testing::TempDir() + "state-" + std::to_string(getpid()) + "-" + name;
}

NcStateInfo info_of()
{
    NcStateInfo info = {};
    info.title_id = 0x4F4D0001;
    strcpy(info.xbe_path, "\\Device\\CdRom0\\default.xbe");
    info.ram_size = 64u << 20;
    // This text comes back in the "made by a newer core (dev)" and "older core (dev)" messages.
    strcpy(info.core_version, "dev");
    strcpy(info.origin, "unknown");
    return info;
}

// A state written from the table (or another one), as bytes.
std::vector<uint8_t> made(const NcStateSection *table = k_table, uint32_t count = k_count)
{
    std::string path = tmp_path("made.qvs");
    NcStateInfo info = info_of();
    const char *why = nc_state_write(path.c_str(), &info, table, count);
    EXPECT_EQ(why, nullptr) << why;
    std::vector<uint8_t> bytes = host_read<std::vector<uint8_t>>(path);
    unlink(path.c_str());
    return bytes;
}

uint32_t u32(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t v;
    // Copied rather than read through a cast pointer, because the fields lie at odd offsets such
    // as 277 and 281. The value is taken in the host's byte order.
    memcpy(&v, &b[at], 4);
    return v;
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    memcpy(&b[at], &v, 4);
}
uint64_t u64(const std::vector<uint8_t> &b, size_t at)
{
    uint64_t v;
    memcpy(&v, &b[at], 8);
    return v;
}
size_t entry(uint32_t i)
{
    // The table starts after 4 bytes of magic, 4 of version, 4 of header length, 265 of header and
    // 4 of section count: 281 in all. Each entry has its tag at 0, version at 4, a 64-bit offset
    // at 8 and a 64-bit length at 16, so entry(1) is 313 and its offset field is at 321.
    return 281 + 32 * i;
}

// Loads the bytes with the table: the message ("" on success).
std::string load(const std::vector<uint8_t> &bytes, bool apply = true)
{
    std::string path = tmp_path("load.qvs");
    host_write(path, bytes);
    // Only the records of the previous load are cleared; failure switches set by the test stay in
    // force.
    g_seen.loads.clear();
    g_seen.absent = 0;
    NcStateInfo info;
    // Both calls check the file against the same table, but only nc_state_read goes on to restore
    // sections.
    const char *why = apply ? nc_state_read(path.c_str(), &info, k_table, k_count)
                            : nc_state_verify(path.c_str(), &info, k_table, k_count);
    unlink(path.c_str());
    return why ? why : "";
}

}  // namespace

TEST(StateContainer, AStateLaysOutItsHeadTableAndSectionsAndLoadsThemInOrder)
{
    g_seen = Seen{};
    std::vector<uint8_t> b = made();
    // The checks below index straight into the bytes, so a shorter file has to end the test here.
    ASSERT_GE(b.size(), 281u + 3 * 32);
    EXPECT_EQ(memcmp(b.data(), "QVS1", 4), 0);
    EXPECT_EQ(u32(b, 4), 1u);
    EXPECT_EQ(u32(b, 8), 265u);
    EXPECT_EQ(u32(b, 277), 3u);   // the row without callbacks is not written
    EXPECT_EQ(memcmp(&b[entry(1)], "VM  ", 4), 0);
    EXPECT_EQ(u32(b, entry(1) + 4), 3u);
    // Offsets count from the start of the file, and the first section follows the three entries
    // directly: 281 + 96 = 377.
    EXPECT_EQ(u64(b, entry(0) + 8), 281u + 3 * 32);
    EXPECT_EQ(u64(b, entry(0) + 16), 9u);

    EXPECT_EQ(load(b), "");
    EXPECT_EQ(g_seen.loads, (std::vector<std::string>{"RAM:ram bytes", "VM:vm", "NIC:nic!"}));
    // NIC is present in this file, so its absent callback must stay silent.
    EXPECT_EQ(g_seen.absent, 0);

    std::string path = tmp_path("info.qvs");
    host_write(path, b);
    NcStateInfo info;
    ASSERT_TRUE(nc_state_read_info(path.c_str(), &info));
    EXPECT_EQ(info.title_id, 0x4F4D0001u);
    EXPECT_STREQ(info.xbe_path, "\\Device\\CdRom0\\default.xbe");
    unlink(path.c_str());
}

// Every damaged or foreign file is refused with its message before any section is restored.
TEST(StateContainer, DamagedFilesAreRefusedWholeWithTheirMessage)
{
    g_seen = Seen{};
    const std::vector<uint8_t> good = made();
    // Read from the table instead of computed, so the cases hold however the sections are spaced.
    uint64_t vm_at = u64(good, entry(1) + 8);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    std::vector<Case> cases;
    // Every case alters a fresh copy, so each file carries one kind of damage only.
    auto with = [&](auto change) {
        std::vector<uint8_t> b = good;
        change(b);
        return b;
    };
    // One byte less than the 265 the header needs. A longer header is accepted, as the next test
    // shows.
    cases.push_back({"header length 264", with([](auto &b) { put32(b, 8, 264); }),
                     "not a state this core can read (its container changed)"});
    cases.push_back({"256 sections", with([](auto &b) { put32(b, 277, 256); }),
                     "not a state this core can read (its container changed)"});
    cases.push_back({"another magic", with([](auto &b) { b[3] = '2'; }),
                     "not a state this core can read (its container changed)"});
    cases.push_back({"container version 2", with([](auto &b) { put32(b, 4, 2); }),
                     "not a state this core can read (its container changed)"});
    // The third entry is the optional NIC; an unknown tag refuses the state even so, instead of
    // being skipped.
    cases.push_back({"unknown tag", with([](auto &b) { memcpy(&b[entry(2)], "XYZ ", 4); }),
                     "the state has a section this core doesn't know (XYZ )"});
    cases.push_back({"newer RAM", with([](auto &b) { put32(b, entry(0) + 4, 2); }),
                     "made by a newer core (dev): its RAM state is version 2, this core reads up to 1"});
    cases.push_back({"older VM", with([](auto &b) { put32(b, entry(1) + 4, 1); }),
                     "made by an older core (dev): its VM state is version 1, this core reads 2 and up"});
    // The file ends at byte 318, one byte into the second entry's version field.
    cases.push_back({"cut inside the table", with([](auto &b) { b.resize(entry(1) + 5); }), "the state is cut short"});
    cases.push_back({"cut inside a section", with([&](auto &b) { b.resize(vm_at + 1); }), "the state is cut short"});
    // Sets the upper half of the little-endian 64-bit offset, which adds 4 GiB to it. A reader
    // that kept only the low 32 bits would miss this.
    cases.push_back({"offset past the end", with([](auto &b) { put32(b, entry(0) + 12, 1); }),
                     "the state is cut short"});
    // The same for the upper half of the length: NIC's 4 bytes become 4 GiB and 4.
    cases.push_back({"length past the end", with([](auto &b) { put32(b, entry(2) + 20, 1); }),
                     "the state is cut short"});
    cases.push_back({"a byte of RAM flipped", with([&](auto &b) { b[u64(good, entry(0) + 8) + 3] ^= 1; }),
                     "the state's RAM section is damaged"});
    cases.push_back({"a byte of VM flipped", with([&](auto &b) { b[vm_at] ^= 0x80; }),
                     "the state's VM section is damaged"});
    cases.push_back({"a byte of NIC flipped", with([&](auto &b) { b[u64(good, entry(2) + 8)] ^= 4; }),
                     "the state's NIC section is damaged"});
    // Leaves two NIC entries, a known tag with a version that fits, so the missing required
    // section is what stops the load.
    cases.push_back({"RAM missing", with([](auto &b) { memcpy(&b[entry(0)], "NIC ", 4); }),
                     "the state has no RAM section"});
    cases.push_back({"too short to be a file", std::vector<uint8_t>(good.begin(), good.begin() + 15), "can't read"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool apply : {false, true}) {
            std::string why = load(c.bytes, apply);
            // Compares only the beginning, so a case can leave out the variable end of a message,
            // as "can't read" does.
            EXPECT_EQ(why.substr(0, c.message.size()), c.message);
            // Must hold for the real load too: even when the last section is the damaged one, RAM
            // and VM before it have not been restored.
            EXPECT_TRUE(g_seen.loads.empty());
        }
    }
}

TEST(StateContainer, LongerHeadersDuplicatesAndMissingOptionalSectionsLoad)
{
    g_seen = Seen{};
    std::vector<uint8_t> good = made();
    // 35 bytes more of header: skipped, with every offset moved along.
    std::vector<uint8_t> longer = good;
    // 265 + 35 = 300. The extra bytes go in at 277, the end of the known header, which moves the
    // section count to 312 and the table to 316.
    put32(longer, 8, 300);
    longer.insert(longer.begin() + 277, 35, 0xEE);
    for (uint32_t i = 0; i < 3; i++) {
        size_t at = entry(i) + 35 + 8;
        // Offsets are absolute, so each grows by the inserted 35 bytes; the first goes from 377 to
        // 412.
        uint64_t off = u64(longer, at) + 35;
        memcpy(&longer[at], &off, 8);
    }
    EXPECT_EQ(load(longer), "");
    EXPECT_EQ(g_seen.loads.size(), 3u);

    // The same tag twice: both checked, the first loaded.
    const NcStateSection twice[] = {k_table[0], k_table[1], {"RAM ", "RAM", 1, 1, ram2_save, ram_load, false, nullptr, nullptr}};
    // The file is written from the three-row table but loaded with k_table, whose NIC row then
    // finds no section and gets its absent call.
    EXPECT_EQ(load(made(twice, 3)), "");
    EXPECT_EQ(g_seen.loads, (std::vector<std::string>{"RAM:ram bytes", "VM:vm"}));
    EXPECT_EQ(g_seen.absent, 1);
    std::vector<uint8_t> dup = made(twice, 3);
    // Entry 2 is the second RAM section, the one that is not loaded; damage there still refuses
    // the state.
    dup[u64(dup, entry(2) + 8)] ^= 1;
    EXPECT_EQ(load(dup), "the state's RAM section is damaged");

    // Zero sections: the peek calls nothing, the load wants RAM.
    std::vector<uint8_t> none = made(k_table, 0);
    std::string path = tmp_path("none.qvs");
    host_write(path, none);
    int calls = 0;
    auto count = [](NcRd *, uint32_t, void *user) {
        ++*(int *)user;
        return true;
    };
    // A missing section is no error for the peek: it returns null, and only the untouched counter
    // tells the caller that nothing was found.
    EXPECT_EQ(nc_state_read_section(path.c_str(), "RAM ", count, &calls), nullptr);
    EXPECT_EQ(calls, 0);
    unlink(path.c_str());
    EXPECT_EQ(load(none), "the state has no RAM section");

    // 256 sections: the head and the peek refuse too.
    std::vector<uint8_t> many = good;
    put32(many, 277, 256);
    host_write(path, many);
    NcStateInfo info;
    EXPECT_FALSE(nc_state_read_info(path.c_str(), &info));
    EXPECT_STREQ(nc_state_read_section(path.c_str(), "RAM ", count, &calls), "not a state");
    unlink(path.c_str());
}

TEST(StateContainer, ALoaderRefusalGivesItsDetailOrTheSectionsName)
{
    g_seen = Seen{};
    std::vector<uint8_t> good = made();
    g_seen.load_fails = true;
    // Without a detail from the loader, the message is built from the section's name.
    EXPECT_EQ(load(good), "the RAM state could not be restored");
    g_seen.detail = "the state's memory map is damaged";
    EXPECT_EQ(load(good), "the state's memory map is damaged");
    // Both switches are cleared by hand, since load() leaves them as they are.
    g_seen.load_fails = false;
    g_seen.detail = nullptr;
    // The detail of one load does not reach the next.
    EXPECT_EQ(load(good), "");
}

// A section's own check runs only when the running console asks what a load would refuse: it sees the
// section's bytes and the state's path, restores nothing, and its refusal is the load's message.
TEST(StateContainer, SectionChecksRunBeforeALoadAndRestoreNothing)
{
    g_seen = Seen{};
    std::vector<uint8_t> good = made();
    std::string path = tmp_path("checked.qvs");
    host_write(path, good);
    // Static, because the check is a plain function pointer: its lambda can capture nothing, but
    // it can use static locals.
    static std::string s_seen;
    static bool s_refuse;
    NcStateSection table[4];
    // The shared table is const, so the check is added to a copy.
    std::copy(k_table, k_table + 4, table);
    table[1].check = [](NcRd *rd, uint32_t version, const char *p) {
        const uint8_t *b = nc_rd_ptr(rd, 2);
        s_seen = std::string((const char *)b, 2) + " v" + std::to_string(version) + " " + p;
        if (s_refuse)
            nc_state_fail("the game's file X is gone since the save");
        return !s_refuse;
    };
    NcStateInfo info;
    EXPECT_EQ(nc_state_verify(path.c_str(), &info, table, 4), nullptr);
    // nc_state_verify leaves the section's check alone; only nc_state_check below runs it.
    EXPECT_EQ(s_seen, "");
    EXPECT_EQ(nc_state_check(path.c_str(), &info, table, 4), nullptr);
    EXPECT_EQ(s_seen, "vm v3 " + path);
    EXPECT_TRUE(g_seen.loads.empty());
    s_refuse = true;
    EXPECT_STREQ(nc_state_check(path.c_str(), &info, table, 4), "the game's file X is gone since the save");
    EXPECT_TRUE(g_seen.loads.empty());
    unlink(path.c_str());
}

TEST(StateContainer, AFailedSaveLeavesThePreviousFileWholeAndNoTemporary)
{
    g_seen = Seen{};
    std::string path = tmp_path("keep.qvs");
    NcStateInfo info = info_of();
    // Puts a good file in place first; each failed save below aims at the same path.
    ASSERT_EQ(nc_state_write(path.c_str(), &info, k_table, k_count), nullptr);
    std::vector<uint8_t> before = host_read<std::vector<uint8_t>>(path);

    g_seen.save_ok = false;
    EXPECT_STREQ(nc_state_write(path.c_str(), &info, k_table, k_count), "the RAM state could not be saved");
    g_seen.save_ok = true;
    g_seen.save_fails_buffer = true;
    EXPECT_STREQ(nc_state_write(path.c_str(), &info, k_table, k_count), "out of memory saving the RAM state");
    g_seen.save_fails_buffer = false;

    // A write that fails halfway: the host-call seam refuses the second write.
    static int writes;
    // Set on each run, because a static initializer would not take effect again if the test is
    // repeated in one process.
    writes = 0;
    // The first write reaches the disk and the second fails as if it were full, so the save breaks
    // off with part of its output already written.
    g_nc_host.write = [](int fd, const void *p, size_t n) -> ssize_t {
        if (++writes == 2) {
            errno = ENOSPC;
            return -1;
        }
        return write(fd, p, n);
    };
    // A null result means success and cannot initialize a std::string, so it becomes "".
    std::string why = nc_state_write(path.c_str(), &info, k_table, k_count) ?: "";
    // The replaced call is global to the process, so it is put back before the checks, ahead of
    // any later save.
    nc_host_calls_reset();
    EXPECT_EQ(why, "can't write " + path + ": " + strerror(ENOSPC));
    EXPECT_EQ(host_read<std::vector<uint8_t>>(path), before);
    struct stat st;
    // The partly written output must not stay behind under the ".tmp" name either.
    EXPECT_NE(stat((path + ".tmp").c_str(), &st), 0);
    unlink(path.c_str());

    // Here the save cannot even create its file, and the message names the path that was asked
    // for, without ".tmp".
    std::string nowhere = testing::TempDir() + "no-such-folder-" + std::to_string(getpid()) + "/s.qvs";
    why = nc_state_write(nowhere.c_str(), &info, k_table, k_count) ?: "";
    EXPECT_EQ(why, "can't write " + nowhere + ": " + strerror(ENOENT));
}
