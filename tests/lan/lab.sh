# SPDX-License-Identifier: Apache-2.0
# Sourced by cases.sh (and bench/lan.sh) inside the outer private namespace:
# the networks, the host, the units and the faults of the LAN lab. The shell
# has no local variables: the functions' own start with lab_ or are set
# before use.
#
# Network A is 198.18.0.0/24 on bridge brA, network B 198.19.0.0/24 on brB;
# the host namespace has ethA (198.18.0.1) and ethB (198.19.0.1), joined to
# the bridges at ports hostA and hostB. A unit NAME lives in namespace NAME,
# its eth0 joined at port b-NAME. The caller sets work (a directory) and
# kivsim (the program).
lab_units=""

# The first act: a namespace with any interface but lo is not ours to fill.
lab_require_private() {
  ip link set lo up
  links=$(ip -o link show | awk -F': ' '{print $2}' | tr '\n' ' ')
  if [ "$links" != "lo " ]; then
    echo "lan: not a private network namespace (links: $links); stopping" >&2
    exit 1
  fi
  # ip netns keeps its namespaces under /run/netns: a tmpfs of this mount
  # namespace's own, which vanishes with it.
  if ! { mkdir -p /run/netns 2>/dev/null && mount -t tmpfs lan-netns /run/netns; }; then
    mount -t tmpfs lan-run /run && mkdir -p /run/netns
  fi
}

# Each frame one datagram: no segmentation or coalescing offloads, so that
# a rule that drops a frame drops one datagram.
lab_no_offloads() { # namespace ("" for the outer one), interface
  if ! ${1:+ip netns exec "$1"} ethtool -K "$2" tso off gso off gro off tx off rx off >/dev/null; then
    echo "lan: the offloads of $2 stay on; stopping" >&2
    exit 1
  fi
}

# Ephemeral ports below the units' and the library's (tests/netns-run.sh).
lab_ns() { # name
  ip netns add "$1"
  ip -n "$1" link set lo up
  ip netns exec "$1" sh -c 'echo "32768 52199" > /proc/sys/net/ipv4/ip_local_port_range'
}

# A veth from namespace NS (interface IF, address ADDR/24) to bridge BR at PORT.
lab_link() { # ns, if, addr, bridge, port
  ip link add "$5" type veth peer name "$2" netns "$1"
  lab_no_offloads "" "$5"
  lab_no_offloads "$1" "$2"
  ip link set "$5" master "$4" up
  ip -n "$1" addr add "$3/24" dev "$2"
  ip -n "$1" link set "$2" up
}

lab_networks() {
  for n in A B; do
    ip link add "br$n" type bridge forward_delay 0 stp_state 0
    ip link set "br$n" up
  done
  nft add table bridge lab
  nft add chain bridge lab faults '{ type filter hook forward priority 0; }'
  lab_ns host
  lab_link host ethA 198.18.0.1 brA hostA
  lab_link host ethB 198.19.0.1 brB hostB
  # A library bound to any address sends its broadcast where the default
  # route points: network A.
  ip -n host route add default dev ethA
}

# Starts a unit of kivsim at ADDR in a namespace of its own on network NET;
# it is there once kivsim has printed it. The rest are kivsim's options.
lab_unit() { # name, net, addr, kivsim options...
  name=$1
  net=$2
  addr=$3
  shift 3
  lab_place "$name" "$net" "$addr"
  lab_start_sim "$name" "$addr" "$@"
}

# A unit's namespace NAME, its eth0 at ADDR on network NET.
lab_place() { # name, net, addr
  lab_ns "$1"
  lab_link "$1" eth0 "$3" "br$2" "b-$1"
}

lab_start_sim() { # name, addr, kivsim options...
  name=$1
  addr=$2
  shift 2
  lab_start "$name" "$kivsim" --allow-any --addr "$addr" --duration "${lab_sim_s:-240}" "$@"
}

# Runs a unit's program in its namespace NAME, its output in WORK/sim-NAME.log
# (there before the program starts, for the waits to read), stopped with the
# units.
lab_start() { # name, command...
  lab_name=$1
  shift
  : >"$work/sim-$lab_name.log"
  ip netns exec "$lab_name" "$@" >"$work/sim-$lab_name.log" 2>&1 &
  echo "$!" >"$work/sim-$lab_name.pid"
  lab_units="$lab_units $lab_name"
}

lab_wait_sims() { # names...
  for name in "$@"; do
    lab_i=0
    until grep -q '^kivsim: unit ' "$work/sim-$name.log"; do
      lab_i=$((lab_i + 1))
      if [ "$lab_i" -gt 200 ] || ! kill -0 "$(cat "$work/sim-$name.pid")" 2>/dev/null; then
        echo "lan: kivsim $name did not start" >&2
        cat "$work/sim-$name.log" >&2
        return 1
      fi
      sleep 0.05
    done
  done
}

lab_stop_sim() { # name
  pid=$(cat "$work/sim-$1.pid" 2>/dev/null || true)
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -f "$work/sim-$1.pid"
  fi
}

lab_stop_units() {
  for name in $lab_units; do lab_stop_sim "$name"; done
  # A namespace goes away in the background; its veth is deleted now, so
  # that the next case may take the name at once.
  for name in $lab_units; do
    ip link del "b-$name" 2>/dev/null || true
    ip netns del "$name" 2>/dev/null || true
  done
  lab_units=""
}

# Loss in the bridge, at the host's port of network A, each direction on
# its own: "in" is what the host receives, "out" what it sends.
lab_rule() { # direction (in, out, both), nft statement...
  dir=$1
  shift
  case $dir in
    in | both) nft add rule bridge lab faults oifname hostA "$@" ;;
  esac
  case $dir in
    out | both) nft add rule bridge lab faults iifname hostA "$@" ;;
  esac
}

lab_random_loss() { lab_rule "$1" numgen random mod 100 '<' "$2" counter drop; }

# Bursts: LEN frames in a row out of every PERIOD, from the middle of each
# period, so that the discovery of a case is not always the one hit.
lab_burst_loss() { lab_rule "$1" numgen inc mod "$3" "$(($3 / 2))-$(($3 / 2 + $2 - 1))" counter drop; }

# Frames the loss rules dropped since they were set: a case whose loss
# struck nothing tested nothing.
lab_dropped() {
  nft list chain bridge lab faults | grep -o 'packets [0-9]*' | awk '{ n += $2 } END { print n + 0 }'
}

lab_partition() { lab_rule both drop; }

lab_clear_faults() { nft flush chain bridge lab faults; }

# Delay and jitter of the host's link to network A, both ways: the host's
# port moves to a bridge of its own with tap lanD0, which vde_switch serves;
# wirefilter joins that switch to tap lanD1 on brA, holding each frame back
# by MS (+- JITTER, uniform). wirefilter counts in whole milliseconds, down:
# 1 +- 0.5 holds each frame 0 or 1 ms each way, so frames overtake one
# another (round trips of 0.1 to 2.5 ms, median 1.2, measured with a UDP
# echo across it); 1 +- 0 is 1 ms each way (2.3 ms round trips).
# Tap queues deep enough for a burst at full rate: with the default 1000
# the tap, not the delay, drops most of a fast read.
lab_delay() { # ms, jitter ms
  vde=$work/vde
  mkdir -p "$vde"
  ip link add brD type bridge forward_delay 0 stp_state 0
  ip link set brD up
  for t in lanD0 lanD1; do
    ip tuntap add "$t" mode tap
    ip link set "$t" txqueuelen 10000
    lab_no_offloads "" "$t"
  done
  ip link set lanD0 master brD up
  ip link set lanD1 master brA up
  ip link set hostA nomaster
  ip link set hostA master brD up
  vde_switch --daemon --hub --tap lanD0 --sock "$vde/switch" --pidfile "$vde/switch.pid" \
    </dev/null >"$vde/switch.log" 2>&1
  lab_i=0
  until [ -S "$vde/switch/ctl" ] || [ "$lab_i" -gt 100 ]; do lab_i=$((lab_i + 1)); sleep 0.05; done
  setsid -f sh -c 'echo $$ >"$2/wirefilter.pid"; sleep infinity | exec wirefilter -v "$2/switch:tap://lanD1" -d "$1"' \
    delay "$1+$2" "$vde" </dev/null >"$vde/wirefilter.log" 2>&1
}

lab_undelay() {
  vde=$work/vde
  for p in "$vde/wirefilter.pid" "$vde/switch.pid"; do
    [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null || true
  done
  # The pipe's sleep goes with its group.
  [ -f "$vde/wirefilter.pid" ] && kill -- "-$(cat "$vde/wirefilter.pid")" 2>/dev/null || true
  rm -f "$vde/wirefilter.pid" "$vde/switch.pid"
  ip link set hostA nomaster 2>/dev/null || true
  ip link set hostA master brA up 2>/dev/null || true
  for t in lanD0 lanD1 brD; do ip link del "$t" 2>/dev/null || true; done
}
