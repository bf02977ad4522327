// The program's version, as the log, the dashboard and --version show it.
#pragma once

#define OMBRIX_VERSION "1.0.3"
