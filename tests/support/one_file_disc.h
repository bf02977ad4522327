// The two sectors that make an XDVDFS volume of one file, default.xbe, for tests that build a disc around
// an executable: the volume descriptor (the image's sector 32) and a one-sector root directory.
#pragma once

#include <cstdint>
#include <cstring>

#define ONE_FILE_DISC_SECTOR 2048u

// desc and root: a sector each. The descriptor names the root at root_sector; the root's one entry is
// default.xbe, file_size bytes from file_sector.
inline void one_file_disc(uint8_t *desc, uint8_t *root, uint32_t root_sector, uint32_t file_sector,
                          uint32_t file_size)
{
    const uint32_t root_size = ONE_FILE_DISC_SECTOR;
    memset(desc, 0, ONE_FILE_DISC_SECTOR);
    memcpy(desc, "MICROSOFT*XBOX*MEDIA", 20);
    memcpy(desc + 0x7EC, "MICROSOFT*XBOX*MEDIA", 20);
    memcpy(desc + 0x14, &root_sector, 4);
    memcpy(desc + 0x18, &root_size, 4);
    memset(root, 0xFF, ONE_FILE_DISC_SECTOR);
    memset(root, 0, 4);   // no subtrees
    memcpy(root + 4, &file_sector, 4);
    memcpy(root + 8, &file_size, 4);
    root[12] = 0x20;   // a plain file
    root[13] = 11;
    memcpy(root + 14, "default.xbe", 11);
}
