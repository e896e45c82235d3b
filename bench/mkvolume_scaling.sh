#!/bin/bash
# How mkvolume's time and memory grow with the tree: host trees of 3,000, 20,000 and
# 200,000 small text files in 20 directories (and 20,000 in one), and one file of
# 256 MiB, each made into a volume RUNS times; prints the median time, the time per
# file, the peak resident size, and the ratios of the per-file times (1.0 is linear).
# Not part of the tests.
#
#     bash bench/mkvolume_scaling.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: mkvolume_scaling.sh BUILD_DIR}
mkvolume=$build/tools/mkvolume/mkvolume
timer=$build/bench/odscp_time_run
runs=${RUNS:-5}
[ -x "$mkvolume" ] && [ -x "$timer" ] || {
    echo "build $mkvolume and $timer first" >&2
    exit 1
}

scratch=$(mktemp -d /tmp/mkvolume-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# make_tree DIR DIRECTORIES FILES_PER_DIRECTORY
make_tree() {
    local dir=$1 dirs=$2 per=$3 d i
    for ((d = 0; d < dirs; d++)); do
        mkdir -p "$dir/D$d"
        for ((i = 0; i < per; i++)); do
            echo "line $i of directory $d" >"$dir/D$d/F$i.TXT"
        done
    done
}

# measure DIR RUNS: runs mkvolume on DIR RUNS times (after one warm-up) and prints the
# median wall-clock time in ns and the largest peak resident size in KiB.
measure() {
    local dir=$1 n=$2 times=() rss=0 r ns kib status
    "$mkvolume" "$dir" "$scratch/volume.img"
    for ((r = 0; r < n; r++)); do
        "$timer" "$scratch/result" "$mkvolume" "$dir" "$scratch/volume.img"
        read -r ns kib status <"$scratch/result"
        [ "$status" = 0 ] || { echo "mkvolume failed on $dir" >&2; exit 1; }
        times+=("$ns")
        ((kib > rss)) && rss=$kib
    done
    echo "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((n + 1) / 2))p") $rss"
}

make_tree "$scratch/t3k" 20 150
make_tree "$scratch/t20k" 20 1000
make_tree "$scratch/t20k1" 1 20000
make_tree "$scratch/t200k" 20 10000
mkdir -p "$scratch/big"
head -c $((256 << 20)) /dev/urandom >"$scratch/big/BIG.DAT"

read -r small small_rss < <(measure "$scratch/t3k" "$runs")
read -r large large_rss < <(measure "$scratch/t20k" "$runs")
read -r flat flat_rss < <(measure "$scratch/t20k1" "$runs")
read -r huge huge_rss < <(measure "$scratch/t200k" "$(((runs + 1) / 2))")
read -r big big_rss < <(measure "$scratch/big" "$(((runs + 1) / 2))")
rm -rf "$scratch/t200k" "$scratch/big"
awk -v s="$small" -v l="$large" -v f="$flat" -v h="$huge" -v b="$big" \
    -v sr="$small_rss" -v lr="$large_rss" -v fr="$flat_rss" -v hr="$huge_rss" -v br="$big_rss" 'BEGIN {
    printf "%-34s %10s %14s %14s\n", "tree", "median s", "us per file", "peak RSS MiB"
    printf "%-34s %10.3f %14.1f %14.1f\n", "3,000 files in 20 directories", s / 1e9, s / 3000 / 1e3, sr / 1024
    printf "%-34s %10.3f %14.1f %14.1f\n", "20,000 files in 20 directories", l / 1e9, l / 20000 / 1e3, lr / 1024
    printf "%-34s %10.3f %14.1f %14.1f\n", "20,000 files in 1 directory", f / 1e9, f / 20000 / 1e3, fr / 1024
    printf "%-34s %10.3f %14.1f %14.1f\n", "200,000 files in 20 directories", h / 1e9, h / 200000 / 1e3, hr / 1024
    printf "%-34s %10.3f %14s %14.1f\n", "one file of 256 MiB", b / 1e9, "", br / 1024
    r = (l / 20000) / (s / 3000)
    q = (h / 200000) / (l / 20000)
    printf "per-file time ratio, 20,000 / 3,000 files: %.2f; 200,000 / 20,000 files: %.2f (1.0 is linear)\n", r, q
    printf "peak RSS per file at 200,000 files: %.0f bytes\n", (hr - sr) * 1024 / (200000 - 3000)
    printf "SUMMARY mkvolume_20000_files %.3f s: %s (target under 5 s)\n", l / 1e9, l < 5e9 ? "met" : "MISSED"
    printf "SUMMARY mkvolume_200000_files_rss %.0f MiB: %s (target under 200 MiB)\n", hr / 1024, hr < 200 * 1024 ? "met" : "MISSED"
    printf "SUMMARY mkvolume_256_MiB_file_rss %.0f MiB: %s (target under 32 MiB)\n", br / 1024, br < 32 * 1024 ? "met" : "MISSED"
}'
