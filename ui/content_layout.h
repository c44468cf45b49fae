// The vertical layout of the player column that the line drawers (labels,
// mode indicator, visualiser) are handed. All fields are window pixels.
#pragma once

struct ContentLayout {
  float art_x;       // left edge of the cover (mini: of the visualiser)
  float art_y;       // top edge of the cover
  float art_size;    // side of the cover square (mini: visualiser width)
  float viz_base_y;  // baseline of the visualiser bars
  float meta_y;      // top of the meta line
  float title_y;     // top of the title line
  float artist_y;    // top of the artist line
  float progress_y;  // reference line of the progress block
  float ctrl_cy;     // vertical centre of the transport buttons
  float vol_bar_y;   // reference line of the volume block
};

// The normal 480 x 640 column and the 480 x 185 mini window.
inline constexpr ContentLayout kLayoutNormal{124.8f, 46.0f, 230.4f, 286.4f, 358.4f,
                                             380.4f, 414.4f, 448.4f, 522.2f, 574.0f};
inline constexpr ContentLayout kLayoutMini{16.0f, 0.0f, 448.0f, 38.0f, 108.0f, 126.0f, 158.0f, 0.0f, 0.0f, 0.0f};
