#!/usr/bin/env bash
# Makes the real photographs bench_quillet_jpeg decodes: fetches the Debian
# package of MATE's desktop backgrounds (photographs) with `apt-get download`
# and cuts from each of its JPEG files, with libjpeg-turbo's tools:
#   full_NAME.jpg   the photo cropped losslessly to at most 2040 x 2040, as the
#                   photographer's encoder made it (jpegtran keeps its tables,
#                   baseline sequential, progressive ones turned baseline);
#   watch_NAME.jpg  scaled down and cut to 454 x 454, 4:2:0 at quality 90, as a
#                   round watch face;
#   q100_NAME.jpg   the same face at quality 100, 4:4:4.
# Nothing of it is kept in the repository. Usage: real_photos.sh OUT_DIR
# Exits non-zero (and prints why) when the package or the tools are missing.
set -euo pipefail
out=${1:?usage: real_photos.sh OUT_DIR}
package=mate-backgrounds

for tool in apt-get dpkg-deb jpegtran djpeg cjpeg rdjpgcom; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "real_photos: $tool not found (libjpeg-turbo-progs, dpkg, apt)" >&2
    exit 1
  fi
done

mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/real-photos.XXXXXX")
trap 'rm -rf "$work"' EXIT

if ! (cd "$work" && apt-get download "$package" >/dev/null 2>&1); then
  echo "real_photos: apt-get download $package failed" >&2
  exit 1
fi
dpkg-deb -x "$work"/"$package"_*.deb "$work/tree"

count=0
while IFS= read -r -d '' photo; do
  name=$(basename "$photo" .jpg)
  size=$(rdjpgcom -verbose "$photo" | sed -n 's/^JPEG image is \([0-9]*\)w \* \([0-9]*\)h.*/\1 \2/p')
  read -r width height <<<"$size"
  [ -n "${width:-}" ] || continue
  crop_w=$((width < 2040 ? width : 2040))
  crop_h=$((height < 2040 ? height : 2040))
  jpegtran -copy none -crop "${crop_w}x${crop_h}+0+0" -outfile "$out/full_$name.jpg" "$photo"

  # Scale by M/8 so the shorter side is at least 454, then cut the face.
  short=$((width < height ? width : height))
  m=$(((454 * 8 + short - 1) / short))
  djpeg -scale "$m/8" -pnm -outfile "$work/scaled.ppm" "$photo"
  cjpeg -quality 90 -sample 2x2 -outfile "$work/watch.jpg" "$work/scaled.ppm"
  jpegtran -crop 454x454+0+0 -outfile "$out/watch_$name.jpg" "$work/watch.jpg"
  cjpeg -quality 100 -sample 1x1 -outfile "$work/q100.jpg" "$work/scaled.ppm"
  jpegtran -crop 454x454+0+0 -outfile "$out/q100_$name.jpg" "$work/q100.jpg"
  count=$((count + 1))
done < <(find "$work/tree" -name '*.jpg' -print0 | sort -z)

echo "real_photos: $count photographs from $package, $((3 * count)) pictures in $out"
