// Surface copies and uploads: the two ring ops that move pixels into surfaces outside of draws.
// op_surface_copy copies between two surfaces, the whole image or up to 8 rectangles (the console's image
// blits, textures that copy part of a render target); op_upload writes rows of guest memory, copied into
// the upload arena, into a surface the GPU owns (the CPU drew into it). Both work in guest pixels and
// scale by each surface's render scale, with transfer commands outside passes.
//
// Threads: the render thread only. The uploaded bytes in the arena belong to the front end again once
// the timeline passes the next submit.
#pragma once

#include "hw/xbox/hle/util/ring_records.h"

void hle_surf_copy_op(const HleSurfaceCopyCmd *c);
void hle_surf_upload_op(const HleUploadCmd *c);
