// Saved-game manager of the dashboard: the titles that hold saved games in the emulated hard disk's
// user-data folder ("Partition1/UDATA", one folder per eight-digit title id, one folder per save inside),
// with names from their metadata files, pictures and sizes in the console's 16 KiB blocks; one title's
// saves together with those only present in the export folder; deleting, exporting and importing saves.
//
// Every walk uses lstat and never follows a symbolic link: a link found in a tree is neither listed,
// counted, copied through nor removed through (a link is removed as itself). Folder names that hold control
// characters, or are "." or "..", are refused. Copied files are written to a temporary name and renamed.
//
// Threads: the dashboard's UI thread only; the module works while no game runs.
#pragma once

#include <cstddef>
#include <cstdint>

struct SDL_Texture;

#define DASH_MEM_TITLES 256     // titles listed; a console holds far fewer
#define DASH_MEM_SAVES 128      // saves of one title, console and exports together
#define DASH_MEM_PATH 1300      // longest path walked; a longer one is skipped
#define DASH_MEM_NAME 256       // a folder's own name, whole (the host's name limit)
#define DASH_MEM_BLOCK 16384    // the console's block of saved-game space

struct DashMemEntry {
    char path[DASH_MEM_PATH];     // the folder's full path
    char folder[DASH_MEM_NAME];   // the folder's own full name: title id or save folder
    char name[128];               // from the metadata file, else the folder name
    SDL_Texture *image;           // decoded picture or null; owned by the table
    int64_t size;                 // bytes of the regular files below the folder
    int64_t newest;               // newest modification time of those files, ns since 1970; 0 = none
    uint8_t exported;             // a save present only in the export folder
};

// Clears both tables (destroying their pictures) and sets the folders: udata is the user-data folder,
// exports the export folder. dash_mem_folders gives them from the global setting "hdd" (null or empty:
// "hdd" in the data folder) and the data folder (ending in "/").
void dash_mem_reset(const char *udata, const char *exports);
void dash_mem_folders(const char *hdd, const char *data_dir, char *udata, char *exports, size_t size);

void dash_mem_load_titles();
int dash_mem_title_count();
const DashMemEntry *dash_mem_title(int i);
int64_t dash_mem_total_bytes();   // all titles' bytes, summed before rounding to blocks

// Chooses title i and loads its saves; false for an index outside the table.
bool dash_mem_open_title(int i);
const DashMemEntry *dash_mem_chosen();   // null before a title is chosen
void dash_mem_load_saves();
int dash_mem_save_count();
const DashMemEntry *dash_mem_save(int i);

// Deletes title i or save i with everything below it and reloads that table. An exported save is not
// deleted here (false).
bool dash_mem_delete_title(int i);
bool dash_mem_delete_save(int i);

enum DashMemCopy { DASH_MEM_FAILED, DASH_MEM_EXPORTED, DASH_MEM_IMPORTED };
// Exports save i into the export folder (with the title's metadata and pictures), or imports it back when
// it is an exported one (the saves are then reloaded). dest receives the destination folder.
DashMemCopy dash_mem_copy_save(int i, char *dest, size_t size);

int64_t dash_mem_blocks(int64_t bytes);
// The save's row subtitle: its newest time in local time, "  [exports]" after an exported one; empty
// when it has no files.
void dash_mem_subtitle(const DashMemEntry *e, char *out, size_t size);

// The two screens of the dashboard's stack: the titles, and the saves of the chosen title.
void scr_memory();
void scr_memory_title();

// The file-level helpers, exposed for tests.
bool dash_mem_meta_value(const char *path, const char *key, char out[128]);
int64_t dash_mem_dir_bytes(const char *folder, int64_t *newest);
bool dash_mem_copy_tree(const char *src, const char *dst);
void dash_mem_remove_tree(const char *folder);
bool dash_mem_name_ok(const char *name);
