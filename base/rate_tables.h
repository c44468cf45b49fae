// The rate tables every layer shares: the PCM target-rate ladder the user
// steps through, and the rates the network bridge's capability mask names.
#pragma once

// The 44.1 kHz family upward, then the 48 kHz family upward.
inline constexpr int g_pcm_target_rates[8] = {44100, 88200, 176400, 352800, 48000, 96000, 192000, 384000};
// Bit i of a bridge rate mask stands for entry i.
inline constexpr int g_nb_rate_tab[8] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
