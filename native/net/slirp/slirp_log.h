// The NAT library's side of GLib that this system handles itself: its log domain reaches our log under
// the tag "Morvo-native-slirp" through GLib's own log handler. The library links the system's GLib; we
// define no GLib symbol of our own (our GLib subset lives in namespace ncg), so nothing interposes on it.
//
// Threads: install once, before the library's first use (the NAT back end's start); the sink runs on
// whatever thread the library logs from (the net thread).
#pragma once

#define NC_SLIRP_LOG_MAX 512   // formatted text per line; longer texts are cut

// Level numbers of the log line's first word: 0 "error", 1 "critical", 2 "warning", 3 "debug". At most
// 20 lines a second.
void nc_slirp_log(int level, const char *text);
// Routes the library's log domain to nc_slirp_log; every level is logged, nothing aborts.
void nc_slirp_log_install();
