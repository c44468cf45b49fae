// What the desktop says about the look of programs: an accent colour and
// whether animations are off. The Linux counterpart of the Windows accent
// and client-area-animation settings.
//
// Contract:
// - Main thread. Only files and the environment are read (no session bus,
//   no helper programs), so a call costs a stat() when nothing changed.
// - Sources, first that says something wins:
//   accent: "AccentColor" in the [General] group of KDE's kdeglobals
//           ($XDG_CONFIG_HOME or ~/.config, then each $XDG_CONFIG_DIRS entry,
//           default /etc/xdg), as "r,g,b" or "#rrggbb";
//   animations: GTK_ENABLE_ANIMATIONS (0/false/no/off or 1/true/yes/on),
//           "gtk-enable-animations" in gtk-4.0 then gtk-3.0 settings.ini
//           (user folder, then the config dirs), then
//           "AnimationDurationFactor" in the [KDE] group of kdeglobals
//           (0 means off).
#pragma once

#include <cstdint>

// True with the colour when a desktop states an accent.
bool DesktopPrefs_AccentColor(uint8_t rgb[3]);

// 1 when the desktop turned animations off, 0 when it says they are on, -1
// when nothing says.
int DesktopPrefs_AnimationsOff();
