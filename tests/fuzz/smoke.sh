#!/bin/sh
# The ctest entry of one fuzz target: SCRATCH BINARY SECONDS SEEDS REGRESSIONS. Replays
# the seeds and every input that once failed, then fuzzes for SECONDS; new inputs go to
# SCRATCH, never to the committed folders.
scratch=$1 binary=$2 seconds=$3 seeds=$4 regressions=$5
rm -rf "$scratch" && mkdir -p "$scratch/corpus" "$scratch/artifacts" || exit 1
set -- "$scratch/corpus" "$seeds"
[ -d "$regressions" ] && set -- "$@" "$regressions"
exec "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1 \
  -artifact_prefix="$scratch/artifacts/" "$@"
