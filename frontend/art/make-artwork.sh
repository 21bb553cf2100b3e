#!/usr/bin/env bash
# Draws the artwork (page background and splash image): 1024 x 1536, 8-bit RGBA.
# Usage: bash art/make-artwork.sh OUT.png   (needs ImageMagick)
set -euo pipefail
out=${1:-src/assets/icon-for-app.png}
convert -size 1024x1536 gradient:'#0a2fd8-#38c0f2' \
  \( -size 1024x1536 xc:none -fill '#ffffff14' \
     -draw 'circle 160,260 160,620' -draw 'circle 900,1240 900,1560' -draw 'circle 880,300 880,420' \) -composite \
  \( -size 1024x1536 xc:none -fill '#00000040' \
     -draw 'path "M 272 392 L 652 392 L 812 552 L 812 1132 Q 812 1172 772 1172 L 272 1172 Q 232 1172 232 1132 L 232 432 Q 232 392 272 392 Z"' -blur 0x24 \) -composite \
  -fill '#ffffff' -draw 'path "M 260 360 L 640 360 L 800 520 L 800 1100 Q 800 1140 760 1140 L 260 1140 Q 220 1140 220 1100 L 220 400 Q 220 360 260 360 Z"' \
  -fill '#cfe0ff' -draw 'path "M 640 360 L 640 480 Q 640 520 680 520 L 800 520 Z"' \
  -fill '#2c6bed' -draw 'roundrectangle 292,440 452,600 36,36' \
  -fill '#ffffff' -draw 'polygon 322,478 352,478 372,548 392,478 422,478 386,570 358,570' \
  -fill '#d7e0ef' \
  -draw 'roundrectangle 292,660 728,684 12,12' -draw 'roundrectangle 292,720 688,744 12,12' \
  -draw 'roundrectangle 292,780 708,804 12,12' -draw 'roundrectangle 292,840 600,864 12,12' \
  -fill '#8fd1b0' -draw 'roundrectangle 292,940 728,1000 20,20' \
  -fill '#ffffff' -draw 'roundrectangle 316,962 560,978 8,8' \
  -depth 8 -define png:color-type=6 "PNG32:$out"
