// Vector icons: source, volume, transport and "add" icons and the
// visualiser's bar capsule, drawn without image files. Each icon is a set of
// signed-distance shapes on a 24 x 24 grid, rasterised on the CPU with 4 x 4
// supersampling into a small texture of the wanted colour and size.
//
// Contract:
// - Main thread only, on the renderer that draws them.
// - The module owns every texture it returns; callers draw them and never
//   destroy them. One slot per icon and one capsule: a request with another
//   size, colour or renderer bakes again and replaces the slot.
// - UiIcon_InvalidateTheme (on a theme change) and UiIcon_Shutdown (before
//   the renderer is destroyed) empty every slot.
// - Failures return NULL and cache nothing usable; nothing is logged.
#pragma once

#include "platform/sdl3.h"

enum IconId {
  ICON_SRC_LOCAL = 0,
  ICON_SRC_AIRPLAY,
  ICON_SRC_DLNA,
  ICON_VOL_MIN,
  ICON_VOL_W1,
  ICON_VOL_W2,
  ICON_VOL_W3,
  ICON_VOL_MUTE,
  ICON_TRANSPORT_PREV,
  ICON_TRANSPORT_NEXT,
  ICON_TRANSPORT_PLAY,
  ICON_TRANSPORT_PAUSE,
  ICON_ACT_ADD_FILES,
  ICON_ACT_ADD_FOLDER,
  ICON_COUNT
};

// The icon in colour `rgb` at `size` pixels (rounded; baked at 8..128), or
// NULL for a null renderer or colour, an unknown id or a failure.
SDL_Texture* UiIcon_Get(SDL_Renderer* r, int id, const Uint8* rgb, float size);

// A white capsule for bars `bar_w` pixels wide, to be tinted with colour and
// alpha modulation and drawn in three pieces: rows 0..cap-1 the top cap,
// the next `mid` rows stretched, the rest the bottom cap. The outputs are 0
// until it succeeds.
SDL_Texture* UiIcon_GetCapsule(SDL_Renderer* r, float bar_w, int* tex_w, int* tex_h, int* cap_px, int* mid_px);

void UiIcon_InvalidateTheme();
void UiIcon_Shutdown();

// Signed distance of icon `id` at grid point (x, y), negative inside; 1e9
// for an unknown id.
float icon_sd(int id, float x, float y);
// Icons and capsules rasterised so far (a bake is the costly step).
int UiIcon_BakeCount();
