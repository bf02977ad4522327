// The game process: option words from the settings files and the command line, the window, the "vcpu"
// core thread that boots and runs the console, and the main loop on the main thread ("window") that
// handles window events, hotkeys, the host gamepads and the automation.
//
//   ombrix IMAGE [option words]            a game window; the log also goes to ombrix.log in the data folder
//   ombrix IMAGE console [option words]    no window: the log on standard error only, and the process ends
//                                          when the console stops
//   ombrix [option words]                  the dashboard, which starts each game as a child process
//
// Restarts (a title's relaunch, loading a savestate) execute the program again in place: same process.
//
// Threads: game_main runs on the process's main thread and never returns once the game runs.
#pragma once

struct DashFace;

// The program's whole life: a result only when it ends before the game runs (2: no image given,
// 1: the window or the core thread could not start). dash: the dashboard's screens (dash_face.h).
int game_main(int argc, char **argv, const DashFace *dash);
