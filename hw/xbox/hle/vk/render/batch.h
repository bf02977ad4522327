// Draw batching: the draw recorder hands over each non-indexed line strip, triangle strip or triangle fan
// and each triangle list, indexed or not; consecutive ones of one kind on one command buffer are held and
// joined into one Vulkan draw. Strips become one indexed draw whose index list separates the pieces with
// primitive-restart indices; lists whose vertices follow each other become one draw of all their
// vertices, other lists one indexed draw of their indices moved onto the first piece's vertex offset, so
// every vertex keeps its index. The device table's command entries are wrapped so that any other command
// reaching that command buffer first records the held batch: nothing ever lands between the pieces of a
// batch, and nothing recorded later lands before it. One draw of many costs the device its per-draw
// state work once.
//
// Threads: hle_batch_install on the thread that makes the device, hle_batch_init on the back end's start
// before the render thread exists; the wrappers and everything else on the render thread (the presenter
// loads its own table, which is not wrapped). hle_batch_stats from any thread (plain loads).
#pragma once

#include <cstdint>
#include <volk.h>

#define HLE_BATCH_REGION 1048576u   // indices (4 MiB) one frame slot may write between its submits
#define HLE_BATCH_REGIONS 3u        // one region per frame slot in flight
#define HLE_BATCH_RESTART 0xFFFFFFFFu

// The entries that record into a command buffer, each wrapped. Those the renderer does not call today are
// listed too, so a command added later cannot slip between the pieces of a batch (nor escape the call
// timing of vkprof.h).
#define HLE_BATCH_WRAPPED(X)                                                                                  \
    X(vkCmdBeginQuery) X(vkCmdEndQuery) X(vkCmdResetQueryPool) X(vkCmdWriteTimestamp) X(vkCmdWriteTimestamp2)  \
    X(vkCmdBeginRendering) X(vkCmdEndRendering) X(vkEndCommandBuffer)                                         \
    X(vkCmdBindDescriptorSets) X(vkCmdBindIndexBuffer) X(vkCmdBindPipeline) X(vkCmdBindVertexBuffers)         \
    X(vkCmdBindVertexBuffers2) X(vkCmdPushConstants) X(vkCmdPushDescriptorSetKHR)                             \
    X(vkCmdBlitImage2) X(vkCmdClearAttachments) X(vkCmdClearColorImage) X(vkCmdClearDepthStencilImage)        \
    X(vkCmdCopyBuffer) X(vkCmdCopyBufferToImage) X(vkCmdCopyImage) X(vkCmdCopyImage2)                         \
    X(vkCmdCopyImageToBuffer) X(vkCmdPipelineBarrier2)                                                        \
    X(vkCmdDraw) X(vkCmdDrawIndexed)                                                                          \
    X(vkCmdSetBlendConstants) X(vkCmdSetCullMode) X(vkCmdSetDepthBias) X(vkCmdSetDepthBiasEnable)             \
    X(vkCmdSetDepthCompareOp) X(vkCmdSetDepthTestEnable) X(vkCmdSetDepthWriteEnable) X(vkCmdSetFrontFace)     \
    X(vkCmdSetPrimitiveRestartEnable) X(vkCmdSetPrimitiveTopology) X(vkCmdSetScissor)                         \
    X(vkCmdSetStencilCompareMask) X(vkCmdSetStencilOp) X(vkCmdSetStencilReference)                           \
    X(vkCmdSetStencilTestEnable) X(vkCmdSetStencilWriteMask) X(vkCmdSetVertexInputEXT) X(vkCmdSetViewport)    \
    X(vkCmdBlitImage) X(vkCmdPipelineBarrier) X(vkCmdCopyBuffer2) X(vkCmdCopyBufferToImage2)                  \
    X(vkCmdCopyImageToBuffer2) X(vkCmdFillBuffer) X(vkCmdUpdateBuffer) X(vkCmdResolveImage)                   \
    X(vkCmdBeginRenderPass) X(vkCmdEndRenderPass) X(vkCmdDispatch) X(vkCmdDrawIndirect)                       \
    X(vkCmdDrawIndexedIndirect) X(vkCmdSetLineWidth) X(vkCmdCopyQueryPoolResults) X(vkCmdExecuteCommands)

// Saves the table as it stands (the compatibility layer's entries included) and puts the wrappers in.
void hle_batch_install(VolkDeviceTable *table);
// Decides whether batching runs (environment, property, primitive-restart state) and makes the index
// buffer; logs the outcome.
void hle_batch_init();
// A new command buffer of frame slot `slot`: its region of the index buffer starts empty.
void hle_batch_slot(uint32_t slot);
// Offers a non-indexed draw of a strip, fan or triangle-list topology; true when it was taken (held or
// joined) and must not be recorded by the caller.
bool hle_batch_draw(VkCommandBuffer cmd, uint32_t topology, uint32_t first_vertex, uint32_t vertex_count);
// Offers an indexed triangle-list draw: `count` 16-bit indices at `indices` (the upload arena's, read now
// or when a later draw joins), the first of them index `first_index` of the arena, on vertex offset
// `vertex_offset`. True when taken; a draw recorded alone binds the arena's index buffer through
// hle_draw_ibuf_use.
bool hle_batch_indexed(VkCommandBuffer cmd, uint32_t topology, const uint16_t *indices, uint32_t first_index,
                       uint32_t count, uint32_t vertex_offset);
// Records the batch held for cmd, if any.
void hle_batch_flush(VkCommandBuffer cmd);
// Batches recorded as indexed draws, and the draws they held.
void hle_batch_stats(uint64_t *batches, uint64_t *draws);
// Whether batching runs; hle_batch_set turns it off, or on again when the index buffer exists (tests and
// benchmarks compare both ways in one process; render thread idle or render thread only).
bool hle_batch_on();
void hle_batch_set(bool on);
// The names of the wrapped entries, for a check that every command the renderer records is among them.
const char *const *hle_batch_wrapped(uint32_t *count);
