// The desktop's dialog programs (see picker.h).
#include "native/app/ui/picker.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "native/core/log.h"
#include "native/core/settings.h"
#include "native/core/thread.h"

extern char **environ;

static const char *const k_tag = "Morvo-app";

#define PICKER_OUT 4096    // the dialog's answer: one path and its line end
#define PICKER_PROGRAM 1024

static std::atomic<PickerHook> g_hook;   // set by tests

void picker_set_hook(PickerHook hook)
{
    g_hook.store(hook);
}

// The program's path in PATH, or false when it is not installed.
static bool find_program(const char *name, char *out, size_t size)
{
    const char *path = nc_settings()->path;
    for (const char *p = path ? path : ""; *p;) {
        const char *end = strchr(p, ':');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n > 0 && snprintf(out, size, "%.*s/%s", (int)n, p, name) < (int)size && access(out, X_OK) == 0)
            return true;
        p += n + (end ? 1 : 0);
    }
    return false;
}

bool picker_have(const char *program)
{
    char path[PICKER_PROGRAM];
    return find_program(program, path, sizeof path);
}

// Runs the dialog program with its arguments and waits; true with the answer in out (its one line end
// removed) when the user chose something.
static bool run_dialog(char *const argv[], char *out, size_t size)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    pid_t pid;
    int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    size_t used = 0;
    if (r == 0) {
        ssize_t n;
        while (used < size - 1 && ((n = read(fds[0], out + used, size - 1 - used)) > 0 || (n < 0 && errno == EINTR)))
            used += n > 0 ? (size_t)n : 0;
    } else {
        nc_log(k_tag, "the dialog %s can't start: %s", argv[0], strerror(r));
    }
    close(fds[0]);
    out[used] = 0;
    int status = 0;
    bool chosen = r == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Only the one line end the program adds is removed: a name holding others is the caller's to refuse.
    if (used > 0 && out[used - 1] == '\n')
        out[--used] = 0;
    return chosen && used > 0;
}

struct PickerJob {
    PickerDone done;
    char program[PICKER_PROGRAM];
};

static void *folder_thread(void *arg)
{
    PickerJob job = *(PickerJob *)arg;
    free(arg);
    char *argv[] = {job.program, (char *)"--file-selection", (char *)"--directory", nullptr};
    char out[PICKER_OUT];
    job.done(run_dialog(argv, out, sizeof out) ? out : nullptr);
    return nullptr;
}

bool picker_folder(PickerDone done)
{
    PickerHook hook = g_hook.load();
    if (hook) {
        done(hook());
        return true;
    }
    PickerJob *job = (PickerJob *)calloc(1, sizeof(PickerJob));
    if (!job || !find_program("zenity", job->program, sizeof job->program)) {
        nc_log(k_tag, "no folder dialog: the zenity program is not installed");
        free(job);
        return false;
    }
    job->done = done;
    if (nc_thread_start(nullptr, "picker", folder_thread, job, 0, NC_THREAD_DETACHED) != 0) {
        free(job);
        return false;
    }
    return true;
}

bool picker_message(const char *title, const char *text)
{
    char program[PICKER_PROGRAM];
    if (!find_program("zenity", program, sizeof program))
        return false;
    // One word each with its option, so a text starting with dashes is no option of its own.
    std::string title_arg = std::string("--title=") + title, text_arg = std::string("--text=") + text;
    char *argv[] = {program, (char *)"--error", (char *)"--no-markup", title_arg.data(), text_arg.data(), nullptr};
    pid_t pid;
    int r = posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
    if (r != 0) {
        nc_log(k_tag, "the dialog %s can't start: %s", program, strerror(r));
        return false;
    }
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // zenity ends with 0 for its button and 1 for a closed window, with more when it could not show.
    return got == pid && WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

bool picker_file(char *out, size_t size)
{
    char program[PICKER_PROGRAM];
    out[0] = 0;
    if (!find_program("zenity", program, sizeof program)) {
        nc_log(k_tag, "no file dialog: the zenity program is not installed");
        return false;
    }
    char *argv[] = {program, (char *)"--file-selection", (char *)"--title=ombrix",
                    (char *)"--file-filter=Xbox disc images (*.iso, *.xiso) | *.iso *.xiso",
                    (char *)"--file-filter=All files | *", nullptr};
    char answer[PICKER_OUT];
    if (run_dialog(argv, answer, sizeof answer) && strlen(answer) < size)
        snprintf(out, size, "%s", answer);
    return true;
}
