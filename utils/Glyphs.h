// The 16 x 16 pictures of the windows' buttons, drawn for this module and kept as XPM source
// beside this header.
#pragma once

#include "platform/ui/Controls.h"

namespace glyphs {

namespace xpm {
#include "utils/glyphs/Analyse.xpm"
#include "utils/glyphs/Apply.xpm"
#include "utils/glyphs/Close.xpm"
}  // namespace xpm

inline constexpr vcl::TGlyph Close{xpm::close_xpm};
inline constexpr vcl::TGlyph Analyse{xpm::analyse_xpm};
inline constexpr vcl::TGlyph Apply{xpm::apply_xpm};

}  // namespace glyphs
