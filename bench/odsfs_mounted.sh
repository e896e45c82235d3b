#!/usr/bin/env bash
# One run of a mounted row from a fresh mount: mounts IMAGE at MOUNTPOINT with
# MOUNTER (odsfs, or a peer: fuse2fs, squashfuse), runs COMMAND..., unmounts,
# and exits with COMMAND's status.
# Usage: bench/odsfs_mounted.sh MOUNTER IMAGE MOUNTPOINT COMMAND...
# MOUNT_ARGS: more arguments for MOUNTER (e.g. "-o ro"). PEAK_RSS_FILE: run
# MOUNTER in the foreground (-f) and append its peak RSS in KiB, read from
# /proc before it is unmounted, to that file; its diagnostics go to that file
# with .log added.
set -uo pipefail
mounter=$1 image=$2 mnt=$3
shift 3
read -ra more <<<"${MOUNT_ARGS:-}"
if [[ -z ${PEAK_RSS_FILE:-} ]]; then
    "$mounter" "$image" "$mnt" "${more[@]}" || exit 1 # returns once mounted, runs on in the background
else
    "$mounter" "$image" "$mnt" -f "${more[@]}" 2>>"$PEAK_RSS_FILE.log" &
    pid=$!
    for ((i = 0; i < 2000; ++i)); do
        mountpoint -q "$mnt" && break
        kill -0 "$pid" 2>/dev/null || exit 1
        sleep 0.01
    done
fi
"$@"
status=$?
if [[ -n ${PEAK_RSS_FILE:-} ]]; then
    awk '$1 == "VmHWM:" { print $2 }' "/proc/$pid/status" >>"$PEAK_RSS_FILE"
fi
fusermount3 -u "$mnt" 2>/dev/null || umount "$mnt"
[[ -z ${pid:-} ]] || wait "$pid"
exit $status
