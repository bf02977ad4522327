// Disc-image title reader and XPR0 images: a game's title, title id, version, region and title image
// read straight from a disc image with plain file reads, without booting it. The XPR0 decoder and the
// UTF-16 converter also serve the saved-game manager.
//
// Threads: every function is reentrant; an XdGame belongs to its caller.
#pragma once

#include <cstddef>
#include <cstdint>

struct XdGame {
    char path[1024];      // the image's path as passed in
    char name[128];       // the certificate's title, else the cleaned file name
    uint32_t title_id;    // 0 when not read
    uint32_t version;
    uint32_t region;      // game-region flags: 1 North America, 2 Japan, 4 rest of the world
    char key[24];         // "%08X.%u" of title id and version
    uint8_t *image;       // decoded title image, RGBA rows; owned, null when there is none
    uint32_t image_w, image_h;
    uint64_t file_size;
};

bool xd_read_game(const char *path, XdGame *g);
void xd_free_game(XdGame *g);
size_t xd_clean_name(const char *path, char *out, size_t size);
size_t xd_utf16_to_utf8(const uint16_t *units, size_t count, char *out, size_t size);
// A new RGBA buffer the caller frees with free(), or null for anything malformed or unsupported.
uint8_t *xd_xpr_decode(const uint8_t *data, size_t size, uint32_t *w, uint32_t *h);
const uint8_t *xbe_section(const uint8_t *xbe, size_t size, const char *name, size_t *out_size);
