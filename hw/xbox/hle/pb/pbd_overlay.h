// The video overlay on the front end's side: the register block's PVIDEO buffer and stop requests read
// the overlay registers, convert the YUV frame into the upload arena and send op_overlay with its source
// and destination rectangles; the renderer draws it over every frame it shows from then on. A change of
// the overlay presents the shown frame again, so a title that shows video without swapping sees it.
//
// Threads: the decoder thread only (hle_pbd_overlays: any thread, a plain load).
#pragma once

#include <cstdint>

// PVIDEO registers of the first buffer, by their offsets in the register block.
#define HLE_PVIDEO_BASE 0x008900u
#define HLE_PVIDEO_OFFSET 0x008920u
#define HLE_PVIDEO_SIZE_IN 0x008928u     // width bits 0-10, height bits 16-26; all ones: no frame
#define HLE_PVIDEO_POINT_OUT 0x008948u   // x bits 0-11, y bits 16-27, in display pixels
#define HLE_PVIDEO_SIZE_OUT 0x008950u    // width bits 0-11, height bits 16-27
#define HLE_PVIDEO_FORMAT 0x008958u      // pitch bits 0-12; bits 16-17 = 1: YUY2, else UYVY

// The draw layer's start: no overlay shown.
void pbd_overlay_reset();
// The game gave an overlay buffer (show) or stopped the overlay.
void hle_pbd_overlay(bool show);
// Overlay changes sent to the renderer since the draw layer started.
uint64_t hle_pbd_overlays();
