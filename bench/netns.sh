#!/usr/bin/env bash
# The network of the faults bench: two agg machines and a database machine,
# each a network namespace, the database's reached from each machine over a
# veth pair of its own (run as root).
#
#   bench/netns.sh up <tag>          make <tag>-m1, <tag>-m2 and <tag>-db
#   bench/netns.sh down <tag>        end what still runs in them, remove them
#   bench/netns.sh cut <tag> <m1|m2> take the database's end of that machine's
#                                    link down: its packets are dropped
#                                    silently, as on a lost route
#   bench/netns.sh mend <tag> <m1|m2> bring it up again
#
# Machine mN is 10.231.N.2 and sees the database at 10.231.N.1. Every
# namespace has its loopback up, for the HTTP server and relays there.
set -euo pipefail
cmd=${1:?usage: netns.sh up|down|cut|mend <tag> [m1|m2]} tag=${2:?a tag}
machines=(m1 m2)

# The database's end of machine m's link.
db_end() { echo "${tag}d${1#m}"; }

case $cmd in
  up)
    ip netns add "$tag-db"
    ip -n "$tag-db" link set lo up
    for m in "${machines[@]}"; do
      n=${m#m}
      ip netns add "$tag-$m"
      ip -n "$tag-$m" link set lo up
      ip link add "${tag}$m" netns "$tag-$m" type veth peer name "$(db_end "$m")" netns "$tag-db"
      ip -n "$tag-$m" addr add "10.231.$n.2/24" dev "${tag}$m"
      ip -n "$tag-db" addr add "10.231.$n.1/24" dev "$(db_end "$m")"
      ip -n "$tag-$m" link set "${tag}$m" up
      ip -n "$tag-db" link set "$(db_end "$m")" up
    done
    ;;
  down)
    for ns in "${machines[@]/#/$tag-}" "$tag-db"; do
      ip netns list | grep -qx "$ns\( .*\)\?" || continue
      pids=$(ip netns pids "$ns")
      [[ -z $pids ]] || kill -9 $pids 2>/dev/null || true
      ip netns del "$ns"
    done
    ;;
  cut) ip -n "$tag-db" link set "$(db_end "${3:?m1 or m2}")" down ;;
  mend) ip -n "$tag-db" link set "$(db_end "${3:?m1 or m2}")" up ;;
  *) echo "netns.sh: unknown command $cmd" >&2; exit 2 ;;
esac
