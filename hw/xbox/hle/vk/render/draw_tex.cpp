// Texture stages of a draw: the texture slot of a stage, the sampler table, and the per-draw texture
// sets (set 0) with a cache of identical sets per frame slot.
#include "hw/xbox/hle/shader/glsl_iface.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/draw_fb.h"
#include "hw/xbox/hle/vk/render/draw_int.h"
#include "native/core/log.h"

#include <cmath>
#include <cstring>

// Resolves a draw's texture stages to slot and sampler numbers, then to a Vulkan descriptor set. A
// stage's image comes from the texture lookup or else a rendered surface, and its register words
// give the sampler and colour key. hle_draw_texture_set takes one word per stage, slot number low
// and sampler number high, and turns the four into a set. Samplers, slots and set caches live in
// g_dr. The code here only appends samplers, so their indices stay stable, while sets last until
// hle_draw_sets_reset runs for their frame slot.
static const char *const k_tag = "Morvo-hle-back";

// A texture found by id wins over a surface. Bit `stage` of *flags is only ever ORed in for a
// linear texture, so the caller clears the word before the first stage.
uint32_t hle_draw_stage_slot(const HleDrawCmd *draw, uint32_t stage, uint32_t rt, uint32_t *flags)
{
    if (const HleTexImage *t = hle_draw_tex_find(draw->textures[stage & 3])) {
        if (t->linear)
            *flags |= 1u << stage;
        return t->slot;
    }
    return hle_draw_surface_slot(draw, stage, rt, flags);
}

// Returns how much finer a surface's mip chain must be sampled, in sixteenths of a level. Scale 4
// drawn into scale 1 gives log2(4) * 16 = 32, two levels; hle_draw_sampler_index divides by 16
// again and subtracts it from the bias.
int32_t hle_draw_stage_lod_down(const HleDrawCmd *draw, uint32_t stage, uint32_t rt)
{
    uint32_t id = draw->textures[stage & 3];
    if (!id || hle_draw_tex_find(id))
        return 0;
    // Zero also covers surfaces with a parent, those with a single level, and the target sampling
    // itself unless it is `multi`.
    const HleSurf *p = hle_surf_get(id);
    if (!p || !p->image || p->def.parent || (id == rt && !p->multi) || p->levels < 2)
        return 0;
    const HleSurf *q = hle_surf_get(rt);
    if (!q || q->scale >= p->scale)
        return 0;
    // A chain stored at a higher render scale than the target is one level finer per doubling.
    return (int32_t)lrintf(log2f((float)p->scale / (float)q->scale) * 16.0f);
}

// A key colour's channel at bit `at` as the n-bit texel channel the chip widens to it by repeating its top
// bits, 255 (no n-bit value) when none does.
static uint32_t ckey_channel(uint32_t key, uint32_t at, uint32_t n)
{
    // With n = 5, key byte 0x84 gives v = 16, which widens to 0x80 | 16 >> 2 = 0x84 and matches,
    // so 16 is returned. Byte 0x80 gives the same v but widens to 0x84, so no texel can equal it
    // and the result is 255.
    uint32_t k = (key >> at) & 255, v = k >> (8 - n), widened = v << (8 - n);
    // Each pass fills the next n lower bits with another copy of v; the last copy is cut to the
    // bits left. For n = 1 this spreads the one bit over all eight, so only 0 and 255 match.
    for (uint32_t b = 8 - n; b > 0; b = b > n ? b - n : 0)
        widened |= b > n ? v << (b - n) : v >> (n - b);
    return (widened == k ? v : 255u) << at;
}

// Texture formats whose texels carry no alpha (it reads as one): Y8, X1R5G5B5, R5G6B5, X8R8G8B8 and the
// 16-bit depth-like pair, swizzled and linear.
static bool ckey_no_alpha(uint32_t code)
{
    switch (code) {
    case 0x00: case 0x13: case 0x03: case 0x1C: case 0x05: case 0x11: case 0x07: case 0x1E: case 0x32: case 0x35:
        return true;
    default:
        return false;
    }
}

// Returns the key operation with the filter bits, or 0 when keying is off. *steps is written in
// both cases, *word only when keying is on. The key is converted to the texel's own channel
// widths, still one channel per byte: on R5G6B5, red 0xFF becomes 31 and blue 0x84 becomes 16.
uint32_t hle_draw_ckey(const HleDrawCmd *draw, uint32_t stage, const uint32_t *r, uint32_t *word, uint32_t *steps)
{
    uint32_t id = draw->textures[stage & 3];
    *steps = HLE_CKEY_STEPS_8;
    if (!id || !(r[9] & HLE_CKEY_OP))
        return 0;
    uint32_t key = r[31], format = 0;
    bool no_alpha = false;
    if (const HleTexImage *t = hle_draw_tex_find(id)) {
        format = t->vk_format;
        // Only textures can lose their alpha here; a surface's key keeps its alpha byte whatever
        // its format.
        no_alpha = ckey_no_alpha(t->format);
    } else if (const HleSurf *p = hle_surf_get(id)) {
        format = p->vk_format;
    }
    if (format == VK_FORMAT_R5G6B5_UNORM_PACK16) {
        key = (key & 0xFF000000u) | ckey_channel(key, 16, 5) | ckey_channel(key, 8, 6) | ckey_channel(key, 0, 5);
        *steps = HLE_CKEY_STEPS_565;
    } else if (format == VK_FORMAT_A1R5G5B5_UNORM_PACK16) {
        key = ckey_channel(key, 24, 1) | ckey_channel(key, 16, 5) | ckey_channel(key, 8, 5) | ckey_channel(key, 0, 5);
        *steps = HLE_CKEY_STEPS_1555;
    }
    // A format without alpha bits is keyed on its colour alone: its texels' alpha, always whole, matches.
    if (no_alpha)
        key = (key & 0xFFFFFFu) | (*steps == HLE_CKEY_STEPS_1555 ? 1u : 255u) << 24;
    *word = key;
    // Filters as the sampler has them (hle_draw_sampler_index).
    return (r[9] & HLE_CKEY_OP) | (r[3] & 6 ? HLE_CKEY_MAG_LINEAR : 0) | (r[4] & 6 ? HLE_CKEY_MIN_LINEAR : 0);
}

// The user's minimum anisotropy (0: off, and without a host).
static int host_anisotropy()
{
    return g_hle_render_host.anisotropy ? g_hle_render_host.anisotropy() : 0;
}

static VkSamplerAddressMode address_mode(uint32_t code)
{
    switch (code) {
    case 2: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 3: case 5: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 4: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    default: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    }
}

// Finds or creates the sampler for a stage's register words and returns its index in
// g_dr.samplers. Index 0 is also the answer when the table is full or creation fails, so a caller
// can tell that no sampler exists only from sampler_count.
uint32_t hle_draw_sampler_index(const uint32_t *r, int32_t lod_down)
{
    uint32_t u = r[0], v = r[1], w = r[2], mag = r[3], min = r[4], mip = r[5], maxmip = r[7];
    uint32_t lvl = maxmip < 15 ? maxmip : 15;
    // The small fields take bits 0 to 21, three bits each and four for the level; the border
    // colour takes the upper half. `hi` holds the raw bias bits and lod_down.
    uint64_t lo = (u & 7) | (v & 7) << 3 | (mag & 7) << 6 | (min & 7) << 9 | (mip & 7) << 12 | (w & 7) << 15 |
                  (uint64_t)lvl << 18 | (uint64_t)r[29] << 32;
    uint64_t hi = (uint64_t)r[6] | (uint64_t)(uint32_t)lod_down << 32;
    // The top 6 bits of the product pick one of 64 hints. A hint may be stale or belong to another
    // key, so it counts only after the range check and a full key comparison.
    uint32_t idx = (uint32_t)((((hi * 0x9E3779B97F4A7C15ull) ^ lo) * 0xFF51AFD7ED558CCDull) >> 58);
    uint16_t hot = g_dr.sampler_hot[idx];
    if (hot < g_dr.sampler_count && g_dr.samplers[hot].lo == lo && g_dr.samplers[hot].hi == hi)
        return hot;
    for (uint32_t i = 0; i < g_dr.sampler_count; i++)
        if (g_dr.samplers[i].lo == lo && g_dr.samplers[i].hi == hi) {
            g_dr.sampler_hot[idx] = (uint16_t)i;
            return i;
        }
    if (g_dr.sampler_count >= HLE_SAMPLERS)
        return 0;

    const VkPhysicalDeviceLimits &lim = g_hvk.props.limits;
    VkSamplerCreateInfo ci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    ci.magFilter = (mag & 6) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    ci.minFilter = (min & 6) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    ci.mipmapMode = mip >= 2 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    ci.addressModeU = address_mode(u);
    ci.addressModeV = address_mode(v);
    ci.addressModeW = address_mode(w);
    float bias;
    memcpy(&bias, &r[6], 4);
    // The register holds float bits. NaN and infinity become 0, since they would pass through or
    // distort the clamps, and the rest is held to ±15 before lod_down is applied. The device limit
    // is clamped last because the subtraction can exceed it.
    bias = std::isfinite(bias) ? (bias < -15 ? -15 : bias > 15 ? 15 : bias) : 0.0f;
    bias -= (float)lod_down / 16.0f;
    float mb = lim.maxSamplerLodBias;
    ci.mipLodBias = bias < -mb ? -mb : bias > mb ? mb : bias;
    ci.minLod = (float)lvl;
    // Without mipmapping, a range of 0.25 still rounds to the base level under nearest mip
    // selection, yet at base level 0 it leaves room above zero for the minification filter to be
    // chosen.
    ci.maxLod = mip ? 1000.0f : ci.minLod + 0.25f;
    float dev_max = g_hvk.caps.max_anisotropy;
    // Anisotropy needs linear minification and mipmapping. The larger of the draw's and the user's
    // value wins, capped by the device: 4 wanted, 16 from the user and a device limit of 8 give 8.
    // Results below 2 leave it off.
    if ((min & 6) && mip && g_hvk.caps.anisotropy && dev_max >= 2) {
        float want = (float)(min == 3 ? r[8] : 0);
        float host = (float)host_anisotropy();
        float level = want > host ? want : host;
        level = level < dev_max ? level : dev_max;
        if (level >= 2) {
            ci.anisotropyEnable = VK_TRUE;
            ci.maxAnisotropy = level;
        }
    }
    if (!ci.anisotropyEnable)
        ci.maxAnisotropy = 1.0f;
    uint32_t bc = r[29];
    float a = (float)(bc >> 24) / 255.0f, rgb = (float)((bc >> 16 & 255) + (bc >> 8 & 255) + (bc & 255)) / 255.0f;
    // Declared outside the branch because ci.pNext points at it until vkCreateSampler returns.
    VkSamplerCustomBorderColorCreateInfoEXT cb{VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT};
    if (g_hvk.caps.cbc_any) {
        cb.customBorderColor.float32[0] = (float)(bc >> 16 & 255) / 255.0f;
        cb.customBorderColor.float32[1] = (float)(bc >> 8 & 255) / 255.0f;
        cb.customBorderColor.float32[2] = (float)(bc & 255) / 255.0f;
        cb.customBorderColor.float32[3] = a;
        cb.format = VK_FORMAT_UNDEFINED;
        ci.pNext = &cb;
        ci.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
    } else {
        // Without custom colours the nearest fixed one is used: transparent below half alpha,
        // otherwise black or white by whether the channel sum reaches half of 3. 0xFF808080 sums
        // to 384 / 255, about 1.51, and becomes white.
        ci.borderColor = a < 0.5f ? VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK
                         : rgb < 1.5f ? VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK
                                      : VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    }
    VkSampler smp = VK_NULL_HANDLE;
    if (!hle_vk_check(g_hvk.table.vkCreateSampler(g_hvk.device, &ci, nullptr, &smp), "vkCreateSampler"))
        return 0;
    uint32_t made = g_dr.samplers_made++;
    if (ci.anisotropyEnable)
        g_dr.samplers_aniso++;
    // `made` is the count before this sampler, so the line is logged at the 4th, 16th and 64th.
    if (made == 3 || made == 15 || made == 63)
        hle_log(k_tag, "samplers: %u of %u anisotropic (forced %dx, device max %.0f)", g_dr.samplers_aniso,
                g_dr.samplers_made, host_anisotropy(), (double)dev_max);
    uint32_t i = g_dr.sampler_count++;
    g_dr.samplers[i] = {lo, hi, smp};
    g_dr.sampler_hot[idx] = (uint16_t)i;
    return i;
}

// --- Per-draw texture sets

static uint32_t fx_hash(const uint8_t *p)
{
    // FNV-1a over the whole key. Different contents may collide, so the lookup compares the bytes
    // as well.
    uint32_t h = 0x811C9DC5u;
    for (uint32_t i = 0; i < HLE_SET_BYTES; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// The last set handed out and the stage words it was made for: consecutive draws with the same
// textures skip the cache's hash.
static uint32_t s_last_words[4];
// Null means that s_last_words match nothing. The handle belongs to a frame slot's pool and must
// not outlive that pool's reset.
static VkDescriptorSet s_last_set;

// Call this only once the GPU has finished the frame slot's command buffers, because resetting a
// pool frees every set in it. The remembered set and the cache cells hold those handles, so they
// are cleared too. The pools themselves are kept and refilled from the first.
void hle_draw_sets_reset(uint32_t frame)
{
    s_last_set = VK_NULL_HANDLE;
    HleSetCache &sc = g_dr.sets[frame];
    if (sc.cells && sc.cells_used)
        memset(sc.cells, 0, (size_t)HLE_SET_CACHE * sizeof(HleSetCell));
    sc.cells_used = 0;
    for (uint32_t i = 0; i < sc.pool_count; i++)
        g_hvk.table.vkResetDescriptorPool(g_hvk.device, sc.pools[i], 0);
    sc.pool_cur = 0;
}

// Pools are created on demand and used in order. An exhausted pool moves pool_cur on; any other
// failure returns null with pool_cur unchanged, so a later draw tries the same place again.
static VkDescriptorSet alloc_set(HleSetCache &sc)
{
    while (sc.pool_cur < HLE_SET_POOLS) {
        if (sc.pool_cur == sc.pool_count) {
            // Per set, 12 images are three view kinds for four stages, and 5 samplers are one per
            // stage plus sampler 0.
            VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 12 * HLE_SETS_PER_POOL},
                                             {VK_DESCRIPTOR_TYPE_SAMPLER, 5 * HLE_SETS_PER_POOL}};
            VkDescriptorPoolCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
            ci.maxSets = HLE_SETS_PER_POOL;
            ci.poolSizeCount = 2;
            ci.pPoolSizes = sizes;
            if (!hle_vk_check(g_hvk.table.vkCreateDescriptorPool(g_hvk.device, &ci, nullptr, &sc.pools[sc.pool_count]),
                              "vkCreateDescriptorPool (draw sets)"))
                return VK_NULL_HANDLE;
            sc.pool_count++;
        }
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = sc.pools[sc.pool_cur];
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &g_dr.set0_layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        VkResult r = g_hvk.table.vkAllocateDescriptorSets(g_hvk.device, &ai, &set);
        if (r == VK_SUCCESS)
            return set;
        if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) {
            hle_vk_check(r, "vkAllocateDescriptorSets (draw set)");
            return VK_NULL_HANDLE;
        }
        sc.pool_cur++;
    }
    static uint8_t s_told;
    if (!s_told) {
        s_told = 1;
        hle_log(k_tag, "draw sets: a command buffer's %u are used up: its later draws keep the last textures "
                       "(logged once)", HLE_SET_POOLS * HLE_SETS_PER_POOL);
    }
    return VK_NULL_HANDLE;
}

// Rewrites `words` from global slot and sampler numbers to places inside the set: stage 2 becomes
// 0x00030002, image 2 and sampler 3, as sampler place 0 is taken by sampler 0. If no sampler
// exists the words stay as they were; if allocation fails they are already rewritten and null is
// returned.
VkDescriptorSet hle_draw_texture_set(uint32_t words[4])
{
    // Unused places take sampler 0: made from a zero stage when no stage made one yet.
    static const uint32_t k_zero_stage[32] = {};
    if (!g_dr.sampler_count)
        hle_draw_sampler_index(k_zero_stage, 0);
    if (!g_dr.sampler_count)
        return VK_NULL_HANDLE;   // not even the first sampler exists: nothing valid to bind
    // This shortcut compares the stage words alone; the cache further down compares slot contents
    // and sampler handles.
    if (s_last_set && !memcmp(words, s_last_words, sizeof s_last_words)) {
        for (uint32_t i = 0; i < 4; i++)
            words[i] = (i + 1) << 16 | i;
        return s_last_set;
    }
    // The words are saved before the loop overwrites them. Clearing the set first keeps a failed
    // allocation from pairing the new words with the old set.
    memcpy(s_last_words, words, sizeof s_last_words);
    s_last_set = VK_NULL_HANDLE;
    uint8_t contents[HLE_SET_BYTES];
    const HleTexSlot *slot[4];
    VkSampler smp[4];
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t sl = words[i] & 0xFFFF, si = words[i] >> 16;
        // Out-of-range numbers are redirected, slots to 4095 and samplers to 0, so neither table
        // is read past its end.
        slot[i] = &g_dr.slots[sl < 4096 ? sl : 4095];
        smp[i] = g_dr.samplers[si < g_dr.sampler_count ? si : 0].sampler;
        // The key is four 40-byte slot records followed by four 8-byte sampler handles, 192 bytes.
        // Different slot numbers with equal contents therefore share one set.
        memcpy(contents + 40 * i, slot[i], 40);
        memcpy(contents + 160 + 8 * i, &smp[i], 8);
        words[i] = (i + 1) << 16 | i;
    }
    HleSetCache &sc = g_dr.sets[g_dr.frame];
    // The mask needs HLE_SET_CACHE to be a power of two. Probing steps to the next cell and wraps
    // until it meets a match or an unused cell.
    uint32_t h = fx_hash(contents) & (HLE_SET_CACHE - 1);
    for (uint32_t n = 0; n < HLE_SET_CACHE && sc.cells[h].used; n++, h = (h + 1) & (HLE_SET_CACHE - 1))
        if (!memcmp(sc.cells[h].contents, contents, HLE_SET_BYTES))
            return s_last_set = sc.cells[h].set;
    VkDescriptorSet set = alloc_set(sc);
    if (!set)
        return VK_NULL_HANDLE;
    VkDescriptorImageInfo img[3][4], samp[5];
    for (uint32_t i = 0; i < 4; i++) {
        img[0][i] = {VK_NULL_HANDLE, slot[i]->view_2d, (VkImageLayout)slot[i]->layout_2d};
        img[1][i] = {VK_NULL_HANDLE, slot[i]->view_cube, (VkImageLayout)slot[i]->layout_cube};
        img[2][i] = {VK_NULL_HANDLE, slot[i]->view_3d, (VkImageLayout)slot[i]->layout_3d};
        samp[i + 1] = {smp[i], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    }
    samp[0] = {g_dr.samplers[0].sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    VkWriteDescriptorSet w[4];
    // Bindings 0, 2 and 3 hold the 2D, cube and 3D views; binding 1 holds the samplers.
    static const uint32_t k_binding[3] = {0, 2, 3};
    for (uint32_t k = 0; k < 4; k++) {
        w[k] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w[k].dstSet = set;
        if (k < 3) {
            w[k].dstBinding = k_binding[k];
            w[k].descriptorCount = 4;
            w[k].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
            w[k].pImageInfo = img[k];
        } else {
            w[k].dstBinding = 1;
            w[k].descriptorCount = 5;
            w[k].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
            w[k].pImageInfo = samp;
        }
    }
    // The set is fresh from its pool, so no recorded draw uses it yet. Cached sets are handed out
    // again without being written.
    g_hvk.table.vkUpdateDescriptorSets(g_hvk.device, 4, w, 0, nullptr);
    // A full cache only stops remembering: the set is still used for this draw.
    if (sc.cells_used < HLE_SET_CACHE * 3 / 4) {
        // `h` is the unused cell where the probe stopped. Filling at most three quarters
        // guarantees such a cell and keeps misses short.
        sc.cells[h].used = 1;
        memcpy(sc.cells[h].contents, contents, HLE_SET_BYTES);
        sc.cells[h].set = set;
        sc.cells_used++;
    }
    // Counts sets written, not draws served from the last set or the cache.
    g_dr.stats.texture_sets++;
    return s_last_set = set;
}
