#include "native/kernel/eeprom.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "native/compat/compat.h"
#include "native/kernel/crypto.h"
#include "native/kernel/io_namespace.h"
#include "native/net/net.h"
#include "tests/native/kernel/host_guest.h"

// The tests' own keys, set through the settings, so nothing here depends on the built-in defaults.
static void test_key(uint32_t version, uint8_t out[16])
{
    for (int i = 0; i < 16; i++)
        out[i] = (uint8_t)(0x11 * (version + 1) + i);
}
static const uint8_t k_test_hd[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                      0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

static uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The sealed format, written out independently of the kernel's code.
static void seal(uint8_t img[256], uint32_t version, const uint8_t clear[48])
{
    uint8_t key[16], rc4_key[20];
    test_key(version, key);
    memcpy(img, clear, 48);
    nc_hmac_sha1(key, 16, clear + 0x14, 28, nullptr, 0, img);
    nc_hmac_sha1(key, 16, img, 20, nullptr, 0, rc4_key);
    NcRc4 st;
    nc_rc4_key(&st, rc4_key, 20);
    nc_rc4_crypt(&st, img + 0x14, 28);
}

static bool open_with(const uint8_t img[256], const uint8_t key[16], uint8_t clear[48])
{
    uint8_t rc4_key[20], mac[20];
    nc_hmac_sha1(key, 16, img, 20, nullptr, 0, rc4_key);
    memcpy(clear, img, 48);
    NcRc4 st;
    nc_rc4_key(&st, rc4_key, 20);
    nc_rc4_crypt(&st, clear + 0x14, 28);
    nc_hmac_sha1(key, 16, clear + 0x14, 28, nullptr, 0, mac);
    return memcmp(mac, img, 20) == 0;
}

// The key version that opens the image, with its clear section; -1 when none does.
static int open_version(const uint8_t img[256], uint8_t clear[48])
{
    for (uint32_t v = 0; v < 4; v++) {
        uint8_t key[16];
        test_key(v, key);
        if (open_with(img, key, clear))
            return (int)v;
    }
    return -1;
}

static void sha1_prefix(const char *text, uint8_t out[16])
{
    NcSha1 c;
    uint8_t d[20];
    nc_sha1_init(&c);
    nc_sha1_update(&c, text, strlen(text));
    nc_sha1_final(&c, d);
    memcpy(out, d, 16);
}

static bool checksum_ok(const uint8_t *img, uint32_t at, uint32_t words)
{
    uint64_t sum = 0;
    for (uint32_t i = 0; i < words; i++)
        sum += rd32(img + at + 4 + 4 * i);
    uint32_t folded = (uint32_t)sum + (uint32_t)(sum >> 32);
    return rd32(img + at) == ~folded;
}

struct Eeprom : HostGuest {
    char root[64];
    std::string bin, renew;
    static constexpr uint32_t kHdKeyVa = HG_VA + 0x800;

    void SetUp() override
    {
        HostGuest::SetUp();
        snprintf(root, sizeof root, "/tmp/eeprom-test-XXXXXX");
        ASSERT_NE(mkdtemp(root), nullptr);
        ASSERT_TRUE(nc_io_set_hdd_root(root));
        bin = std::string(root) + "/eeprom.bin";
        renew = std::string(root) + "/eeprom.renew";
        nc_eeprom_reset();
        nc_net_options_reset();
        nc_host_calls_reset();
        for (uint32_t v = 0; v < 4; v++) {
            uint8_t key[16];
            test_key(v, key);
            ASSERT_TRUE(nc_kernel_set_eeprom_key(v, key));
        }
        nc_kernel_set_default_hd_key(k_test_hd);
        k->region = 1;
        k->data_va[323] = kHdKeyVa;   // XboxHDKey
        nc_eeprom_register(k);
    }

    void TearDown() override
    {
        nc_host_calls_reset();
        unlink(bin.c_str());
        unlink(renew.c_str());
        rmdir(bin.c_str());
        rmdir(root);
        HostGuest::TearDown();
    }

    void write_file(const std::string &path, const void *data, size_t len)
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(data, 1, len, f), len);
        fclose(f);
    }

    std::string read_file(const std::string &path)
    {
        std::string s;
        FILE *f = fopen(path.c_str(), "rb");
        if (!f)
            return "<none>";
        char buf[1024];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }

    // An image with a known identity and hard-disk key; sealed with version, or in the clear (-1).
    std::string make_image(int version, const char *serial, const uint8_t mac[6])
    {
        uint8_t img[256] = {}, clear[48] = {};
        for (int i = 0; i < 48; i++)
            clear[i] = (uint8_t)(0x40 + i);   // confounder, hard-disk key and region bytes
        memcpy(img + 0x34, serial, 12);
        memcpy(img + 0x40, mac, 6);
        memset(img + 0x48, 0x5E, 16);
        if (version >= 0)
            seal(img, (uint32_t)version, clear);
        else
            memcpy(img, clear, 48);
        return std::string((char *)img, 256);
    }
};

static const uint8_t k_mac[6] = {0x00, 0x50, 0xF2, 0x12, 0x34, 0x56};
static const uint8_t k_old_default_mac[6] = {0x00, 0x50, 0xF2, 0x00, 0x00, 0x00};

// Create, open, renew and the older layout in one table: what is on disk afterwards, which key
// version seals it, whether the identity is new, and which hard-disk key the console has.
TEST_F(Eeprom, LoadCreatesOpensAndRenews)
{
    enum { NONE = -2, PLAIN = -1 };
    struct Case {
        const char *name;
        int sealed;          // version of the file on disk, PLAIN, or NONE for no file
        const char *serial;
        bool renew;
        bool network;
        bool rewritten;      // eeprom.bin changed on disk
        int version;         // version that opens the file afterwards (-1: in the clear)
        bool new_identity;
        int hd;              // 0: the image's own key, 1: the default key, 2: the older layout's bytes
    } cases[] = {
        {"first run", NONE, nullptr, false, false, true, 0, true, 1},
        {"sealed with version 2", 2, "123456789012", false, false, false, 2, false, 0},
        {"renew asked", 1, "123456789012", true, false, true, 1, true, 0},
        {"older layout, default identity, network on", PLAIN, "000000000000", false, true, true, 0, true, 2},
        {"older layout, default identity, network off", PLAIN, "000000000000", false, false, false, -1, false, 2},
        {"older layout, own identity, network on", PLAIN, "123456789012", false, true, false, -1, false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::string before;
        if (c.sealed != NONE) {
            before = make_image(c.sealed, c.serial, c.sealed == PLAIN ? k_old_default_mac : k_mac);
            write_file(bin, before.data(), before.size());
        }
        if (c.renew)
            write_file(renew, "", 0);
        if (c.network) {
            ASSERT_TRUE(nc_net_option("net=nat"));
        }

        const uint8_t *img = nc_eeprom_image(k);
        std::string after = read_file(bin);
        ASSERT_EQ(after.size(), 256u);
        EXPECT_EQ(after != before, c.rewritten);
        EXPECT_EQ(access(renew.c_str(), F_OK) == 0, false);
        const uint8_t *file = (const uint8_t *)after.data();
        uint8_t clear[48];
        EXPECT_EQ(open_version(file, clear), c.version);
        if (c.rewritten) {
            EXPECT_TRUE(checksum_ok(file, 0x30, 11));
            EXPECT_TRUE(checksum_ok(file, 0x60, 23));
        }
        EXPECT_TRUE(checksum_ok(img, 0x30, 11));
        EXPECT_TRUE(checksum_ok(img, 0x60, 23));

        for (int i = 0; i < 12; i++)
            EXPECT_TRUE(img[0x34 + i] >= '0' && img[0x34 + i] <= '9');
        EXPECT_EQ(memcmp(img + 0x40, k_mac, 3), 0);
        if (c.sealed != NONE) {
            const uint8_t *old = (const uint8_t *)before.data();
            EXPECT_EQ(memcmp(img + 0x34, old + 0x34, 18) != 0, c.new_identity);   // serial and MAC
            EXPECT_EQ(memcmp(img + 0x48, old + 0x48, 16) != 0, c.new_identity);   // online key
        } else {
            EXPECT_EQ(rd32(img + 0x90), 1u);
        }

        // The hard-disk key reaches XboxHDKey unchanged by any new identity.
        nc_kernel_set_hd_key(k);
        uint8_t want[16];
        if (c.hd == 1)
            memcpy(want, k_test_hd, 16);
        else if (c.hd == 0)
            for (int i = 0; i < 16; i++)
                want[i] = (uint8_t)(0x40 + 0x1C + i);
        else
            memcpy(want, before.data() + 0x36, 16);
        EXPECT_EQ(memcmp(at(kHdKeyVa), want, 16), 0);
        if (c.version >= 0) {
            EXPECT_EQ(memcmp(clear + 0x1C, want, 16), 0);
        }
        if (c.version >= 0 && c.sealed >= 0) {
            const uint8_t old_confounder[8] = {0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B};
            EXPECT_EQ(memcmp(clear + 0x14, old_confounder, 8) != 0, c.new_identity);
        }
        nc_net_options_reset();
    }
}

// The request to renew stays when the new identity can't be stored, so the next run asks again.
TEST_F(Eeprom, RenewStaysWhenTheStoreFails)
{
    std::string before = make_image(0, "123456789012", k_mac);
    write_file(bin, before.data(), before.size());
    write_file(renew, "", 0);
    g_nc_host.rename = [](const char *, const char *) -> int {
        errno = EIO;
        return -1;
    };
    nc_eeprom_image(k);
    EXPECT_EQ(read_file(bin), before);
    EXPECT_EQ(access(renew.c_str(), F_OK), 0);
}

// Files that are not exactly one 256-byte image are left alone; the run gets a new image of its own.
TEST_F(Eeprom, DamagedFilesAreRefusedCleanly)
{
    for (size_t size : {0, 100, 255, 257, 4096}) {
        SCOPED_TRACE(size);
        TearDown();
        SetUp();
        std::string junk(size, '\x5A');
        write_file(bin, junk.data(), junk.size());
        const uint8_t *img = nc_eeprom_image(k);
        EXPECT_EQ(read_file(bin), junk);
        uint8_t clear[48];
        EXPECT_EQ(open_version(img, clear), 0);
        EXPECT_EQ(memcmp(clear + 0x1C, k_test_hd, 16), 0);
    }
    TearDown();
    SetUp();
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);   // a folder where the image should be
    uint8_t clear[48];
    EXPECT_EQ(open_version(nc_eeprom_image(k), clear), 0);
    struct stat st;
    ASSERT_EQ(stat(bin.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// What titles read and write through the two exports.
TEST_F(Eeprom, SettingsExports)
{
    const uint32_t type = HG_VA, len = HG_VA + 4, value = HG_VA + 0x100;
    nc_kernel_set_time_zone(60);
    nc_kernel_set_language(3);
    k->region = 4;
    EXPECT_EQ(call("ExQueryNonVolatileSetting", {0, type, value, 4, len}), 0u);
    EXPECT_EQ((int32_t)get32(value), -60);
    EXPECT_EQ(get32(type), 4u);
    struct Want {
        uint32_t index, value;
    } wants[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 3}, {259, 0x00800300}, {18, 2}, {260, 4}};
    for (const Want &w : wants) {
        EXPECT_EQ(call("ExQueryNonVolatileSetting", {w.index, 0, value, 4, 0}), 0u) << w.index;
        EXPECT_EQ(get32(value), w.value) << w.index;
    }

    // Too small a buffer still reports the size and type.
    EXPECT_EQ(call("ExQueryNonVolatileSetting", {0xFFFF, type, value, 255, len}), 0xC0000023u);
    EXPECT_EQ(get32(len), 256u);
    EXPECT_EQ(get32(type), 3u);
    EXPECT_EQ(call("ExQueryNonVolatileSetting", {19, type, value, 4, len}), 0xC0000034u);
    // 0xFFFE reads the section as sealed, as it lies in the file.
    EXPECT_EQ(call("ExQueryNonVolatileSetting", {0xFFFE, 0, value, 48, 0}), 0u);
    EXPECT_EQ(memcmp(at(value), read_file(bin).data(), 48), 0);

    for (uint32_t index : {256u, 257u, 258u, 260u, 511u, 0xFFFEu, 0xFFFFu, 19u})
        EXPECT_EQ(call("ExSaveNonVolatileSetting", {index, 4, value, 4}), 0xC0000022u) << index;
    uint32_t lang = 5;
    put(value, &lang, 4);
    EXPECT_EQ(call("ExSaveNonVolatileSetting", {7, 4, value, 4}), 0u);
    std::string file = read_file(bin);
    ASSERT_EQ(file.size(), 256u);
    EXPECT_EQ(rd32((const uint8_t *)file.data() + 0x90), 5u);
    EXPECT_TRUE(checksum_ok((const uint8_t *)file.data(), 0x60, 23));
    uint8_t clear[48];
    EXPECT_EQ(open_version((const uint8_t *)file.data(), clear), 0);

    // A value pointer off the guest's memory is an access violation, not a host fault.
    EXPECT_EQ(call("ExQueryNonVolatileSetting", {7, 0, 0xFFFFFFFE, 4, 0}), 0xC0000005u);
    EXPECT_EQ(call("ExSaveNonVolatileSetting", {7, 4, 0x00010000, 4}), 0xC0000005u);
}

// Without settings the keys are the project's own, derived from its texts; an image made with them
// opens again in the next run unchanged.
TEST_F(Eeprom, DefaultKeysAreTheProjectsOwn)
{
    nc_eeprom_reset();
    nc_eeprom_image(k);
    std::string made = read_file(bin);
    ASSERT_EQ(made.size(), 256u);
    uint8_t key[16], hd[16], clear[48];
    sha1_prefix("ombrix EEPROM key, version 0", key);
    sha1_prefix("ombrix default hard-disk key", hd);
    ASSERT_TRUE(open_with((const uint8_t *)made.data(), key, clear));
    EXPECT_EQ(memcmp(clear + 0x1C, hd, 16), 0);

    nc_eeprom_reset();
    const uint8_t *img = nc_eeprom_image(k);
    EXPECT_EQ(read_file(bin), made);
    EXPECT_EQ(memcmp(img, made.data(), 256), 0);
}

// The option words change what titles read for one run. A title's save stores the user's own language,
// video flags and time zone beside what the title set itself: a setting saved alone is the title's even
// when it equals the word's value; in a whole section only the words the title changed are.
TEST_F(Eeprom, OptionWordsStayOffDiskWhenATitleSaves)
{
    const uint32_t value = HG_VA + 0x100;
    enum { AUDIO = 0x98 - 0x60, LANGUAGE = 0x90 - 0x60 };   // word offsets inside the user section
    struct Case {
        const char *name;
        uint32_t index;        // the setting saved
        uint32_t word;         // for the user section (255): the word changed after reading it
        uint32_t saved;        // the value saved
        uint32_t setting, at;  // the setting that holds it as this run reads it, and its image offset
    } cases[] = {
        {"audio flags alone", 9, 0, 5, 9, 0x98},
        {"language alone, as the word has it", 7, 0, 7, 7, 0x90},
        {"time zone bias alone, as the word has it", 0, 0, 0xFFFFFFC4, 0, 0x64},
        {"user section, audio flags changed", 255, AUDIO, 9, 9, 0x98},
        {"user section, language changed", 255, LANGUAGE, 4, 7, 0x90},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::string before = make_image(0, "123456789012", k_mac);
        uint8_t *user = (uint8_t *)before.data() + 0x60;
        for (uint32_t at = 4; at < 0x60; at += 4)   // every user setting a value of its own
            user[at] = (uint8_t)at;
        user[LANGUAGE] = 2;
        write_file(bin, before.data(), before.size());
        nc_kernel_set_language(7);
        nc_kernel_set_video(0x00400001, 4);
        nc_kernel_set_time_zone(60);

        if (c.index == 255) {
            ASSERT_EQ(call("ExQueryNonVolatileSetting", {255, 0, value, 96, 0}), 0u);
            put(value + c.word, &c.saved, 4);
            EXPECT_EQ(call("ExSaveNonVolatileSetting", {255, 3, value, 96}), 0u);
        } else {
            put(value, &c.saved, 4);
            EXPECT_EQ(call("ExSaveNonVolatileSetting", {c.index, 4, value, 4}), 0u);
        }

        std::string after = read_file(bin);
        ASSERT_EQ(after.size(), 256u);
        const uint8_t *file = (const uint8_t *)after.data();
        std::string want = before;
        memcpy(&want[c.at], &c.saved, 4);
        want[0xBC] = 1;   // the DVD region follows the running title's
        EXPECT_EQ(memcmp(file + 0x34, want.data() + 0x34, 0x24), 0);   // the identity as it was
        for (uint32_t at = 0x64; at < 0x100; at += 4)
            EXPECT_EQ(rd32(file + at), rd32((const uint8_t *)want.data() + at)) << std::hex << at;
        EXPECT_TRUE(checksum_ok(file, 0x30, 11));
        EXPECT_TRUE(checksum_ok(file, 0x60, 23));
        uint8_t clear[48], was[48];
        EXPECT_EQ(open_version(file, clear), 0);
        open_version((const uint8_t *)before.data(), was);
        EXPECT_EQ(memcmp(clear + 0x14, was + 0x14, 24), 0);   // confounder and hard-disk key

        // This run still reads the words' values, and what it saved.
        const uint32_t reads[][2] = {{7, 7}, {8, 0x00400001}, {0, 0xFFFFFFC4}, {9, 0x38}};
        for (const auto &r : reads) {
            EXPECT_EQ(call("ExQueryNonVolatileSetting", {r[0], 0, value, 4, 0}), 0u);
            EXPECT_EQ(get32(value), r[0] == c.setting ? c.saved : r[1]) << r[0];
        }
    }
}

// A store that fails leaves the file as it was.
TEST_F(Eeprom, AFailedSaveKeepsTheOldFile)
{
    std::string before = make_image(0, "123456789012", k_mac);
    write_file(bin, before.data(), before.size());
    nc_eeprom_image(k);
    g_nc_host.rename = [](const char *, const char *) -> int {
        errno = EIO;
        return -1;
    };
    const uint32_t value = HG_VA + 0x100, lang = 5;
    put(value, &lang, 4);
    call("ExSaveNonVolatileSetting", {7, 4, value, 4});
    EXPECT_EQ(read_file(bin), before);
    struct stat st;
    for (const char *left : {".new", ".tmp"})
        EXPECT_NE(stat((bin + left).c_str(), &st), 0) << left;
}
