// The draw module's shared record: the Vulkan objects every draw pipeline shares (set layouts, pipeline
// layout, constant sets, the Push ring, placeholder images), the render thread's copy of the draw-state
// block, the vertex-program table, the pipeline table, the sampler table, the per-draw texture sets and
// the recorded-state cache of the current command buffer. Internal to the draw module (draw*.cpp,
// pipe_build.cpp).
//
// Threads: hle_draw_init fills it before the render thread starts; afterwards the render thread alone
// reads and writes it.
#pragma once

#include "hw/xbox/hle/shader/pipe_key.h"
#include "hw/xbox/hle/util/ring_records.h"
#include "hw/xbox/hle/vk/device/vk.h"
#include "hw/xbox/hle/vk/render/draw.h"
#include "hw/xbox/hle/vk/render/surf.h"

#include <cstdint>
#include <volk.h>

#define HLE_DRAW_FRAME_SLOTS 3u
#define HLE_PIPES 8192u              // pipelines kept by key hash
#define HLE_PIPE_INDEX 32768u        // cells of the pipeline index
#define HLE_VSH_PROGRAMS 4096u         // as many as the front end counts as sent before it forgets them all
#define HLE_SAMPLERS 256u
#define HLE_SET_POOLS 16u            // per-draw texture-set pools a frame slot may use
#define HLE_SETS_PER_POOL 1024u
#define HLE_SET_CACHE 4096u          // cells of a frame slot's texture-set cache
#define HLE_PUSH_REGION 0x400000u    // Push ring bytes a frame slot uses
#define HLE_SET_BYTES 192u           // a texture set's contents: 4 slot records, 4 samplers
#define HLE_FB_SETS 1024u            // frame-buffer-fetch sets a frame slot's pool holds (pooled variant)

struct HleTexSlot {
    VkImageView view_2d, view_cube, view_3d;
    uint32_t layout_2d, layout_cube, layout_3d;
    uint32_t zero;
};
static_assert(sizeof(HleTexSlot) == 40);

#define HLE_TEX_IMAGES 2048u   // texture images: the front end's texture table holds as many
#define HLE_TEX_SLOTS 4096u    // texture slots; slot 0 is the white placeholder
#define HLE_TEX_RETIRE 2048u   // images and slots waiting for the GPU before they go

// One sampled texture image of an op_texture record.
struct HleTexImage {
    uint32_t id;          // 0 = free record
    uint32_t format;      // NV2A code
    uint32_t width, height, depth;
    uint32_t levels;
    uint32_t layers;      // 1, or 6 for a cube
    uint8_t is_3d;
    uint32_t vk_format;
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;     // 2D, or 3D when is_3d
    VkImageView cube_view;   // 6 layers only
    uint32_t slot;
    uint8_t linear;       // sampled with texel coordinates
    uint8_t ring;         // holds the 4-texel border ring round its texels (HLE_TEX_RING)
};

struct HlePlaceholder {
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;
};

struct HleVshProgram {
    uint64_t hash;
    uint32_t slots;
    uint32_t *tokens;   // slots x 4 words
};

enum HlePipeState : uint8_t {
    HLE_PIPE_IN_USE = 0,
    HLE_PIPE_QUEUED = 1,     // with the workers: no pipeline yet, its draws are skipped
    HLE_PIPE_PREBUILT = 2,   // built from the records, not used yet
};

struct HlePipeEntry {
    uint64_t hash;
    VkPipeline pipeline;   // null: the build failed, not tried again
    uint8_t state;         // HlePipeState
    uint64_t used;         // the table's use clock at its last look-up: the longest unused go first when full
};

struct HleSampler {
    uint64_t lo, hi;
    VkSampler sampler;
};

struct HleSetCell {
    uint8_t used;
    uint8_t contents[HLE_SET_BYTES];
    VkDescriptorSet set;
};

struct HleSetCache {
    VkDescriptorPool pools[HLE_SET_POOLS];
    uint32_t pool_count, pool_cur;
    uint32_t cells_used;
    HleSetCell *cells;   // HLE_SET_CACHE
};

// What the command buffer has bound, so an unchanged state costs no Vulkan call.
struct HleRecState {
    uint8_t valid;
    VkPipeline pipeline;
    VkDescriptorSet texture_set;
    VkDescriptorSet const_set;
    uint32_t const_offset;
    uint32_t stipple_offset;           // of the stipple set; 0 while it is not bound
    float viewport[6];
    int32_t scissor[4];
    uint8_t push[256];
    uint32_t cull, front, topology, depth_test, depth_write, depth_op, depth_bias_on, stencil_test;
    uint32_t stencil_ops[4];
    uint32_t stencil_compare_mask, stencil_write_mask, stencil_reference;
    float depth_bias[2];
    float blend[4];
    uint32_t line_width;   // float bits
    uint32_t vi_bindings, vi_attributes;
    VkVertexInputBindingDescription2EXT vi_bind[16];
    VkVertexInputAttributeDescription2EXT vi_attr[16];
    VkBuffer vb[16];
    VkDeviceSize vb_off[16];
    VkBuffer index_buffer;
};

// The frame-buffer-fetch set bound last in the current frame slot (pooled variant): a draw that reads the
// same views in the same layouts binds it again.
struct HleFbCache {
    VkImageView colour, depth;
    uint32_t colour_layout, depth_layout;
    VkDescriptorSet set;
};

struct HleDrawModule {
    uint8_t ready;
    VkDescriptorSetLayout set0_layout, set1_layout, set2_layout, set3_layout, empty_layout;
    uint8_t fb_pooled;                 // the fetch set comes from per-slot pools, not push descriptors
    VkDescriptorPool fb_pools[HLE_DRAW_FRAME_SLOTS];
    HleFbCache fb_cache;
    VkPipelineLayout layout;
    HleTexSlot *slots;                 // 4096, the fixed-place variant's texture slots
    HleSetCache sets[HLE_DRAW_FRAME_SLOTS];
    uint32_t frame;                    // current frame slot
    HlePlaceholder ph_2d, ph_cube, ph_3d;
    VkImageView ph_cube_view;
    uint8_t ph_cleared;
    VkDescriptorPool set1_pool, set3_pool;
    VkDescriptorSet set1_program, set1_lit, set1_ff, set3;   // set1_lit: a lit program's longer block
    uint8_t stipple;                   // the stipple set exists (HLE_STIPPLE_SET)
    VkDescriptorSetLayout stipple_layout;
    VkDescriptorPool stipple_pool;
    VkDescriptorSet stipple_set;
    VkBuffer push_buf;
    VkDeviceMemory push_mem;
    uint8_t *push_map;
    uint32_t push_base, push_used;
    HleDrawState state;
    uint8_t state_valid;
    uint64_t state_serial;             // grows with every op_state and applied op_state_part
    uint64_t tex_gen;                  // grows whenever a texture id gains or loses its image and slot
    HleVshProgram programs[HLE_VSH_PROGRAMS];
    uint32_t program_count;
    HlePipeEntry pipes[HLE_PIPES];
    uint32_t pipe_count;
    uint16_t pipe_index[HLE_PIPE_INDEX];
    uint32_t pipe_limit;               // entries before the longest unused are destroyed (HLE_PIPES; tests lower it)
    uint64_t pipe_clock;               // grows with every look-up
    HleSampler samplers[HLE_SAMPLERS];
    uint32_t sampler_count;
    uint16_t sampler_hot[64];
    uint32_t samplers_made, samplers_aniso;
    uint8_t vb_format[256];            // 0 not asked, 1 vertex-fetchable, 0xFF not
    HleRecState rec;
    HleDrawStats stats;
};

extern HleDrawModule g_dr;

// The program of the table with that hash, or null.
const HleVshProgram *hle_draw_program(uint64_t hash);

// Key and vertex input (draw_key.cpp).
struct HleDrawInput {
    uint32_t bindings, attributes;
    VkVertexInputBindingDescription2EXT bind[16];
    VkVertexInputAttributeDescription2EXT attr[16];
    VkBuffer buffer[16];
    VkDeviceSize offset[16];
    uint32_t first_vertex;
};

struct HleDrawCtx {
    const HleDrawCmd *draw;
    HleSurf *rt, *ds, *target;
    uint8_t key[HLE_KEY_MAX_BYTES];
    uint32_t tex_words[4];
    uint32_t push_flags;
    bool uses_ff_consts;
    bool wdepth;
    bool zfloat;                 // a float depth buffer's word is the pixel shader's (HLE_ZOUT_FLOAT)
    bool zint24;                 // so are a 24-bit integer buffer's steps (HLE_ZOUT_Z | HLE_ZOUT_F24)
    bool bias_on;
    float bias_units, bias_slope;
    float zbias;                 // the constant bias in 0..1 depth, added by the vertex shader (Push psc[18])
    uint8_t zrange;              // HLE_ZR_* bits of the depth clip range's drops, 0 without
    float zr_lo, zr_hi;          // the range in 0..1 depth (Push bump3)
    uint32_t rect_word;          // the rectangle a linear stage reads from a larger target (Push fog.w), 0 without
    uint32_t ckey[4];            // the stages' colour key words in their texels' steps (Push psc or scr)
    HleDrawInput in;
};

// The stages that read the Push block: the geometry stage too where there is one (the slope stage
// reads its drawing rectangle).
inline VkShaderStageFlags hle_push_stages()
{
    return VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT | (g_hvk.caps.gs ? VK_SHADER_STAGE_GEOMETRY_BIT : 0);
}

// Builds the key and vertex input of a draw; false when the vertex layout is unusable.
bool hle_draw_key(HleDrawCtx *c);
// The chip's line width in eighths of a pixel (8 until the game sets one).
uint32_t hle_draw_line_width8();

// Pipelines (pipe_build.cpp): 0 built, 1 failed, 2 not built (cache-only mode and a compile is needed).
// Runs on the render thread, the pipeline workers and the prebuild threads at the same time.
int hle_pipeline_build(const uint8_t *key, const uint32_t *tokens, uint32_t slots, bool cache_only, VkPipeline *out);
// The pipeline of a key, built when new (null when the build failed now or before, or the table is full).
// may_queue: the draw may be left out while the workers build a new key (then null with *building set).
VkPipeline hle_pipeline_get(const uint8_t *key, bool may_queue, bool *building);
// Hands finished asynchronous builds to their table entries (before every draw).
void hle_pipeline_take_async();
// Tests: the table holds at most n entries (0: HLE_PIPES).
void hle_pipeline_table_limit(uint32_t n);
// The draw memos forget their pipelines (the table dropped some): their next draws look them up again.
void hle_draw_memo_forget();
// Fixes the pipeline options and the record variant (draw set-up).
void hle_pipeline_async_init(const char *variant);

// Textures and samplers (draw_tex.cpp).
uint32_t hle_draw_stage_slot(const HleDrawCmd *draw, uint32_t stage, uint32_t rt, uint32_t *flags);
uint32_t hle_draw_sampler_index(const uint32_t *stage_rec, int32_t lod_down);
// The LOD bias correction (1/16 steps) of a stage sampling a multi-level surface stored at a higher
// render scale than the colour target rt; 0 otherwise.
int32_t hle_draw_stage_lod_down(const HleDrawCmd *draw, uint32_t stage, uint32_t rt);
// The pixel shader's colour-key bits (HLE_CKEY_*) of a stage record with a texture, 0 without a key
// operation; the steps of the texture's channels (*steps, HLE_CKEY_STEPS_*) and the key word in them
// (*word): the chip widens a channel of fewer bits by repeating its top bits, so the key's channel is the
// value that widens to it, or 255, which no channel of fewer bits holds, when none does.
uint32_t hle_draw_ckey(const HleDrawCmd *draw, uint32_t stage, const uint32_t *stage_rec, uint32_t *word,
                       uint32_t *steps);
// The per-draw texture set for the four stage words (rewritten to the set's places); null when none.
VkDescriptorSet hle_draw_texture_set(uint32_t words[4]);
void hle_draw_sets_reset(uint32_t frame);

// Texture images and slots (draw_teximg.cpp).
// The texture image of an id, null for none.
HleTexImage *hle_draw_tex_find(uint32_t id);
// A free texture slot, 0 when every one is taken.
uint32_t hle_draw_slot_take();
// Writes a slot's three views; a null view shows the white placeholder of its kind.
void hle_draw_write_slot(uint32_t slot, VkImageView view_2d, VkImageView view_cube, VkImageView view_3d,
                         uint32_t layout);
// Queues the objects (any may be null) and the slot (0 = none) for destruction once the GPU passed the
// next submit.
void hle_draw_retire(VkImage image, VkImageView view, VkImageView cube_view, VkDeviceMemory memory, uint32_t slot);
