// The H key: the one-key control of the VX DAC processing (the top bar's
// VX DAC switch pushes the same key). By source, output mode and route it
// switches the processing on or off, steps the DSD gear, or steps the PCM
// rate ladder. Main thread only.
#pragma once

struct AppContext;

void vx_dac_hotkey(AppContext* c);
// The rate family of a rate: 0 the 44.1 kHz family, 1 the 48 kHz family
// (a rate of neither goes to the nearer one).
int pcm_rate_family(int rate);
