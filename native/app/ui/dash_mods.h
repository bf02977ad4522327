// The mods page of a game in the dashboard: the game's IPS patches, mod folders and cheats found in its
// mods folders, each switched on or off for that game ("mod" and "cheat" entries of the game's settings
// file, which the game process turns into its mods manifest at its next start), with the console's
// frame-rate lock ("uncap") above them and the selected row's help text below.
//
// Entries are listed by the rules the game process uses to find them (a real folder with "mod.txt", a
// regular ".ips" file, a bracketed cheat name, blanks around it trimmed), so that every listed switch is
// one the game can act on: a symbolic link, a name holding a tab, CR or LF, or an id that does not fit is
// not listed.
//
// Threads: the dashboard's UI thread only.
#pragma once

#define DASH_MODS_MAX 96    // mods and cheats listed for one game; the rest are not shown
#define DASH_MODS_ID 64     // id with its terminator
#define DASH_MODS_KEYS 64   // "mod" or "cheat" entries of the game's file that count as switched on

struct DashModEntry {
    char id[DASH_MODS_ID];    // IPS file name without ".ips", a mod folder's name, or a cheat's name
    char name[128];           // shown name
    char description[512];    // help text, may be empty
    unsigned char is_cheat;
};

// Builds the table for the game key from "<root>mods/<key>" and "<root>mods/<first 8 of key>" of the
// executable's folder and then of the data folder (skipped when it is the same string); cheats come from
// "cheats.txt" of the first folder only. Nothing is done when the table already belongs to this key.
void dash_mods_build(const char *exe_dir, const char *data_dir, const char *key);
// Empties the table and its key (the next page builds it again).
void dash_mods_forget();
int dash_mods_count();
const DashModEntry *dash_mods_entry(int i);

// Screen 4 of the dashboard's stack, for D.game.
void scr_mods();
// Up to three lines of text wrapped at blanks in a panel under a list; a longer text is cut.
void help_panel(const char *text);
