// mkdef: writes the module-definition file from which llvm-dlltool (-m i386) makes the import library
// of the console kernel for guest programs.
//
//   mkdef [OUT.def]      (standard output without OUT.def)
//
// Every export is NONAME with its ordinal, so a guest's import address table holds 0x80000000 | ordinal
// words, which is the only form of kernel import the console's loader binds. Names are written as
// llvm-dlltool wants them for i386: it adds the C underscore itself, so a stdcall export is "Name@N"
// (symbol _Name@N), a fastcall export "@Name@N", a varargs export "Name" (symbol _Name) and a data
// export "Name ... DATA" (only __imp__Name, which holds the variable's address).
#include "native/kernel/export_table.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

static bool write_def(FILE *f)
{
    if (fprintf(f, "LIBRARY xboxkrnl.exe\nEXPORTS\n") < 0)
        return false;
    for (const NcExport &e : k_exports) {
        int n;
        switch (e.kind) {
        case NC_EXPORT_STDCALL: n = fprintf(f, "  %s@%d @%u NONAME\n", e.name, e.arg_bytes, e.ordinal); break;
        case NC_EXPORT_FASTCALL: n = fprintf(f, "  @%s@%d @%u NONAME\n", e.name, e.arg_bytes, e.ordinal); break;
        case NC_EXPORT_VARARGS: n = fprintf(f, "  %s @%u NONAME\n", e.name, e.ordinal); break;
        default: n = fprintf(f, "  %s @%u NONAME DATA\n", e.name, e.ordinal); break;
        }
        if (n < 0)
            return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        fprintf(stderr, "usage: mkdef [OUT.def]\n");
        return 2;
    }
    if (argc == 1)
        return write_def(stdout) && fflush(stdout) == 0 ? 0 : 1;

    const char *out = argv[1];
    char tmp[4096];
    if ((size_t)snprintf(tmp, sizeof tmp, "%s.tmp%d", out, (int)getpid()) >= sizeof tmp) {
        fprintf(stderr, "mkdef: %s: path too long\n", out);
        return 1;
    }
    FILE *f = fopen(tmp, "w");
    if (!f) {
        fprintf(stderr, "mkdef: %s: %s\n", tmp, strerror(errno));
        return 1;
    }
    bool ok = write_def(f);
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp, out) != 0) {
        fprintf(stderr, "mkdef: %s: %s\n", out, strerror(errno));
        unlink(tmp);
        return 1;
    }
    return 0;
}
