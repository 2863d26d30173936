#!/usr/bin/env bash
# Draws a spectrogram with a waveform overview of a rendered WAV file, for looking at a song
# rather than listening to it:  tools/spectrogram.sh tonegraph.wav tonegraph.png
set -euo pipefail
if [ $# -ne 2 ]; then
    echo "usage: tools/spectrogram.sh IN.wav OUT.png" >&2
    exit 2
fi
command -v sox >/dev/null || { echo "tools/spectrogram.sh needs sox (apt-get install sox)" >&2; exit 2; }
sox "$1" -n remix 1,2 spectrogram -x 1600 -y 513 -z 100 -t "$(basename "$1")" -o "$2"
