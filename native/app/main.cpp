// The program's entry point: boots a disc image and runs it on the "vcpu" thread until the guest stops.
// There is no window yet: the log goes to standard error, and the process ends when the console stops.
//
//   ombrix IMAGE [console] [option words]      (IMAGE "none" with the word "dash" boots the dashboard)
#include "native/compat/compat.h"
#include "native/core/core.h"
#include "native/core/fault.h"
#include "native/core/log.h"
#include "native/core/options.h"
#include "native/dev/apu/apu_out.h"
#include "native/hle/fatal.h"
#include "native/kernel/io_namespace.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

static const char *const k_tag = "Morvo-app";

#define APP_MAX_WORDS 64                   // option words kept; more are dropped
#define APP_CORE_STACK (16u * 1024 * 1024) // the core thread runs the kernel and the translator's host code

static NcCore g_core;                     // the emulated console
static int g_disc_fd = -1;                // the image's descriptor; -1 when none or not opened

// Words that only the application reads: they never reach the core and never mark the disc path.
static bool app_word(const char *word)
{
    return strcmp(word, "console") == 0 || strcmp(word, "fullscreen") == 0 || strncmp(word, "hdd=", 4) == 0;
}

static void *core_thread(void *)
{
    nc_win_thread_name("vcpu");
    nc_win_thread_priority(1);
    nc_fault_thread_init();
    if (nc_core_boot(&g_core, g_disc_fd)) {
        nc_core_run(&g_core);
        nc_log(k_tag, "core: stopped");
    } else {
        nc_log(k_tag, "core: boot failed");
        if (!nc_hle_fatal())
            nc_hle_set_fatal(NC_FATAL_BOOT, "The game stopped while starting.");
    }
    return nullptr;
}

int main(int argc, char **argv)
{
    const char *disc = nullptr;
    const char *words[APP_MAX_WORDS];
    int nwords = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!disc && !strchr(a, '=') && strcmp(a, "uncap") != 0 && strcmp(a, "relaunch") != 0 &&
            strcmp(a, "fullscreen") != 0 && strcmp(a, "console") != 0) {
            disc = a;
            continue;
        }
        if (a[0] && nwords < APP_MAX_WORDS)
            words[nwords++] = a;
    }
    if (!disc) {
        fprintf(stderr, "usage: %s IMAGE [console] [option words]\n", argv[0]);
        return 2;
    }

    NcOptions opts;
    nc_options_init(&opts);
    for (int i = 0; i < nwords; i++) {
        if (nc_option(&opts, words[i]))
            continue;
        if (strncmp(words[i], "hdd=", 4) == 0) {
            if (!nc_io_set_hdd_root(words[i] + 4))
                nc_log(k_tag, "hard-disk folder %s: too long, %s kept", words[i] + 4, nc_io_hdd_root());
        } else if (!app_word(words[i])) {
            nc_log(k_tag, "unknown option word %s: ignored", words[i]);
        }
    }
    nc_options_apply(&opts);

    if (strcmp(disc, "none") != 0) {
        g_disc_fd = nc_open(disc, O_RDONLY);
        if (g_disc_fd < 0)
            nc_log(k_tag, "can't open the disc %s", disc);
    }
    nc_log(k_tag, "native core: disc %s, hdd %s%s", disc, nc_io_hdd_root(), opts.uncap ? ", frame rate uncapped" : "");
    if (!nc_core_fault_install(&g_core.vm)) {
        nc_log(k_tag, "the fault handler can't be installed");
        return 1;
    }

    nc_audio_init();   // SDL's audio starts on the main thread; the APU opens its device during boot

    pthread_attr_t attr;
    pthread_t thread;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, APP_CORE_STACK);
    int r = pthread_create(&thread, &attr, core_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        nc_log(k_tag, "the core thread can't start: %s", strerror(r));
        return 1;
    }
    pthread_join(thread, nullptr);

    // The console's threads are never stopped: the process ends with them.
    const char *fatal = nc_hle_fatal();
    if (fatal)
        nc_log(k_tag, "%s", fatal);
    nc_log(k_tag, "native core: leaving");
    _exit(fatal ? 1 : 0);
}
