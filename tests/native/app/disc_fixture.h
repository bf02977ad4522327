// Test helper: hand-built XBEs packed into disc images by the project's mkxdvdfs tool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "native/core/le.h"

// An XPR0 file: a 12-byte file header plus a 20-byte texture header, data at 32.
inline std::vector<uint8_t> fx_xpr(uint32_t format, uint32_t size_word, const std::vector<uint8_t> &texels)
{
    std::vector<uint8_t> x(32 + texels.size());
    memcpy(x.data(), "XPR0", 4);
    nc_wr32(&x[4], (uint32_t)x.size());
    nc_wr32(&x[8], 32);     // header size: the data area starts after the headers
    nc_wr32(&x[16], 0);     // data offset within it
    nc_wr32(&x[24], format);
    nc_wr32(&x[28], size_word);
    memcpy(x.data() + 32, texels.data(), texels.size());
    return x;
}

// A minimal XBE: headers at 0, certificate at 0x200, one section header per (name, data) at 0x400.
inline std::vector<uint8_t> fx_xbe(uint32_t title_id, uint32_t version, uint32_t region, const char *title,
                                   const std::vector<std::pair<std::string, std::vector<uint8_t>>> &sections)
{
    const uint32_t base = 0x10000, cert = 0x200, heads = 0x400, names = 0x800;
    std::vector<uint8_t> x(0x1000);
    memcpy(x.data(), "XBEH", 4);
    nc_wr32(&x[0x104], base);
    nc_wr32(&x[0x118], base + cert);
    nc_wr32(&x[0x11C], (uint32_t)sections.size());
    nc_wr32(&x[0x120], base + heads);
    nc_wr32(&x[cert + 8], title_id);
    for (size_t i = 0; title[i] && i < 40; i++)
        nc_wr16(&x[cert + 12 + 2 * i], (uint8_t)title[i]);
    nc_wr32(&x[cert + 160], region);
    nc_wr32(&x[cert + 172], version);
    uint32_t name_at = names;
    for (size_t i = 0; i < sections.size(); i++) {
        uint8_t *h = &x[heads + 56 * i];
        memcpy(&x[name_at], sections[i].first.c_str(), sections[i].first.size() + 1);
        nc_wr32(h + 20, base + name_at);
        name_at += (uint32_t)sections[i].first.size() + 1;
        nc_wr32(h + 12, (uint32_t)x.size());
        nc_wr32(h + 16, (uint32_t)sections[i].second.size());
        x.insert(x.end(), sections[i].second.begin(), sections[i].second.end());
    }
    return x;
}

inline void fx_write(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
}

// Packs a folder holding default.xbe into an image; pad_to > 0 extends the file (sparse) to that size.
inline bool fx_disc(const std::string &image, const std::vector<uint8_t> &xbe, const char *volume_offset = nullptr,
                    uint64_t pad_to = 0)
{
    std::string dir = image + ".d";
    mkdir(dir.c_str(), 0755);
    fx_write(dir + "/default.xbe", xbe);
    std::string cmd = std::string(MKXDVDFS_PATH) + (volume_offset ? std::string(" --volume-offset ") + volume_offset : "") +
                      " '" + dir + "' '" + image + "' >/dev/null";
    if (system(cmd.c_str()) != 0)
        return false;
    unlink((dir + "/default.xbe").c_str());
    rmdir(dir.c_str());
    return pad_to == 0 || truncate(image.c_str(), (off_t)pad_to) == 0;
}

inline std::string fx_tmpdir(const char *tag)
{
    char t[256];
    snprintf(t, sizeof t, "/tmp/ombrix-%s-XXXXXX", tag);
    return mkdtemp(t) ? t : "";
}

inline void fx_rmtree(const std::string &dir)
{
    if (!dir.empty() && dir.rfind("/tmp/ombrix-", 0) == 0)
        (void)!system(("rm -rf '" + dir + "'").c_str());
}
