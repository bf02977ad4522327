// The command line's own flags: --help (how to call the program and every option word, from the
// settings table) and --version. Option words have no dashes, so a dashed argument that names no file is
// a mistyped flag, not a disc image to try.
//
// Threads: the main thread only, before anything else starts.
#pragma once

#include <cstdio>

// What argv asks of the flags: run on (-1), or the exit status after the text was written (0 for --help
// and --version on standard output, 2 for an unknown flag on standard error).
int app_usage_flags(int argc, char **argv);
// "usage: PROG ..." and the option words with their types, defaults and meanings.
void app_usage(FILE *f, const char *prog);
