#!/bin/sh
# The oracle's QUIC client and server on 127.0.0.1 with udp_impair between
# them: 5 % loss and 5 % reordering each way, some duplicates, delay and
# jitter.  Four 1 MiB streams are echoed and verified on both ends, and the
# forwarder's counters must show that it really did drop, reorder and
# duplicate.  Every wait is bounded: each program has its own time limit
# and runs under timeout(1), and whatever is left is killed on the way out.
#
# usage: run_oracle.sh UDP_IMPAIR SERVER_PROGRAM CLIENT_PROGRAM
set -u
impair=$1
server=$2
client=$3

work=$(mktemp -d)
server_pid=
impair_pid=
stop() {  # stop PID: TERM, then KILL if it lingers
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || return 0
  i=0
  while kill -0 "$1" 2>/dev/null && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done
  kill -9 "$1" 2>/dev/null
  return 0
}
cleanup() {
  stop "$impair_pid"
  stop "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

fail() {
  echo "FAIL: $*"
  for f in server.out server.err impair.out impair.err client.out client.err; do
    [ -s "$work/$f" ] && { echo "--- $f"; tail -n 20 "$work/$f"; }
  done
  exit 1
}

wait_port() {  # wait_port FILE PID WHAT
  i=0
  while [ ! -s "$1" ]; do
    i=$((i + 1))
    [ $i -gt 100 ] && fail "$3 did not start within 10 s"
    kill -0 "$2" 2>/dev/null || fail "$3 exited before listening"
    sleep 0.1
  done
  cat "$1"
}

server_seed=1111111111111111111111111111111111111111111111111111111111111111
client_seed=2222222222222222222222222222222222222222222222222222222222222222
server_key=$("$server" --key $server_seed --keygen | sed -n 's/.* key=\([0-9a-f]*\) .*/\1/p')
[ ${#server_key} -eq 64 ] || fail "could not derive the server key"

timeout -k 2 80 "$server" --once --max-time 75 --idle-timeout 10 --key $server_seed \
  --mode echo --expect-streams 4 --expect-bytes 1M --expect-close-code 3 \
  --port-file "$work/server.port" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
server_port=$(wait_port "$work/server.port" "$server_pid" server)

timeout -k 2 80 "$impair" --listen 127.0.0.1:0 --target "127.0.0.1:$server_port" \
  --loss 0.05 --reorder 0.05 --dup 0.01 --delay-ms 5 --jitter-ms 2 --seed 1 \
  --max-time 75 --port-file "$work/impair.port" >"$work/impair.out" 2>"$work/impair.err" &
impair_pid=$!
impair_port=$(wait_port "$work/impair.port" "$impair_pid" udp_impair)

timeout -k 2 70 "$client" --connect "127.0.0.1:$impair_port" --peer-key "$server_key" --key $client_seed \
  --timeout 60 --idle-timeout 10 --mode echo --streams 4 --bytes 1M --close-code 3 \
  >"$work/client.out" 2>"$work/client.err"
client_rc=$?

i=0
while kill -0 "$server_pid" 2>/dev/null && [ $i -lt 150 ]; do sleep 0.1; i=$((i + 1)); done
stop "$server_pid"
wait "$server_pid"
server_rc=$?
server_pid=
# The forwarder prints its counters when told to stop.
stop "$impair_pid"
wait "$impair_pid"
impair_pid=

[ "$client_rc" -eq 0 ] || fail "client exited $client_rc"
[ "$server_rc" -eq 0 ] || fail "server exited $server_rc"

client_line=$(grep '^quic_oracle_client streams=' "$work/client.out")
server_line=$(grep '^quic_oracle_server connection ' "$work/server.out")
expect() {  # expect WHERE LINE TEXT: the line contains TEXT
  case $2 in
    *"$3"*) ;;
    *) fail "$1 line lacks '$3'" ;;
  esac
}
expect client "$client_line" "streams=4 bytes_sent=4194304 bytes_received=4194304"
expect client "$client_line" "verified=yes"
expect server "$server_line" "streams=4 bytes_sent=4194304 bytes_received=4194304"
expect server "$server_line" "close_received=app:3 "
expect server "$server_line" "verified=yes"

# field LINE NAME: the value of NAME=... in LINE
field() { printf '%s\n' "$1" | sed -n "s/.* $2=\([0-9]*\).*/\1/p"; }
for dir in forward reverse; do
  line=$(grep "^udp_impair stats $dir " "$work/impair.out")
  [ -n "$line" ] || fail "no $dir stats from udp_impair"
  offered=$(field "$line" offered)
  for name in dropped_loss reordered duplicated; do
    v=$(field "$line" $name)
    [ -n "$v" ] && [ "$v" -gt 0 ] || fail "udp_impair $dir $name is '$v'"
  done
  # Loss near 5 %: well inside 2 % .. 10 % for the thousands of datagrams an
  # echo of 4 MiB takes.
  lost=$(field "$line" dropped_loss)
  [ "$offered" -gt 1000 ] || fail "only $offered datagrams went $dir"
  [ $((lost * 100)) -ge $((offered * 2)) ] && [ $((lost * 100)) -le $((offered * 10)) ] ||
    fail "$dir lost $lost of $offered"
  echo "$line"
done
echo "ok: $client_line"
exit 0
