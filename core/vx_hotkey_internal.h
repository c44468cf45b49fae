// Shared by the H key's files (core/vx_hotkey.cpp, core/vx_hotkey_airplay.cpp).
#pragma once

struct AppContext;

// The H key while AirPlay is the source (after the "[HKEY-1] H pressed" line).
void vx_hotkey_airplay(AppContext* c);
// The summary line and the engine update that end the switch cases.
void vx_hotkey_closing_steps(AppContext* c);
// The index of `rate` in its family's four ladder rates, -1 when absent.
int vx_hotkey_ladder_index(int rate, int family);
