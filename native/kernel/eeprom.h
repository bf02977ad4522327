// The console's EEPROM: a 256-byte image in "eeprom.bin" under the hard-disk root, holding the
// console's identity (serial number, Ethernet address, online key), the hard-disk key titles sign their
// saves with, the regions and the user's settings. Titles read and write it through
// ExQueryNonVolatileSetting and ExSaveNonVolatileSetting; the hard-disk key also fills XboxHDKey.
// "eeprom.renew" beside it asks for a new identity at the next load (the hard-disk key is kept).
// The application's language, video flags and time zone apply to one run: titles read them, but a
// title's save stores the user's own values for them unless the title set them itself.
//
// The first 48 bytes are sealed as the console seals them (HMAC-SHA1 and RC4 under an EEPROM key), so
// an image taken from a console opens once its key is given. No console key ships in the program:
// the four EEPROM key versions and the hard-disk key of new images are settings whose defaults are
// this project's own, each the first 16 bytes of the SHA-1 of a fixed text ("ombrix EEPROM key,
// version N", "ombrix default hard-disk key"). They are plainly not the console's, and the same on
// every install, so an image made by one install opens on another.
//
// Threads: the setters run before the boot; everything else on the guest-CPU thread. No locks.
#pragma once

#include <cstdint>

struct NcKernel;

#define NC_EEPROM_SIZE 256
#define NC_EEPROM_KEY_VERSIONS 4   // key versions tried, in order, to open a sealed section
#define NC_EEPROM_KEY_BYTES 16

void nc_kernel_set_video(int64_t video_flags, int32_t av_pack);   // negative flags = no override
void nc_kernel_set_language(uint32_t lang);                        // 1..9 kept, else 0
void nc_kernel_set_time_zone(int32_t minutes);                     // minutes east of UTC

struct NcEepromOverrides {
    int64_t video_flags;   // -1 = none
    int32_t av_pack;       // 0 = none, 1 standard, 2 svideo, 3 scart, 4 vga
    uint32_t language;     // 0 = none
    int32_t time_zone;     // minutes east of UTC
};
NcEepromOverrides nc_kernel_eeprom_overrides();

// Key settings (before the boot). A version above 3 is refused.
bool nc_kernel_set_eeprom_key(uint32_t version, const uint8_t key[NC_EEPROM_KEY_BYTES]);
void nc_kernel_set_default_hd_key(const uint8_t key[NC_EEPROM_KEY_BYTES]);

// Binds the two non-volatile setting exports and the XboxHDKey hook.
void nc_eeprom_register(NcKernel *kernel);

// The image as titles see it (loaded on first use): security section sealed, the running title's
// regions and the application's settings applied.
const uint8_t *nc_eeprom_image(NcKernel *kernel);

// Writes the hard-disk key into the XboxHDKey data export, when the kernel image has one.
void nc_kernel_set_hd_key(NcKernel *kernel);

// Back to the state at process start: no image loaded, no overrides, default keys. For tests.
void nc_eeprom_reset();
