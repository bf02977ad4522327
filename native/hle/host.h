// Host services for the GPU code: what the front end and the renderer ask of the core.
#pragma once

void nc_hle_set_render_scale(int s);   // held to 1..4
void nc_hle_set_anisotropy(int a);     // 0, 2, 4, 8 or 16
int hle_host_render_scale();
int hle_host_anisotropy();
