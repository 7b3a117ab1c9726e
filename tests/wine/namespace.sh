# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts that run Windows programs under Wine in a private
# network namespace (in-netns.sh, bench/wine-read.sh, bench/wine-bare-recv.sh):
# the prefix made once, the namespace check, and a wineserver of their own
# for a copy of the prefix, started and checked inside the namespace. Wine makes a program's sockets inside
# wineserver, so a server outside would send the DLL's broadcasts on the
# machine's own network.
#
# The caller sets mode (its name in messages), work (WORK/prefix is the
# prepared prefix), dir (where the copy goes) and say().
wineserver_pid=""
server_dir=""

# Makes the prefix WORK/prefix for the runs to copy, outside the run's own
# namespace: in a namespace of its own too, since wineboot starts Wine's
# services.
prepare_prefix() {
  timeout 240 unshare -rn sh -c 'ip link set lo up && WINEPREFIX="$1" wineboot -i && WINEPREFIX="$1" wineserver -w' \
    prepare "$1/prefix" >"$1/wineboot.log" 2>&1 || { cat "$1/wineboot.log" >&2; exit 1; }
  prep_dir=/tmp/$(cat "$1/prefix/wineserver" 2>/dev/null || true)
  case $prep_dir in /tmp/wine-?*) rm -rf "$prep_dir" ;; esac
}

require_private_netns() {
  ip link set lo up
  # Ephemeral ports below the units' and the library's ports (netns-run.sh).
  echo "32768 52199" > /proc/sys/net/ipv4/ip_local_port_range
  links=$(ip -o link show | awk -F': ' '{print $2}' | tr '\n' ' ')
  if [ "$links" != "lo " ]; then
    echo "[$mode] not a private network namespace (links: $links); stopping" >&2
    exit 1
  fi
}

# Starts a wineserver for a fresh copy of the prepared prefix and checks that
# it serves this prefix from this network namespace.
start_wineserver() {
  export WINEPREFIX="$dir/prefix" WINEDEBUG=-all
  # Hard links keep the copy cheap; what Wine rewrites is copied for real,
  # and the name of the server's directory is left for this server to choose.
  cp -al "$work/prefix" "$WINEPREFIX"
  for f in system.reg user.reg userdef.reg; do cp --remove-destination "$work/prefix/$f" "$WINEPREFIX/$f"; done
  rm -f "$WINEPREFIX/wineserver"
  wineserver -f -p >"$dir/wineserver.log" 2>&1 &
  wineserver_pid=$!
  want=$(printf 'server-%x-%x' "0x$(stat -c %D "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
  i=0
  until cwd=$(readlink "/proc/$wineserver_pid/cwd") && [ "${cwd##*/}" = "$want" ] && [ -S "$cwd/socket" ]; do
    i=$((i + 1))
    if [ "$i" -gt 100 ] || ! kill -0 "$wineserver_pid" 2>/dev/null; then
      echo "[$mode] wineserver did not come up for $WINEPREFIX" >&2
      cat "$dir/wineserver.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  server_dir=${cwd%/*}
  check_wineserver
  say "wineserver $wineserver_pid serves $WINEPREFIX from this namespace ($(readlink /proc/$$/ns/net))"
}

check_wineserver() {
  if ! kill -0 "$wineserver_pid" 2>/dev/null ||
    [ "$(readlink "/proc/$wineserver_pid/ns/net")" != "$(readlink /proc/$$/ns/net)" ]; then
    echo "[$mode] the wineserver is not running in this network namespace; stopping" >&2
    exit 1
  fi
}

# The adapter the library binds to: Wine's real registry, in the view of
# 32-bit programs (a 64-bit prefix redirects HKLM\SOFTWARE for them).
bind_dll_to() { # address
  wine reg add 'HKLM\SOFTWARE\Orvantis\ZEK' /v KivNetworkAdapterIpAddress /t REG_SZ /d "$1" \
    /reg:32 /f >"$dir/reg.log" 2>&1
}

bind_dll_to_loopback() { bind_dll_to 127.0.0.1; }

# With CPUS (a taskset list) given, pins the wineserver's threads there and
# sets pin to the prefix that puts a program on the same CPUs; a Winsock
# call is a round trip to the server, which costs far less on one CPU.
pin_wineserver() {
  pin=""
  if [ -n "$1" ]; then
    taskset -a -p -c "$1" "$wineserver_pid" >/dev/null
    pin="taskset -c $1"
  fi
}

stop_wineserver() {
  if [ -n "$wineserver_pid" ]; then
    wineserver -k 2>/dev/null || true
    wait "$wineserver_pid" 2>/dev/null || true
    # The server's socket directory outlives it.
    case $server_dir in /tmp/wine-?*) rm -rf "$server_dir" ;; esac
  fi
}
