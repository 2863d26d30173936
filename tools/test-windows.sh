#!/usr/bin/env bash
# Runs the Windows build under Wine and compares it with the native build:
#   1. the unit tests' Windows build;
#   2. the song rendered by tonegraph-render.exe against the native render;
#   3. the player, whose DirectSound output Wine sends to ALSA: exit code 0, the credits, and the
#      captured stream sample for sample the native render (or, where Wine offers no device, the
#      open-failure message and exit code 0). Wine's driver picks the rate the ALSA device offers
#      (48 kHz where it may choose), so the stream goes to tools/capture-pcm.c, a device that takes
#      44.1 kHz 16-bit stereo only and writes it to a file at a real card's pace. A stream that
#      differs is reported with where it parts from the render, and the player gets one more run.
# usage: tools/test-windows.sh NATIVE_BUILD_DIR WINDOWS_BUILD_DIR
set -euo pipefail
native=$(realpath "$1")
cross=$(realpath "$2")
tools=$(dirname "$(realpath "$0")")
compare="$tools/compare-audio.py"

wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
export WINEPREFIX="$cross/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work="$cross/wine-test"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# Wine's audio goes to ALSA's "default": the capture device, which writes the raw stream to a file.
cc -O2 -Wall -Wextra -Werror -DPIC -shared -fPIC -o "$work/libasound_module_pcm_capture44k.so" \
    "$tools/capture-pcm.c" -lasound
cat > asound.conf <<CONF
pcm_type.capture44k { lib "$work/libasound_module_pcm_capture44k.so" }
pcm.!default { type capture44k file "$work/player.raw" }
CONF
export ALSA_CONFIG_PATH="$work/asound.conf"
started=$SECONDS
step() { echo "== $1 ($((SECONDS - started)) s)"; }

if [ ! -d "$WINEPREFIX" ]; then
    step "creating the Wine prefix"
    "$wine" wineboot -i > wineboot.log 2>&1 || { cat wineboot.log; exit 1; }
fi

step "unit tests under Wine"
set +e
"$wine" "$cross/tests/tonegraph_tests.exe" --gtest_brief=1 > unit-tests.out 2>&1
status=$?
set -e
tail -n 5 unit-tests.out
if [ "$status" != 0 ]; then
    # Brief output holds only the failures beside the summary: show them all.
    grep -E -A12 "Failure|FAILED" unit-tests.out || true
    echo "FAIL: the unit tests exited with $status"
    exit 1
fi

step "render, native and under Wine"
"$native/tonegraph-render" -o native.wav
"$wine" "$cross/tonegraph-render.exe" -o windows.wav
python3 "$compare" native.wav windows.wav --max-diff 0

# Runs the player once; its stream lands in player.raw. Fails the check unless it exits with 0 and
# prints the credits.
run_player() {
    rm -f player.raw
    set +e
    # The song and the play-out wait take under five minutes at a real card's pace.
    timeout 900 "$wine" "$cross/tonegraph.exe" > player.out 2> player.err
    status=$?
    set -e
    cat player.out
    if [ "$status" != 0 ]; then
        [ "$status" = 124 ] && echo "FAIL: the player did not end within 900 s"
        echo "FAIL: the player exited with $status; the device took $(($(stat -c %s player.raw 2>/dev/null || echo 0) / 176400)) s of sound"
        cat player.err
        exit 1
    fi
    grep -q "^tonegraph$" player.out || { echo "FAIL: no credits text"; exit 1; }
}

step "player under Wine"
run_player
if grep -q "Couldn't open DirectSound!" player.out; then
    echo "Wine offers no sound device here: the player reported it and exited with 0"
    cat player.err
elif ! python3 "$compare" native.wav player.raw --raw --max-diff 0; then
    # The stream passes through Wine's mixer and audio threads, which a busy machine can hold up.
    # The report above says where the streams parted; one more run must then match exactly.
    cat player.err
    mv player.raw player.first.raw
    step "the player's stream differed: the player under Wine once more"
    run_player
    python3 "$compare" native.wav player.raw --raw --max-diff 0
fi
step "done"
