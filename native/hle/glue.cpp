#include "native/hle/glue.h"

static bool g_pipe_async = true;      // compile pipelines off the render thread
static bool g_pipe_prebuild = true;   // build recorded pipelines before the game starts

void nc_hle_set_pipeline_options(bool async, bool prebuild)
{
    g_pipe_async = async;
    g_pipe_prebuild = prebuild;
}

void nc_hle_pipeline_options(bool *async, bool *prebuild)
{
    *async = g_pipe_async;
    *prebuild = g_pipe_prebuild;
}
