// Surface copies and uploads: rectangles in guest pixels cut to the destination and scaled by each
// surface's render scale, whole-surface blits, and guest rows from the upload arena written into a
// surface at its scale. Records go through the ring; the surfaces are read back.
#include "hw/xbox/hle/vk/device/arenas.h"
#include "hw/xbox/hle/vk/render/back_rec.h"
#include "hw/xbox/hle/vk/render/surf.h"
#include "native/hle/host.h"
#include "tests/support/vk_ring.h"
#include "tests/support/vk_surf_read.h"

namespace {

uint8_t g_ram[1 << 16];

const uint32_t A = 0xFF0000FFu, B = 0xFF00FF00u, C = 0xFFFF0000u;

void scale(uint32_t s)
{
    nc_hle_set_render_scale((int)s);
    vk_ring_rec<HleDeviceCmd>(op_device)->width = 64;
}

// Source 1 (32 x 32, pitched: stored at the render scale): A with B over (8, 8)-(16, 16). Destination 2
// (16 x 16 swizzled: kept at guest size): C.
void source_and_destination()
{
    vk_ring_define(1, 6, 32, 32, 128);
    vk_ring_define(2, 6, 16, 16, 0);
    *vk_ring_rec<HleBindTargetsCmd>(op_bind_targets) = {1, 0};
    vk_ring_clear(0xF0, A, 1.0f, 0);
    const int32_t r[4] = {8, 8, 16, 16};
    vk_ring_clear(0xF0, B, 1.0f, 0, r);
    *vk_ring_rec<HleBindTargetsCmd>(op_bind_targets) = {2, 0};
    vk_ring_clear(0xF0, C, 1.0f, 0);
    *vk_ring_rec<HleBindTargetsCmd>(op_bind_targets) = {0, 0};
}

}   // namespace

// The same rectangles at render scale 1 (an image copy) and 2 (a nearest blit from the scaled source):
// one running past the destination is cut, one starting at a negative coordinate dropped.
TEST(VkSurfCopy, RectanglesAreCutToTheDestinationAtEveryScale)
{
    vk_ring_start(g_ram, sizeof g_ram);
    for (uint32_t s : {1u, 2u}) {
        SCOPED_TRACE(s);
        scale(s);
        source_and_destination();
        HleSurfaceCopyCmd *c = vk_ring_rec<HleSurfaceCopyCmd>(op_surface_copy);
        c->src = 1;
        c->dst = 2;
        c->rects = 3;
        const int32_t rects[3][4] = {{0, 0, 8, 8}, {-1, 0, 4, 4}, {8, 8, 16, 16}};
        const int32_t to[3][2] = {{12, 12}, {0, 0}, {0, 0}};
        for (int i = 0; i < 3; i++) {
            memcpy(c->rect[i], rects[i], 16);
            c->dx[i] = to[i][0];
            c->dy[i] = to[i][1];
        }
        vk_ring_finish();
        EXPECT_EQ(hle_surf_get(1)->scale, s);
        std::vector<uint8_t> t = vk_surf_read(2, VK_IMAGE_ASPECT_COLOR_BIT, 4);
        ASSERT_EQ(t.size(), 16u * 16 * 4);
        EXPECT_EQ(vk_texel32(t, 16, 0, 0), B);
        EXPECT_EQ(vk_texel32(t, 16, 7, 7), B);
        EXPECT_EQ(vk_texel32(t, 16, 8, 8), C);
        EXPECT_EQ(vk_texel32(t, 16, 11, 11), C);
        EXPECT_EQ(vk_texel32(t, 16, 12, 12), A);
        EXPECT_EQ(vk_texel32(t, 16, 15, 15), A);
    }
    EXPECT_EQ(g_back.copy_skips, 0u);
    EXPECT_EQ(vk_layer_errors(), "");
}

// A whole copy between depth buffers takes the depth; between a depth and a colour surface it is
// refused with its reason and changes nothing.
TEST(VkSurfCopy, AWholeDepthCopyMovesTheDepthAndMixedAspectsAreRefused)
{
    vk_ring_start(g_ram, sizeof g_ram);
    vk_ring_define(1, 46, 16, 16, 64);
    vk_ring_define(2, 46, 16, 16, 64);
    vk_ring_define(3, 6, 16, 16, 64);
    *vk_ring_rec<HleBindTargetsCmd>(op_bind_targets) = {3, 1};
    vk_ring_clear(0xF3, C, 0.5f, 0x77);
    *vk_ring_rec<HleBindTargetsCmd>(op_bind_targets) = {0, 2};
    vk_ring_clear(0x03, 0, 1.0f, 0);
    *vk_ring_rec<HleBindTargetsCmd>(op_bind_targets) = {0, 0};
    *vk_ring_rec<HleSurfaceCopyCmd>(op_surface_copy) = {1, 2, 1};
    *vk_ring_rec<HleSurfaceCopyCmd>(op_surface_copy) = {3, 2, 1};
    vk_ring_finish();
    std::vector<uint8_t> s = vk_surf_read(2, VK_IMAGE_ASPECT_STENCIL_BIT, 1);
    ASSERT_EQ(s.size(), 16u * 16);
    EXPECT_EQ(s[255], 0x77);
    std::vector<uint8_t> z = vk_surf_read(2, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
    ASSERT_EQ(z.size(), 16u * 16 * 4);
    EXPECT_EQ(memcmp(z.data(), vk_surf_read(1, VK_IMAGE_ASPECT_DEPTH_BIT, 4).data(), z.size()), 0);
    EXPECT_EQ(g_back.copy_skips, 1u);
    EXPECT_EQ(vk_layer_errors(), "");
}

// Guest rows from the upload arena land at the surface's scale: each guest pixel a 3 x 3 block. Records
// that would read outside the arena, or guest RAM that is not mapped for the device, are refused.
TEST(VkSurfUpload, ArenaRowsLandAsBlocksOfTheRenderScaleAndBadRowsAreRefused)
{
    vk_ring_start(g_ram, sizeof g_ram);
    scale(3);
    vk_ring_define(1, 6, 8, 8, 32);
    *vk_ring_rec<HleBindTargetsCmd>(op_bind_targets) = {1, 0};
    vk_ring_clear(0xF0, C, 1.0f, 0);
    *vk_ring_rec<HleBindTargetsCmd>(op_bind_targets) = {0, 0};
    const uint32_t base = 0x1000, pitch = 32, x0 = 2, y0 = 1, off = 256;
    uint8_t *arena = (uint8_t *)g_harena.mapped + off;
    for (uint32_t j = 0; j < 2; j++)
        for (uint32_t i = 0; i < 4; i++) {
            uint32_t v = 0xFF000000u | j << 8 | (i + 1);
            memcpy(arena + pitch * j + 4 * i, &v, 4);
        }
    HleUploadCmd u{1, base, pitch, base + pitch * y0 + 4 * x0, off + 1, 1};
    const int32_t r[4] = {(int32_t)x0, (int32_t)y0, (int32_t)x0 + 4, (int32_t)y0 + 2};
    memcpy(u.rect[0], r, 16);
    u.dx[0] = 1;
    u.dy[0] = 4;
    *vk_ring_rec<HleUploadCmd>(op_upload) = u;
    HleUploadCmd past = u;
    past.arena_off1 = (uint32_t)g_harena.arena.capacity - 8;
    *vk_ring_rec<HleUploadCmd>(op_upload) = past;
    HleUploadCmd in_place = u;
    in_place.arena_off1 = 0;
    *vk_ring_rec<HleUploadCmd>(op_upload) = in_place;
    vk_ring_finish();
    std::vector<uint8_t> t = vk_surf_read(1, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    ASSERT_EQ(t.size(), 24u * 24 * 4);
    for (uint32_t j = 0; j < 2; j++)
        for (uint32_t i = 0; i < 4; i++)
            for (uint32_t k : {0u, 2u}) {
                uint32_t x = 3 * (1 + i) + k, y = 3 * (4 + j) + k;
                EXPECT_EQ(vk_texel32(t, 24, x, y), 0xFF000000u | j << 8 | (i + 1)) << x << "," << y;
            }
    EXPECT_EQ(vk_texel32(t, 24, 2, 12), C);
    EXPECT_EQ(vk_texel32(t, 24, 15, 12), C);
    EXPECT_EQ(vk_texel32(t, 24, 3, 18), C);
    EXPECT_EQ(g_back.upload_skips, 2u);
    EXPECT_EQ(vk_layer_errors(), "");
}

// A depth buffer's words from the upload arena land in its image at the render scale, each guest texel
// a 2 x 2 block, converted into the image's form: 24-bit integer depth in its 24 bits with the low byte
// as stencil, a float buffer's word as its fraction (word x 2^-24 or x 2^-16), 16-bit integer depth as
// itself. Without the space for the converted planes the upload is refused.
TEST(VkSurfUpload, DepthWordsLandInTheImagesFormAtTheRenderScale)
{
    vk_ring_start(g_ram, sizeof g_ram);
    scale(2);
    const struct {
        uint32_t code, bytes;
    } forms[] = {{46, 4}, {47, 4}, {48, 2}, {49, 2}};
    for (uint32_t f = 0; f < 4; f++) {
        SCOPED_TRACE(forms[f].code);
        uint32_t id = 1 + f, gb = forms[f].bytes, pitch = 4 * gb;
        vk_ring_define(id, forms[f].code, 4, 4, pitch);
        *vk_ring_rec<HleBindTargetsCmd>(op_bind_targets) = {0, id};
        vk_ring_clear(0x03, 0, 1.0f, 0);
        *vk_ring_rec<HleBindTargetsCmd>(op_bind_targets) = {0, 0};
        const uint32_t off = 256, zoff = 1024;
        uint8_t *arena = (uint8_t *)g_harena.mapped + off;
        for (uint32_t i = 0; i < 16; i++) {
            uint32_t w = gb == 4 ? (0x10000u * (i + 1) + 0x123u * i) << 8 | (0x40u + i) : 0x1000u * i + 0x21u * i;
            memcpy(arena + gb * i, &w, gb);
        }
        HleUploadCmd u{id, 0x2000, pitch, 0x2000, off + 1, 1};
        u.rect[0][2] = u.rect[0][3] = 4;
        u.zplane_off1 = zoff + 1;
        u.zplane_bytes = 8 * 8 * 5;
        HleUploadCmd none = u;
        none.zplane_off1 = 0;
        *vk_ring_rec<HleUploadCmd>(op_upload) = none;
        *vk_ring_rec<HleUploadCmd>(op_upload) = u;
        vk_ring_finish();
        std::vector<uint8_t> z = vk_surf_read(id, VK_IMAGE_ASPECT_DEPTH_BIT, f == 2 ? 2 : 4);
        std::vector<uint8_t> s = f < 2 ? vk_surf_read(id, VK_IMAGE_ASPECT_STENCIL_BIT, 1) : std::vector<uint8_t>();
        ASSERT_EQ(z.size(), 8u * 8 * (f == 2 ? 2 : 4));
        for (uint32_t y = 0; y < 8; y++)
            for (uint32_t x = 0; x < 8; x++) {
                uint32_t i = (y / 2) * 4 + x / 2, w = 0, at = y * 8 + x;
                memcpy(&w, arena + gb * i, gb);
                if (f == 0 || f == 2) {
                    uint32_t got = 0;
                    memcpy(&got, z.data() + at * (f == 2 ? 2 : 4), f == 2 ? 2 : 4);
                    EXPECT_EQ(f == 0 ? got & 0xFFFFFFu : got, f == 0 ? w >> 8 : w) << x << "," << y;
                } else {
                    float got;
                    memcpy(&got, z.data() + at * 4, 4);
                    EXPECT_EQ(got, f == 1 ? (float)(w >> 8) * 0x1p-24f : (float)w * 0x1p-16f) << x << "," << y;
                }
                if (f < 2) {
                    EXPECT_EQ(s.at(at), w & 0xFF) << x << "," << y;
                }
            }
    }
    EXPECT_EQ(g_back.upload_skips, 4u);
    EXPECT_EQ(vk_layer_errors(), "");
}
