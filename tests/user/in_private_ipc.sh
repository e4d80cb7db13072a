#!/bin/sh
# Runs a test binary in an IPC namespace of its own, so that its segments
# and semaphores never meet a real executor's (as root, or as a user
# through a user namespace).
if [ "$(id -u)" = 0 ]; then exec unshare --ipc "$@"; fi
exec unshare --map-root-user --ipc "$@"
