// The core's side of the GPU front end: its start-up options.
#pragma once

// Pipeline options for the renderer, set by the option code before the GPU starts.
void nc_hle_set_pipeline_options(bool async, bool prebuild);
void nc_hle_pipeline_options(bool *async, bool *prebuild);
