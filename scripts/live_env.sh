# Sourced by the live scripts (demo, live benchmark): builds the host, the
# module and the command tool in build tree "$dir" under "$root", and loads
# the live topology libraries pointed at them.
echo "== building the host, the module and the command tool ($dir)"
cmake -S "$root" -B "$root/$dir" -G Ninja >/dev/null
cmake --build "$root/$dir" -j "$(nproc)" --target oxazt-host oxazt oxazt_cmd >/dev/null

export TOPO_HOST="$root/$dir/khost/oxazt-host"
export LB_MODULE="$root/$dir/kernel/oxazt.so"
export LB_CMD="$root/$dir/tools/oxazt_cmd"
source "$root/tests/live/lib/topology.sh"
source "$root/tests/live/lib/balancer.sh"
