// Folder picker of the dashboard: the desktop's dialog program (zenity) when one is installed, run on a
// thread of its own so the dashboard keeps drawing; without one every request reports a cancel at once.
// Tests answer requests through a hook instead of a dialog.
//
// Threads: picker_folder and picker_set_hook are called from the UI thread; the done callback runs on the
// dialog's thread (or at once on the caller's, with a hook or without a dialog program).
#pragma once

// Receives the chosen folder, or null for a cancel or an error.
typedef void (*PickerDone)(const char *path);
// The answer of a hook: the folder, or null for a cancel.
typedef const char *(*PickerHook)();

void picker_folder(PickerDone done);
// A hook answers every later request; null goes back to the dialog program.
void picker_set_hook(PickerHook hook);
