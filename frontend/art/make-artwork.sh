#!/usr/bin/env bash
# Draws the artwork (page background and splash image): 1024 x 1536, 8-bit RGBA.
# A blue field with a see-through page and the V mark, so white text stays
# readable wherever it lands on it.
# Usage: bash art/make-artwork.sh [OUT.png]   (needs ImageMagick)
set -euo pipefail
out=${1:-src/assets/icon-for-app.png}
page='M 260 360 L 640 360 L 800 520 L 800 1100 Q 800 1140 760 1140 L 260 1140 Q 220 1140 220 1100 L 220 400 Q 220 360 260 360 Z'
convert -size 1024x1536 gradient:'#0a2fd8-#2aa8ee' \
  \( -size 1024x1536 xc:none -fill '#ffffff12' \
     -draw 'circle 160,260 160,620' -draw 'circle 900,1240 900,1560' -draw 'circle 880,300 880,420' \) -composite \
  \( -size 1024x1536 xc:none -fill '#0010402e' -draw "translate 14,30 path '$page'" -blur 0x26 \) -composite \
  -fill '#ffffff2a' -stroke '#ffffff8c' -strokewidth 6 -draw "path '$page'" \
  -stroke none -fill '#ffffff40' -draw 'path "M 640 360 L 640 480 Q 640 520 680 520 L 800 520 Z"' \
  -fill '#2c6bed' -draw 'roundrectangle 292,440 452,600 36,36' \
  -fill '#ffffff' -draw 'polygon 322,478 352,478 372,548 392,478 422,478 386,570 358,570' \
  -fill '#ffffff59' \
  -draw 'roundrectangle 292,660 728,684 12,12' -draw 'roundrectangle 292,720 688,744 12,12' \
  -draw 'roundrectangle 292,780 708,804 12,12' -draw 'roundrectangle 292,840 600,864 12,12' \
  -fill '#2abf74c0' -draw 'roundrectangle 292,940 728,1000 20,20' \
  -fill '#ffffffd0' -draw 'roundrectangle 316,962 560,978 8,8' \
  -depth 8 -define png:color-type=6 "PNG32:$out"
