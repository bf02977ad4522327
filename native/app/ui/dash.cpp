// Dashboard state record and screen stack.
#include "native/app/ui/dash.h"

#include <cstdio>
#include <unistd.h>

#include "native/app/ui/ui.h"

// Holds the one state record that input, screens and frame share; a push or pop changes its depth,
// which the frame compares to start a transition.
DashState D;

void dash_push(int screen)
{
    if (D.depth >= DASH_SCREENS - 1)
        return;
    D.stack[D.depth++] = screen;
    D.age = 0;
}

int dash_top()
{
    return D.depth > 0 ? D.stack[D.depth - 1] : D.base_screen;
}

void dash_save_cfg()
{
    cfg_save(&D.global);
    // A game's file left with no entries is deleted, not written empty.
    if (D.game && D.game_cfg.path[0]) {
        if (D.game_cfg.count > 0)
            cfg_save(&D.game_cfg);
        else
            unlink(D.game_cfg.path);
    }
}

void dash_pop()
{
    // An open question absorbs the pop: it closes and the screen stays.
    if (D.question) {
        D.question = nullptr;
        D.question_action = nullptr;
        D.question_yes = 0;
        return;
    }
    if (D.depth == 0)
        return;
    int top = dash_top();
    if (top == DASH_GAME_SETTINGS || top == DASH_MODS || top == DASH_CONTROLS)
        dash_save_cfg();
    D.depth--;
    D.age = 0;
    int now = dash_top();
    // Controls is in neither branch, so returning to it keeps the current scope.
    if (now == DASH_GAME_SETTINGS || now == DASH_MODS)
        D.per_game = 1;
    else if (now != DASH_CONTROLS)
        D.per_game = 0;
}

void dash_toast(const char *text)
{
    snprintf(D.toast, sizeof D.toast, "%s", text);
    D.toast_until = ui_time() + 3.0;
}

void dash_ask(const char *text, DashAction action)
{
    // Only the pointer is kept, so the text must outlive the question.
    D.question = text;
    D.question_action = action;
    D.question_yes = 0;
}

float ease(float x)
{
    float c = x < 0 ? 0 : x > 1 ? 1 : x;
    // Fast start, slow end: 0.5 gives 1 - 0.125 = 0.875.
    return 1 - (1 - c) * (1 - c) * (1 - c);
}
