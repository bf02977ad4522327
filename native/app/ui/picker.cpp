// Folder picker over the desktop's dialog program (see picker.h).
#include "native/app/ui/picker.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "native/core/log.h"

extern char **environ;

static const char *const k_tag = "Morvo-app";

#define PICKER_OUT 4096   // the dialog's answer: one path and its line end

static std::atomic<PickerHook> g_hook;   // set by tests

void picker_set_hook(PickerHook hook)
{
    g_hook.store(hook);
}

// The dialog program's path in PATH, or false when it is not installed.
static bool find_program(const char *name, char *out, size_t size)
{
    const char *path = getenv("PATH");
    for (const char *p = path ? path : ""; *p;) {
        const char *end = strchr(p, ':');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n > 0 && snprintf(out, size, "%.*s/%s", (int)n, p, name) < (int)size && access(out, X_OK) == 0)
            return true;
        p += n + (end ? 1 : 0);
    }
    return false;
}

struct PickerJob {
    PickerDone done;
    char program[1024];
};

static void *dialog_thread(void *arg)
{
    PickerJob job = *(PickerJob *)arg;
    free(arg);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        job.done(nullptr);
        return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    char *argv[] = {job.program, (char *)"--file-selection", (char *)"--directory", nullptr};
    pid_t pid;
    int r = posix_spawn(&pid, job.program, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char out[PICKER_OUT];
    size_t used = 0;
    if (r == 0) {
        ssize_t n;
        while (used < sizeof out - 1 && ((n = read(fds[0], out + used, sizeof out - 1 - used)) > 0 || (n < 0 && errno == EINTR)))
            used += n > 0 ? (size_t)n : 0;
    } else {
        nc_log(k_tag, "the folder dialog can't start: %s", strerror(r));
    }
    close(fds[0]);
    out[used] = 0;
    int status = 0;
    bool chosen = r == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Only the one line end the program adds is removed: a name holding others is the caller's to refuse.
    if (used > 0 && out[used - 1] == '\n')
        out[--used] = 0;
    job.done(chosen && used > 0 ? out : nullptr);
    return nullptr;
}

void picker_folder(PickerDone done)
{
    PickerHook hook = g_hook.load();
    if (hook) {
        done(hook());
        return;
    }
    PickerJob *job = (PickerJob *)calloc(1, sizeof(PickerJob));
    if (!job || !find_program("zenity", job->program, sizeof job->program)) {
        free(job);
        done(nullptr);
        return;
    }
    job->done = done;
    pthread_t t;
    if (pthread_create(&t, nullptr, dialog_thread, job) != 0) {
        free(job);
        done(nullptr);
        return;
    }
    pthread_detach(t);
}
