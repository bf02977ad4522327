// volk's loader glue, compiled from the system's package (libvulkan-volk-dev ships it as a source file).
#include <volk.c>
