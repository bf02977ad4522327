// Game library: a background scan ("lib-scan") of folders of disc images into a sorted list with title
// data, PNG icons and a tab-separated index ("library.txt") that spares later starts from opening
// unchanged images; and the box-art fetcher ("lib-covers"), which matches each game's name against a
// thumbnail repository's list of names and downloads the best match with the external curl program.
//
// Threads: lib_scan, lib_count, lib_get, the fetch requests, lib_fetch_status and lib_shutdown are
// called from the UI thread; the scan and fetch threads share the list under one lock. Entries stay
// valid until lib_shutdown (a replaced duplicate is kept aside, never freed while the list lives).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "native/app/ui/xbox_data.h"

#define LIB_MAX 4096          // list entries and index rows; further games are dropped
#define LIB_FOLDERS_MAX 16    // configured folders scanned
#define LIB_DEPTH_MAX 7       // folders deeper than 6 levels below a configured one are not visited

struct SDL_Texture;

struct LibEntry {
    XdGame game;                      // image always null once listed
    SDL_Texture *icon;                // null = not looked for; LIB_NO_ICON = no icon file
    SDL_Texture *cover;               // box art or null
    std::atomic<bool> cover_tried;    // written by the fetcher, read by the UI
    int64_t modified;                 // the image's modification time, ns
};

#define LIB_NO_ICON ((SDL_Texture *)1)

// The data folder (ends with '/'); the covers folder is "<data>covers". Set before the first scan.
void lib_set_data_dir(const char *dir);
void lib_scan(const char *const *folders, int count);
bool lib_scanning();
int lib_count();
LibEntry *lib_get(int n);
void lib_shutdown();
// After lib_shutdown: forgets the index cache and names list and allows scans again (tests, benchmarks).
void lib_reset();

// UI thread only: textures are made and destroyed through the drawing layer.
SDL_Texture *lib_icon(LibEntry *e);
SDL_Texture *lib_cover(LibEntry *e);
int lib_poll();
SDL_Texture *lib_load_png(const char *path);

void lib_fetch_cover(LibEntry *e);
void lib_fetch_all_covers();
bool lib_fetching();
// Copies the fetcher's status into out; false (out empty) when it is idle or has nothing to say.
bool lib_fetch_status(char *out, size_t size);

// Matching helpers of the fetcher, exposed for tests.
void lib_norm(const char *text, char out[256]);
float lib_score(const char *a, const char *b);
// Runs curl into target + ".part" and renames it over target; a picture must be a PNG or JPEG of at most
// 2048 x 2048 pixels or it is discarded.
bool lib_download(const char *url, const char *target, bool picture);
