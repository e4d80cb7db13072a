#!/usr/bin/env bash
# The main job: the load balancer at work on live traffic between network
# namespaces (see scripts/demo.sh). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/demo.sh "$@"
