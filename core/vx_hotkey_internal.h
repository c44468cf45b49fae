// Shared by the H key's steps (core/vx_hotkey.cpp).
#pragma once

struct AppContext;

// The summary line and the engine update that end the switch cases.
void vx_hotkey_closing_steps(AppContext* c);
// The index of `rate` in its family's four ladder rates, -1 when absent.
int vx_hotkey_ladder_index(int rate, int family);
