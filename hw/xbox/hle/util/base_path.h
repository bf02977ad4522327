// The folder of the GPU's caches (SPIR-V, pipelines, shadows): $MORVO_NATIVE_BASE, else
// $XDG_CACHE_HOME/ombrix, else ~/.cache/ombrix, ending in '/'.
//
// Threads: any; the first call makes every folder along it, once.
#pragma once

#define HLE_BASE_PATH_MAX 256   // the cache folder with its trailing '/'

const char *hle_host_base_path();
