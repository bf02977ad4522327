// The command line's flags (see usage.h).
#include "native/app/usage.h"

#include <cctype>
#include <cstring>
#include <sys/stat.h>

#include "native/app/version.h"
#include "native/core/settings.h"

// The part after the last slash, as a pointer into path; a path without a slash comes back whole.
static const char *base_name(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

void app_usage(FILE *f, const char *prog)
{
    fprintf(f,
            "usage: %s [IMAGE | none] [option words]\n"
            "  IMAGE         a disc image (.iso, .xiso): the game, in its window\n"
            "  none, or no image: the dashboard and its game library\n"
            "  --help        this text;  --version  the program's version\n"
            "\n"
            "Option words come from ombrix.ini in the data folder, then the game's own settings, then the\n"
            "command line; the last word of a key counts. A word is a bare switch or key=value:\n",
            base_name(prog));
    int n = 0;
    const NcSettingRow *rows = nc_settings_rows(&n);
    for (int i = 0; i < n; i++) {
        const NcSettingRow &r = rows[i];
        // Words the program adds to its own restarts are no user's to give.
        if (r.kind != NC_SETTING_WORD || strstr(r.meaning, "(the program adds it)"))
            continue;
        char word[48];
        size_t len = strlen(r.name);
        // A name ending in '=' takes a value, so its type is appended as a placeholder; a bare
        // switch is shown as it is.
        bool valued = len && r.name[len - 1] == '=';
        snprintf(word, sizeof word, "%s%s", r.name, valued ? r.type : "");
        // Starts after the name, so only the type is raised: "size=" with type "int" prints as
        // "size=INT". For a name that fills the buffer the start falls on the terminator.
        for (char *c = word + (len < sizeof word ? len : sizeof word - 1); valued && *c; c++)
            *c = (char)toupper((unsigned char)*c);
        if (r.def[0] && valued)
            fprintf(f, "  %-18s %s (default %s)\n", word, r.meaning, r.def);
        else
            fprintf(f, "  %-18s %s\n", word, r.meaning);
    }
    fprintf(f, "\nEnvironment variables and debug properties: the README's settings section.\n");
}

int app_usage_flags(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // Option words, image names and a lone "-" are passed over; later arguments are still
        // looked at.
        if (a[0] != '-' || !a[1])
            continue;
        // Arguments are judged from left to right, so the first flag that is not a file decides
        // the exit status.
        if (!strcmp(a, "-h") || !strcmp(a, "--help") || !strcmp(a, "-help")) {
            app_usage(stdout, argv[0]);
            return 0;
        }
        if (!strcmp(a, "--version") || !strcmp(a, "-V")) {
            printf("ombrix %s\n", OMBRIX_VERSION);
            return 0;
        }
        // A disc image whose name starts with a dash still runs.
        struct stat st;
        // Tested after the known flags, so a file named "--help" does not hide the help text.
        if (stat(a, &st) == 0)
            continue;
        fprintf(stderr, "%s: unknown flag %s (option words are written without dashes: %s --help)\n",
                base_name(argv[0]), a, base_name(argv[0]));
        return 2;
    }
    return -1;
}
