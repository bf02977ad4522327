// The desktop programs the dashboard calls: the folder and file dialogs (zenity, run on a thread of its own
// so the dashboard keeps drawing, or waited for by a process that has no window yet), an error message for
// a display whose own message boxes can't be drawn, and a look-up of
// whether such a program is installed at all, so a screen can say what is missing instead of doing
// nothing. Tests answer folder requests through a hook instead of a dialog.
//
// Threads: picker_folder and picker_set_hook are called from the UI thread; the done callback runs on the
// dialog's thread (or at once on the caller's, with a hook). picker_file waits on the calling thread.
#pragma once

#include <cstddef>

// Receives the chosen folder, or null for a cancel or an error.
typedef void (*PickerDone)(const char *path);
// The answer of a hook: the folder, or null for a cancel.
typedef const char *(*PickerHook)();

// Whether program is installed (an executable of that name in PATH).
bool picker_have(const char *program);
// Opens the folder dialog; false when none can be shown (no dialog program, no thread for it), and done
// is not called then.
bool picker_folder(PickerDone done);
// The disc-image file dialog, waited for: false when none can be shown; otherwise out holds the chosen
// file, or "" after a cancel.
bool picker_file(char *out, size_t size);
// The error message text under the title, waited for until the user closes it: false when it can't be
// shown. The text is shown as it stands (no markup).
bool picker_message(const char *title, const char *text);
// A hook answers every later folder request; null goes back to the dialog program.
void picker_set_hook(PickerHook hook);
