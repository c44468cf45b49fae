// Placeholder icons of the device description: blank 24-bit pictures
// (48 x 48 and 120 x 120 PNG, one 48 x 48 JPEG for both JPEG sizes),
// compiled in from renderers/icons/.
#include "renderers/dlna_renderer_internal.h"

extern const unsigned char g_dlna_icon48_png[];
extern const unsigned g_dlna_icon48_png_size;
extern const unsigned char g_dlna_icon120_png[];
extern const unsigned g_dlna_icon120_png_size;
extern const unsigned char g_dlna_icon48_jpg[];
extern const unsigned g_dlna_icon48_jpg_size;

namespace dlna {

Blob icon_png48() { return {g_dlna_icon48_png, g_dlna_icon48_png_size}; }
Blob icon_png120() { return {g_dlna_icon120_png, g_dlna_icon120_png_size}; }
Blob icon_jpeg() { return {g_dlna_icon48_jpg, g_dlna_icon48_jpg_size}; }

}  // namespace dlna
