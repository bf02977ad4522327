// Draw-debugging switches of the renderer.
#include "hw/xbox/hle/vk/draw_dbg.h"

uint32_t g_hle_gpucut;
uint8_t g_hle_fbbar_off;
