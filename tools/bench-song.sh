#!/usr/bin/env bash
# Runs the song's benchmarks and prints its three speed figures, one a line: the whole song on one
# core (x realtime), the speed-up of two cores over one, and the player's start to first fill.
#   tools/bench-song.sh build/bench/tonegraph_bench
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: tools/bench-song.sh TONEGRAPH_BENCH" >&2
    exit 2
fi
json=$("$1" --benchmark_filter='^BM_(WholeSongOnOneCore|WholeSongOnTwoCores|StartToFirstFill)/' \
            --benchmark_format=json)
# The JSON output holds one field a line: a benchmark's name comes before its counters.
figure() {
    awk -v bench="\"$1/" -v field="\"$2\":" '
        index($0, "\"name\": " bench) { inside = 1 }
        inside && $1 == field { gsub(/,/, "", $2); print $2; exit }' <<<"$json"
}
failed=$(grep -o '"error_message": "[^"]*"' <<<"$json" || true)
if [ -n "$failed" ]; then
    echo "a song benchmark failed: $failed" >&2
    exit 1
fi
LC_ALL=C printf 'one core: %.1fx realtime (the whole song, %.1f s of music in %.2f s)\n' \
    "$(figure BM_WholeSongOnOneCore xRealtime)" "$(figure BM_WholeSongOnOneCore songSeconds)" \
    "$(figure BM_WholeSongOnOneCore cpuSeconds)"
LC_ALL=C printf 'two cores: %.2fx one core (%.2f s against %.2f s, the same samples)\n' \
    "$(figure BM_WholeSongOnTwoCores speedUp)" "$(figure BM_WholeSongOnTwoCores twoCoreSeconds)" \
    "$(figure BM_WholeSongOnTwoCores oneCoreSeconds)"
LC_ALL=C printf 'start to first fill: %.2f s on %.0f threads (build %.3f s, then 47.55 s of music)\n' \
    "$(figure BM_StartToFirstFill startToFirstSoundSeconds)" "$(figure BM_StartToFirstFill renderThreads)" \
    "$(figure BM_StartToFirstFill buildSeconds)"
