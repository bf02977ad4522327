// The folder of the GPU code's debug files ("hle_shadow" under the HLE base path): texture dumps,
// render-target dumps and pixel histories. Made (mode 0700) when a file is first written. File names
// are the callers' own and hold only numbers and fixed text: nothing from outside becomes a path.
//
// Threads: any thread; the folder's path is made once.
#pragma once

#include <cstdint>
#include <cstdio>

#define HLE_SHADOW_PATH 1200u   // a folder path, a slash and a file name

// Writes n bytes to the folder's file `name` under a temporary name and renames it over the target;
// the full path goes to path_out (when given). False when the folder or the file cannot be written.
bool hle_shadow_write(const char *name, const void *data, uint64_t n, char *path_out = nullptr);
// The folder's path with a trailing slash, made when missing; null when it cannot be made.
const char *hle_shadow_folder();
