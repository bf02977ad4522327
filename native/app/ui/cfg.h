// Settings store: one settings file of key-value lines in a fixed-capacity record, typed lookups,
// edits, and the safe write back; also the data folder of every user file and the executable's folder.
//
// File format: one entry a line, "key=value" (blanks around both trimmed) or a bare "key" (a switch that
// reads as "1"); lines beginning with "#" before the first entry form the header, later comments are
// dropped; a key may repeat and every lookup takes its last entry. Lines are read whole, whatever their
// length: one whose key or value is longer than an entry holds, and entries past the record's capacity,
// are kept as they are (unread, written back after the entries) so a save loses nothing; only when
// the kept lines outgrow their room is a line dropped, with a log line.
//
// Threads: a UiCfg belongs to one thread at a time. cfg_data_dir is first called on the main thread
// before any other thread of the application exists; later calls only read the kept text.
#pragma once

#include <cstddef>

#define UI_CFG_MAX 256          // entries of one file: far more than any settings screen writes
#define UI_CFG_KEY 48           // key with its terminator
#define UI_CFG_VALUE 464        // value with its terminator
#define UI_CFG_HEADER 2048      // comment block before the first entry
#define UI_CFG_KEPT 16384       // lines kept unread: a hand-written line of 5,000 characters fits, three times
#define UI_CFG_PATH 1024

struct UiCfg {
    char path[UI_CFG_PATH];
    int count;
    char keys[UI_CFG_MAX][UI_CFG_KEY];
    char values[UI_CFG_MAX][UI_CFG_VALUE];
    unsigned char bare[UI_CFG_MAX];
    char header[UI_CFG_HEADER];
    char kept[UI_CFG_KEPT];     // lines that are no entry, each with its line feed
};

void cfg_load(UiCfg *cfg, const char *path);
// Writes the file under a temporary name, every write and the close checked, then renames it over the
// old one. False (and a log line) when anything failed; the old file is then left as it was.
bool cfg_save(const UiCfg *cfg);
const char *cfg_get(const UiCfg *cfg, const char *key);
int cfg_int(const UiCfg *cfg, const char *key, int def);
bool cfg_bool(const UiCfg *cfg, const char *key, bool def);
// The edits refuse (false, nothing changed) a key or value holding CR or LF, which would write extra
// lines into the file, a key holding "=" or beginning with "#" or a blank, which would read back as
// another entry, and a key or value longer than an entry holds, which would be stored cut; a full
// record ignores a new key (false).
bool cfg_set(UiCfg *cfg, const char *key, const char *value);
bool cfg_set_int(UiCfg *cfg, const char *key, int n);
bool cfg_add(UiCfg *cfg, const char *key, const char *value);
void cfg_unset(UiCfg *cfg, const char *key);
int cfg_all(const UiCfg *cfg, const char *key, const char **out, int capacity);
void cfg_remove_value(UiCfg *cfg, const char *key, const char *value);

// The executable's folder, ending in "/".
const char *cfg_exe_dir();
// The data folder, ending in "/": OMBRIX_DATA_DIR when set (tests, portable set-ups elsewhere), else the
// executable's folder when a file can be written there, else $XDG_DATA_HOME/ombrix (~/.local/share/ombrix),
// created. Decided on the first call.
const char *cfg_data_dir();
// Creates the folder and its missing parents; true when it exists afterwards.
bool cfg_mkdirs(const char *path);
// Whether a file can be written into the folder (a probe file, removed again).
bool cfg_writable(const char *folder);
