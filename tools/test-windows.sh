#!/usr/bin/env bash
# Runs the Windows build under Wine and compares it with the native build:
#   1. the unit tests' Windows build;
#   2. the song rendered by tonegraph-render.exe against the native render;
#   3. the player, whose DirectSound output Wine sends to ALSA, captured by ALSA's file plugin: exit
#      code 0, the credits, and a captured stream with sound in it (or, where Wine offers no device,
#      the open-failure message and exit code 0). Wine's mixer hands ALSA 32-bit float samples at a
#      rate of its own choosing, so the capture is not compared sample for sample with the render.
# usage: tools/test-windows.sh NATIVE_BUILD_DIR WINDOWS_BUILD_DIR
set -euo pipefail
native=$(realpath "$1")
cross=$(realpath "$2")
compare="$(dirname "$(realpath "$0")")/compare-audio.py"

wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
export WINEPREFIX="$cross/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work="$cross/wine-test"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# Wine's audio goes to ALSA's "default", which writes the raw stream into a file and discards it.
cat > asound.conf <<CONF
pcm.!default {
    type file
    slave.pcm { type null }
    file "$work/player.raw"
    format "raw"
}
CONF
export ALSA_CONFIG_PATH="$work/asound.conf"
started=$SECONDS
step() { echo "== $1 ($((SECONDS - started)) s)"; }

if [ ! -d "$WINEPREFIX" ]; then
    step "creating the Wine prefix"
    "$wine" wineboot -i > wineboot.log 2>&1 || { cat wineboot.log; exit 1; }
fi

step "unit tests under Wine"
"$wine" "$cross/tests/tonegraph_tests.exe" --gtest_brief=1 2>&1 | tail -n 5
status=${PIPESTATUS[0]}
[ "$status" = 0 ] || { echo "FAIL: the unit tests exited with $status"; exit 1; }

step "render, native and under Wine"
"$native/tonegraph-render" -o native.wav
"$wine" "$cross/tonegraph-render.exe" -o windows.wav
if cmp -s native.wav windows.wav; then
    echo "the renders are identical"
fi
python3 "$compare" native.wav windows.wav

step "player under Wine"
set +e
timeout 1800 "$wine" "$cross/tonegraph.exe" > player.out 2> player.err
status=$?
set -e
cat player.out
[ "$status" = 0 ] || { echo "FAIL: the player exited with $status"; cat player.err; exit 1; }
grep -q "^tonegraph$" player.out || { echo "FAIL: no credits text"; exit 1; }
if grep -q "Couldn't open DirectSound!" player.out; then
    echo "Wine offers no sound device here: the player reported it and exited with 0"
    cat player.err
else
    python3 - player.raw <<'PY'
import array, sys
data = open(sys.argv[1], "rb").read()
samples = array.array("f")
samples.frombytes(data[:len(data) // 4 * 4])
peak = max((abs(x) for x in samples), default=0.0)
print(f"captured {len(data)} bytes of 32-bit float samples, peak {peak:.3f}")
sys.exit(0 if 0.01 < peak <= 1.0 else 1)
PY
fi
step "done"
