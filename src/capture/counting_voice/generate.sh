#!/usr/bin/env bash
# Makes counting_voice.tar.xz, the "count" programme of the synthetic source: a
# voice saying "one" to "ten", each word starting on a full second and cut
# at 0.75 s, silence between, 10 s of 16 kHz mono 16-bit PCM in a plain
# 44-byte RIFF/WAVE image (320,044 bytes), packed with xz. A one-off
# developer step: the archive is committed and the build unpacks the WAV and
# embeds it, so neither the build nor the tests need a speech
# synthesiser. Needs espeak-ng and ffmpeg (Debian packages).
set -euo pipefail
cd "$(dirname "$0")"

if ! command -v espeak-ng >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends espeak-ng
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

words=(one two three four five six seven eight nine ten)
inputs=()
chains=""
for i in "${!words[@]}"; do
  espeak-ng -v en-us -s 150 -a 100 -w "$work/$i.wav" "${words[$i]}"
  inputs+=(-i "$work/$i.wav")
  # Lead-in silence trimmed so the word starts on its second; cut at 0.75 s
  # with a short fade; padded to exactly one second.
  chains+="[$i:a]aresample=16000,silenceremove=start_periods=1:start_threshold=-45dB,"
  chains+="atrim=end_sample=12000,afade=t=out:start_sample=11200:nb_samples=800,"
  chains+="apad=whole_len=16000,atrim=end_sample=16000[w$i];"
done
labels=""
for i in "${!words[@]}"; do labels+="[w$i]"; done

ffmpeg -hide_banner -loglevel error -y "${inputs[@]}" \
  -filter_complex "${chains}${labels}concat=n=${#words[@]}:v=0:a=1[out]" \
  -map '[out]' -ac 1 -ar 16000 -c:a pcm_s16le \
  -map_metadata -1 -fflags +bitexact -flags:a +bitexact \
  "$work/counting_voice.wav"

size=$(stat -c %s "$work/counting_voice.wav")
[ "$size" -eq 320044 ] || { echo "counting_voice.wav is $size bytes, expected 320044" >&2; exit 1; }
# A reproducible archive: same recording, same bytes.
tar -C "$work" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --mode=0644 \
  -cf - counting_voice.wav | xz -9e --check=crc32 >counting_voice.tar.xz
