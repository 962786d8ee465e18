#!/usr/bin/env bash
# Renders the program's icon data/icons/vostrel.svg into the PNG sizes that are installed beside it.
# Needs rsvg-convert (scripts/deps/icons.txt); the PNGs are kept in the repository.
set -euo pipefail
cd "$(dirname "$0")/../data/icons"
for size in 16 24 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" vostrel.svg -o "vostrel-$size.png"
done
