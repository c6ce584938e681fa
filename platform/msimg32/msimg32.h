// MSIMG32: AlphaBlend.
#pragma once

#include "platform/core/win32_types.h"
#include "platform/gdi32/windef.h"

#define AC_SRC_OVER 0x00
#define AC_SRC_ALPHA 0x01

typedef struct _BLENDFUNCTION {
    BYTE BlendOp;
    BYTE BlendFlags;
    BYTE SourceConstantAlpha;
    BYTE AlphaFormat;
} BLENDFUNCTION, *PBLENDFUNCTION;

// Blends the source rectangle of hdcSrc's bitmap onto hdcDest's, stretching nearest-neighbour when
// the sizes differ. Colours are premultiplied: with AC_SRC_ALPHA each source channel (alpha too)
// is first scaled by SourceConstantAlpha, then dst = src + dst * (255 - src.alpha) / 255; without
// it the source alpha is SourceConstantAlpha (a 24-bit source counts as opaque). Each x·a/255 is
// rounded to nearest. FALSE (ERROR_INVALID_PARAMETER) without drawing when BlendOp is not
// AC_SRC_OVER, a width or height is negative, the source rectangle is not wholly inside the source
// bitmap, AC_SRC_ALPHA is given for a source that is not 32 bits per pixel, or source and
// destination are the same bitmap and the rectangles overlap. The destination is clipped to its
// bitmap; zero sizes draw nothing and succeed.
BOOL AlphaBlend(HDC hdcDest, int xoriginDest, int yoriginDest, int wDest, int hDest, HDC hdcSrc, int xoriginSrc,
                int yoriginSrc, int wSrc, int hSrc, BLENDFUNCTION ftn);
