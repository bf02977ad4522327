// Property store: named debugging and tuning switches ("debug.morvo.*") for every subsystem.
// Lookup order: run-time slots, "props.ini" beside the executable (re-examined at most every 100 ms),
// then the environment (name upper-cased, dots as underscores). Any thread may read or set.
#pragma once

#include <cstdint>

#define NC_PROP_VALUE_MAX 92   // every reader's buffer; a value holds at most 91 characters

// Stores a run-time property; a null value removes it. A 17th distinct name is dropped.
void nc_win_prop_set(const char *name, const char *value);

// Length of the value found (copied into value), 0 and "" when the property has none. Ignores
// MORVO_NO_PROPS: the store itself, for the one reader that must answer regardless.
int nc_prop_lookup(const char *name, char value[NC_PROP_VALUE_MAX]);

// The reader every subsystem calls: answers nothing when MORVO_NO_PROPS begins with "1" (read with the
// settings, once). Every name read is a row of the settings table (native/core/settings.inc).
int hle_prop_get(const char *name, char value[NC_PROP_VALUE_MAX]);

// Resets the store for a fresh start: empty slots, no cached file.
// folder: where "props.ini" is looked for (null: the executable's folder); now_ms: the clock of the
// 100 ms rule (null: the monotonic clock). Tests point both elsewhere.
void nc_props_init(const char *folder, uint64_t (*now_ms)());
