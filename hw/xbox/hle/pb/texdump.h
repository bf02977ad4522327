// Texture dump, a diagnostic: the converted texels of one chosen texture id, written to
// "hle_shadow/tex_ID_fFORMAT_WxH_lLEVELS.bin" when that id is next defined. The id comes from
// MORVO_HLE_TEXDUMP (decimal, read at the first definition) or from a change of the property
// "debug.morvo.texdump" (read at every definition; its first reading is only remembered).
//
// Threads: the decoder thread only (texture definitions).
#pragma once

#include <cstdint>

// Forgets the wanted id and the remembered property text (tests; a fresh start).
void hle_texdump_init();
// A texture was defined with these texels (payload format and size): written when it is the wanted id.
// True when a file was written.
bool hle_texdump_defined(uint32_t id, uint32_t format, uint32_t width, uint32_t height, uint32_t levels,
                         const uint8_t *texels, uint64_t bytes);
