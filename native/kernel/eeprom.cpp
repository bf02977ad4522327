// The EEPROM image: loading, sealing, new identities, storing, and the non-volatile setting exports.
#include "native/kernel/eeprom.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "native/compat/compat.h"
#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/kernel/crypto.h"
#include "native/kernel/io_namespace.h"
#include "native/kernel/kernel.h"
#include "native/net/net.h"

static const char *const k_tag = "Morvo-native";

#define STATUS_ACCESS_VIOLATION 0xC0000005u
#define STATUS_ACCESS_DENIED 0xC0000022u
#define STATUS_BUFFER_TOO_SMALL 0xC0000023u
#define STATUS_OBJECT_NAME_NOT_FOUND 0xC0000034u

// Image offsets.
#define EE_HMAC 0x00
#define EE_CONFOUNDER 0x14
#define EE_HD_KEY 0x1C
#define EE_GAME_REGION 0x2C
#define EE_SECTION 0x30          // bytes of the security section
#define EE_FACTORY_SUM 0x30
#define EE_SERIAL 0x34
#define EE_MAC 0x40
#define EE_ONLINE_KEY 0x48
#define EE_AV_REGION 0x58
#define EE_USER_SUM 0x60
#define EE_TZ_BIAS 0x64
#define EE_TZ_NAMES 0x68
#define EE_TZ_DATES 0x78
#define EE_TZ_BIASES 0x88
#define EE_LANGUAGE 0x90
#define EE_VIDEO_FLAGS 0x94
#define EE_DVD_REGION 0xBC
#define EE_PLAIN_HD_KEY 0x36     // the hard-disk key of the older layout, its section in the clear

static struct EepromState {
    NcEepromOverrides overrides = {-1, 0, 0, 0};                // set before boot
    uint8_t eeprom[NC_EEPROM_SIZE];                             // the image titles see, security section sealed
    uint8_t stored[NC_EEPROM_SIZE];                             // the image as kept on disk: g_ee.eeprom without this
                                                                // run's settings, with what titles saved
    uint8_t sec[EE_SECTION];                                    // the security section in the clear
    uint8_t sec_plain;                                          // 1 = the image keeps its section in the clear
    uint32_t sec_key;                                           // key version that opened the section
    uint8_t eeprom_ready;                                       // loaded in this process
    uint8_t keys[NC_EEPROM_KEY_VERSIONS][NC_EEPROM_KEY_BYTES];  // set key versions
    uint8_t key_set[NC_EEPROM_KEY_VERSIONS];
    uint8_t hd_default[NC_EEPROM_KEY_BYTES];                    // hard-disk key of new images, when set
    uint8_t hd_default_set;
} g_ee;

// The fixed identity images of the older layout carried: every such console had the same one, so
// on a network it gets its own.
static const char k_old_serial[12] = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0'};
static const uint8_t k_old_mac[6] = {0x00, 0x50, 0xF2, 0x00, 0x00, 0x00};

struct NvRow {
    uint16_t index;
    uint16_t offset;
    uint16_t size;
};

static const NvRow k_nv[] = {
    {0, 0x64, 4},    {1, 0x68, 4},    {2, 0x6C, 4},    {3, 0x78, 4},      {4, 0x7C, 4},     {5, 0x88, 4},
    {6, 0x8C, 4},    {7, 0x90, 4},    {8, 0x94, 4},    {9, 0x98, 4},      {10, 0x9C, 4},    {11, 0xA0, 4},
    {12, 0xA4, 4},   {13, 0xA8, 4},   {14, 0xAC, 4},   {15, 0xB0, 4},     {16, 0xB4, 4},    {17, 0xB8, 4},
    {18, 0xBC, 4},   {255, 0x60, 96}, {256, 0x34, 12}, {257, 0x40, 6},    {258, 0x48, 16},  {259, 0x58, 4},
    {260, 0x2C, 4},  {511, 0x30, 48}, {0xFFFE, 0x00, 48}, {0xFFFF, 0x00, 256},
};
static_assert(sizeof k_nv / sizeof k_nv[0] == 28, "28 settings");

// ---- overrides and keys

void nc_kernel_set_video(int64_t video_flags, int32_t av_pack)
{
    g_ee.overrides.video_flags = video_flags < 0 ? -1 : video_flags;
    g_ee.overrides.av_pack = av_pack;
}

void nc_kernel_set_language(uint32_t lang)
{
    g_ee.overrides.language = lang >= 1 && lang <= 9 ? lang : 0;
}

void nc_kernel_set_time_zone(int32_t minutes)
{
    g_ee.overrides.time_zone = minutes;
}

NcEepromOverrides nc_kernel_eeprom_overrides()
{
    return g_ee.overrides;
}

bool nc_kernel_set_eeprom_key(uint32_t version, const uint8_t key[NC_EEPROM_KEY_BYTES])
{
    if (version >= NC_EEPROM_KEY_VERSIONS)
        return false;
    memcpy(g_ee.keys[version], key, NC_EEPROM_KEY_BYTES);
    g_ee.key_set[version] = 1;
    return true;
}

void nc_kernel_set_default_hd_key(const uint8_t key[NC_EEPROM_KEY_BYTES])
{
    memcpy(g_ee.hd_default, key, NC_EEPROM_KEY_BYTES);
    g_ee.hd_default_set = 1;
}

void nc_eeprom_reset()
{
    g_ee = EepromState{};
}

// The project's own default for a key: the first bytes of the SHA-1 of a fixed text.
static void derived_key(const char *text, uint8_t out[NC_EEPROM_KEY_BYTES])
{
    NcSha1 c;
    uint8_t d[NC_SHA1_DIGEST];
    nc_sha1_init(&c);
    nc_sha1_update(&c, text, strlen(text));
    nc_sha1_final(&c, d);
    memcpy(out, d, NC_EEPROM_KEY_BYTES);
}

static void key_of(uint32_t version, uint8_t out[NC_EEPROM_KEY_BYTES])
{
    if (g_ee.key_set[version]) {
        memcpy(out, g_ee.keys[version], NC_EEPROM_KEY_BYTES);
        return;
    }
    char text[40];
    snprintf(text, sizeof text, "ombrix EEPROM key, version %u", version);
    derived_key(text, out);
}

static void default_hd_key(uint8_t out[NC_EEPROM_KEY_BYTES])
{
    if (g_ee.hd_default_set)
        memcpy(out, g_ee.hd_default, NC_EEPROM_KEY_BYTES);
    else
        derived_key("ombrix default hard-disk key", out);
}

// ---- image

static void put32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

static uint32_t get32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Sum of the words with every carry out of bit 31 added back, inverted.
static uint32_t checksum(const uint8_t *p, uint32_t words)
{
    uint32_t sum = 0, carries = 0;
    for (uint32_t i = 0; i < words; i++) {
        uint32_t w = get32(p + 4 * i);
        carries += sum + w < sum;
        sum += w;
    }
    return ~(sum + carries);
}

static void eeprom_sums(uint8_t *image)
{
    put32(image + EE_FACTORY_SUM, checksum(image + EE_SERIAL, 11));
    put32(image + EE_USER_SUM, checksum(image + EE_TZ_BIAS, 23));
}

static void eeprom_seal()
{
    if (!g_ee.sec_plain) {
        uint8_t key[NC_EEPROM_KEY_BYTES], rc4_key[NC_SHA1_DIGEST];
        key_of(g_ee.sec_key, key);
        nc_hmac_sha1(key, sizeof key, g_ee.sec + EE_CONFOUNDER, EE_SECTION - EE_CONFOUNDER, nullptr, 0, g_ee.sec + EE_HMAC);
        nc_hmac_sha1(key, sizeof key, g_ee.sec + EE_HMAC, NC_SHA1_DIGEST, nullptr, 0, rc4_key);
        memcpy(g_ee.eeprom, g_ee.sec, EE_SECTION);
        NcRc4 st;
        nc_rc4_key(&st, rc4_key, sizeof rc4_key);
        nc_rc4_crypt(&st, g_ee.eeprom + EE_CONFOUNDER, EE_SECTION - EE_CONFOUNDER);
    }
    eeprom_sums(g_ee.eeprom);
}

// Opens the sealed section with one key version; true (g_ee.sec filled) when it fits.
static bool eeprom_open(uint32_t version)
{
    uint8_t key[NC_EEPROM_KEY_BYTES], rc4_key[NC_SHA1_DIGEST], clear[EE_SECTION], mac[NC_SHA1_DIGEST];
    key_of(version, key);
    nc_hmac_sha1(key, sizeof key, g_ee.eeprom + EE_HMAC, NC_SHA1_DIGEST, nullptr, 0, rc4_key);
    memcpy(clear, g_ee.eeprom, EE_SECTION);
    NcRc4 st;
    nc_rc4_key(&st, rc4_key, sizeof rc4_key);
    nc_rc4_crypt(&st, clear + EE_CONFOUNDER, EE_SECTION - EE_CONFOUNDER);
    nc_hmac_sha1(key, sizeof key, clear + EE_CONFOUNDER, EE_SECTION - EE_CONFOUNDER, nullptr, 0, mac);
    if (memcmp(mac, clear + EE_HMAC, NC_SHA1_DIGEST) != 0)
        return false;
    memcpy(g_ee.sec, clear, EE_SECTION);
    return true;
}

// A new identity that keeps the given hard-disk key (copied first: it may lie in the image).
static void eeprom_identity(const uint8_t *hd_key)
{
    uint8_t key[NC_EEPROM_KEY_BYTES], serial[12], mac[3];
    memcpy(key, hd_key, sizeof key);
    nc_arc4random_buf(serial, sizeof serial);
    for (int i = 0; i < 12; i++)
        g_ee.eeprom[EE_SERIAL + i] = (uint8_t)('0' + serial[i] % 10);
    nc_arc4random_buf(mac, sizeof mac);
    memcpy(g_ee.eeprom + EE_MAC, k_old_mac, 3);
    memcpy(g_ee.eeprom + EE_MAC + 3, mac, 3);
    nc_arc4random_buf(g_ee.eeprom + EE_ONLINE_KEY, 16);
    nc_arc4random_buf(g_ee.sec + EE_CONFOUNDER, 8);
    memcpy(g_ee.sec + EE_HD_KEY, key, sizeof key);
    g_ee.sec_plain = 0;
    eeprom_seal();
}

static const uint8_t *current_hd_key()
{
    return g_ee.sec_plain ? g_ee.eeprom + EE_PLAIN_HD_KEY : g_ee.sec + EE_HD_KEY;
}

static bool file_path(char *out, size_t size, const char *name)
{
    return (size_t)snprintf(out, size, "%s/%s", nc_io_hdd_root(), name) < size;
}

static bool eeprom_store(const uint8_t *image)
{
    char path[NC_IO_PATH_MAX];
    if (file_path(path, sizeof path, "eeprom.bin") && nc_write_file_atomic(path, image, NC_EEPROM_SIZE) == 0)
        return true;
    nc_log(k_tag, "ex: can't keep the EEPROM in %s", path);
    return false;
}

enum { EE_FILE_MISSING, EE_FILE_DAMAGED, EE_FILE_READ };

// Exactly one regular file of 256 bytes is an image; a missing file is made anew, anything else is
// left alone on disk.
static int read_image(const char *path)
{
    int fd = nc_open(path, O_RDONLY);
    if (fd < 0)
        return errno == ENOENT ? EE_FILE_MISSING : EE_FILE_DAMAGED;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == NC_EEPROM_SIZE &&
              nc_pread(fd, g_ee.eeprom, NC_EEPROM_SIZE, 0) == NC_EEPROM_SIZE;
    nc_close(fd);
    return ok ? EE_FILE_READ : EE_FILE_DAMAGED;
}

static void put_regions(uint32_t region)
{
    put32(g_ee.sec + EE_GAME_REGION, region);
    if (g_ee.sec_plain)
        put32(g_ee.eeprom + EE_GAME_REGION, region);
    put32(g_ee.eeprom + EE_AV_REGION, region == 4 ? 0x00800300 : 0x00400100);
    put32(g_ee.eeprom + EE_DVD_REGION, region == 4 ? 2 : 1);
}

static void new_image(uint32_t region)
{
    memset(g_ee.eeprom, 0, sizeof g_ee.eeprom);
    memset(g_ee.sec, 0, sizeof g_ee.sec);
    g_ee.sec_key = 0;
    g_ee.sec_plain = 0;
    put_regions(region);
    put32(g_ee.eeprom + EE_LANGUAGE, 1);
    uint8_t key[NC_EEPROM_KEY_BYTES];
    default_hd_key(key);
    eeprom_identity(key);
}

static void eeprom(NcKernel *kernel)
{
    if (g_ee.eeprom_ready)
        return;
    char path[NC_IO_PATH_MAX], renew[NC_IO_PATH_MAX];
    bool paths = file_path(path, sizeof path, "eeprom.bin") && file_path(renew, sizeof renew, "eeprom.renew");
    uint32_t region = kernel->region ? kernel->region : 1;
    int got = paths ? read_image(path) : EE_FILE_DAMAGED;
    if (got == EE_FILE_MISSING) {
        new_image(region);
        eeprom_store(g_ee.eeprom);
        nc_log(k_tag, "ex: new console EEPROM in %s", path);
    } else if (got == EE_FILE_DAMAGED) {
        new_image(region);
        nc_log(k_tag, "ex: %s isn't a whole EEPROM: a new one for this run", path);
    } else {
        g_ee.sec_plain = 1;
        for (uint32_t v = 0; v < NC_EEPROM_KEY_VERSIONS && g_ee.sec_plain; v++)
            if (eeprom_open(v)) {
                g_ee.sec_key = v;
                g_ee.sec_plain = 0;
            }
        if (g_ee.sec_plain) {
            memcpy(g_ee.sec, g_ee.eeprom, EE_SECTION);
            if (memcmp(g_ee.eeprom + EE_SERIAL, k_old_serial, 12) == 0 && memcmp(g_ee.eeprom + EE_MAC, k_old_mac, 6) == 0 &&
                nc_net_mode() != NC_NET_OFF) {
                eeprom_identity(g_ee.eeprom + EE_PLAIN_HD_KEY);
                eeprom_store(g_ee.eeprom);
                nc_log(k_tag, "ex: the console has an identity of its own for the network (its HD key kept)");
            }
        }
        struct stat st;
        if (stat(renew, &st) == 0 && S_ISREG(st.st_mode)) {
            eeprom_identity(current_hd_key());
            // The request stays until the new identity is on disk, so a failed store asks again next run.
            if (eeprom_store(g_ee.eeprom))
                nc_unlink(renew);
            nc_log(k_tag, "ex: a new identity for the console, as the app asked (its HD key kept)");
        }
    }

    put_regions(region);
    eeprom_seal();
    // The option words are for this run: what goes back to disk keeps the user's own settings.
    memcpy(g_ee.stored, g_ee.eeprom, sizeof g_ee.stored);
    if (g_ee.overrides.video_flags >= 0)
        put32(g_ee.eeprom + EE_VIDEO_FLAGS, (uint32_t)g_ee.overrides.video_flags);
    if (g_ee.overrides.language)
        put32(g_ee.eeprom + EE_LANGUAGE, g_ee.overrides.language);
    put32(g_ee.eeprom + EE_TZ_BIAS, 0u - (uint32_t)g_ee.overrides.time_zone);
    memset(g_ee.eeprom + EE_TZ_NAMES, 0, 8);
    memset(g_ee.eeprom + EE_TZ_DATES, 0, 8);
    memset(g_ee.eeprom + EE_TZ_BIASES, 0, 8);
    eeprom_sums(g_ee.eeprom);
    g_ee.eeprom_ready = 1;

    const uint8_t *m = g_ee.eeprom + EE_MAC;
    nc_log(k_tag, "ex: video flags %08x, AV pack %d, language %u, time zone bias %d min",
           get32(g_ee.eeprom + EE_VIDEO_FLAGS), g_ee.overrides.av_pack, get32(g_ee.eeprom + EE_LANGUAGE),
           (int32_t)get32(g_ee.eeprom + EE_TZ_BIAS));
    nc_log(k_tag, "ex: console serial %.12s, MAC %02x:%02x:%02x:%02x:%02x:%02x%s", (const char *)g_ee.eeprom + EE_SERIAL,
           m[0], m[1], m[2], m[3], m[4], m[5], g_ee.sec_plain ? " (an image from before: its section in the clear)" : "");
}

const uint8_t *nc_eeprom_image(NcKernel *kernel)
{
    eeprom(kernel);
    return g_ee.eeprom;
}

void nc_kernel_set_hd_key(NcKernel *kernel)
{
    eeprom(kernel);
    uint32_t va = nc_kernel_data_export(kernel, "XboxHDKey");
    if (va)
        nc_guest_write(kernel->vm, va, current_hd_key(), NC_EEPROM_KEY_BYTES);
}

// ---- the non-volatile setting exports

static const NvRow *nv_find(uint32_t index)
{
    if (nc_settings()->nc_nv_no_sections && (index == 255 || index == 511))
        return nullptr;
    for (const NvRow &row : k_nv)
        if (row.index == index)
            return &row;
    return nullptr;
}

// index, type pointer, value pointer, value length, result length pointer
static uint64_t ExQueryNonVolatileSetting(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    static std::atomic<uint32_t> s_logged;
    const NvRow *row = nv_find(args[0]);
    if (!row) {
        if (nc_log_cap(&s_logged, 16))
            nc_log(k_tag, "ex: non-volatile setting 0x%x not known", args[0]);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    uint32_t size = row->size, type = size == 4 ? 4 : 3;
    if ((args[1] && !nc_guest_write(kernel->vm, args[1], &type, 4)) ||
        (args[4] && !nc_guest_write(kernel->vm, args[4], &size, 4)))
        return STATUS_ACCESS_VIOLATION;
    if (args[3] < size)
        return STATUS_BUFFER_TOO_SMALL;
    eeprom(kernel);
    const uint8_t *src = row->index == 260 ? g_ee.sec + EE_GAME_REGION : g_ee.eeprom + row->offset;
    return nc_guest_write(kernel->vm, args[2], src, size) ? 0 : STATUS_ACCESS_VIOLATION;
}

// index, type, value pointer, value length. The identity and everything from the game region up is
// the factory's: titles may not change it. The title sees its value at once; the disk gets it too, but
// not the option words' values that a title hands back unchanged.
static uint64_t ExSaveNonVolatileSetting(NcKernel *kernel, NcFrame *, const uint32_t *args)
{
    uint32_t index = args[0];
    const NvRow *row = nv_find(index);
    if (!row || (index >= 256 && index <= 258) || index >= 260)
        return STATUS_ACCESS_DENIED;
    eeprom(kernel);
    uint8_t value[NC_EEPROM_SIZE] = {};
    uint32_t n = args[3] < row->size ? args[3] : row->size;
    if (!nc_guest_read(kernel->vm, args[2], value, n))
        return STATUS_ACCESS_VIOLATION;
    uint8_t *seen = g_ee.eeprom + row->offset, *kept = g_ee.stored + row->offset;
    if (row->size == 4) {
        // One setting saved by itself is the title's choice, even when it equals the option word's value.
        memcpy(kept, value, 4);
    } else {
        // A whole section is mostly read, changed in one place and written back: only the words that
        // differ from what the title read are its own.
        for (uint32_t at = 0; at < row->size; at += 4)
            if (memcmp(value + at, seen + at, 4) != 0)
                memcpy(kept + at, value + at, 4);
    }
    memcpy(seen, value, row->size);
    eeprom_seal();
    eeprom_sums(g_ee.stored);
    eeprom_store(g_ee.stored);
    return 0;
}

void nc_eeprom_register(NcKernel *kernel)
{
    nc_kernel_impl(kernel, "ExQueryNonVolatileSetting", ExQueryNonVolatileSetting);
    nc_kernel_impl(kernel, "ExSaveNonVolatileSetting", ExSaveNonVolatileSetting);
}
