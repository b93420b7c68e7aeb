#!/bin/sh
# The oracle's QUIC client and server on 127.0.0.1 with udp_impair between
# them, one scenario per run:
#   lossy_echo  5 % loss and 5 % reordering each way, some duplicates, delay
#               and jitter; four 1 MiB streams are echoed and verified on
#               both ends, and the forwarder's counters must show that it
#               really did drop, reorder and duplicate.
#   outage      both directions cut for 1 s mid-transfer, well inside the
#               idle time-out: the transfer resumes and completes.
#   idle_cut    both directions cut for good mid-transfer: both ends give
#               up on the idle time-out, silently (no CONNECTION_CLOSE).
# Every wait is bounded: each program has its own time limit and runs under
# timeout(1), and whatever is left is killed on the way out.
#
# usage: run_oracle.sh SCENARIO UDP_IMPAIR SERVER_PROGRAM CLIENT_PROGRAM
set -u
scenario=$1
impair=$2
server=$3
client=$4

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
  echo "FAIL ($scenario): $*"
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

# Per scenario: impairments, traffic, idle time-out, expected exit codes.
idle=10
streams=4
bytes=1M
want_rc=0
case $scenario in
  lossy_echo)
    impair_args="--loss 0.05 --reorder 0.05 --dup 0.01 --delay-ms 5 --jitter-ms 2 --seed 1" ;;
  outage)
    impair_args="--delay-ms 2 --blackhole-after 300 --blackhole-for-ms 1000"
    idle=5 ;;
  idle_cut)
    impair_args="--delay-ms 2 --blackhole-after 200"
    idle=2 streams=1 bytes=8M want_rc=1 ;;
  *) fail "unknown scenario" ;;
esac
server_expect=
[ "$want_rc" -eq 0 ] && server_expect="--expect-streams $streams --expect-bytes $bytes --expect-close-code 3"

# shellcheck disable=SC2086
timeout -k 2 80 "$server" --once --max-time 75 --idle-timeout $idle --key $server_seed \
  --mode echo $server_expect \
  --port-file "$work/server.port" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
server_port=$(wait_port "$work/server.port" "$server_pid" server)

# shellcheck disable=SC2086
timeout -k 2 80 "$impair" --listen 127.0.0.1:0 --target "127.0.0.1:$server_port" $impair_args \
  --max-time 75 --port-file "$work/impair.port" >"$work/impair.out" 2>"$work/impair.err" &
impair_pid=$!
impair_port=$(wait_port "$work/impair.port" "$impair_pid" udp_impair)

timeout -k 2 70 "$client" --connect "127.0.0.1:$impair_port" --peer-key "$server_key" --key $client_seed \
  --timeout 60 --idle-timeout $idle --mode echo --streams $streams --bytes $bytes --close-code 3 \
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

[ "$client_rc" -eq "$want_rc" ] || fail "client exited $client_rc, expected $want_rc"
[ "$server_rc" -eq "$want_rc" ] || fail "server exited $server_rc, expected $want_rc"

client_line=$(grep '^quic_oracle_client streams=' "$work/client.out")
server_line=$(grep '^quic_oracle_server connection ' "$work/server.out")
[ -n "$client_line" ] || fail "no client summary"
[ -n "$server_line" ] || fail "no server summary"
expect() {  # expect WHERE LINE TEXT: the line contains TEXT
  case $2 in
    *"$3"*) ;;
    *) fail "$1 line lacks '$3'" ;;
  esac
}
if [ "$want_rc" -eq 0 ]; then
  expect client "$client_line" "streams=4 bytes_sent=4194304 bytes_received=4194304"
  expect client "$client_line" "verified=yes"
  expect server "$server_line" "streams=4 bytes_sent=4194304 bytes_received=4194304"
  expect server "$server_line" "close_received=app:3 "
  expect server "$server_line" "verified=yes"
else
  for who in client server; do
    line=$client_line
    [ $who = server ] && line=$server_line
    expect $who "$line" "close_sent=none close_received=idle"
    expect $who "$line" 'error="idle timeout"'
  done
fi

# field LINE NAME: the value of NAME=... in LINE
field() { printf '%s\n' "$1" | sed -n "s/.* $2=\([0-9]*\).*/\1/p"; }
for dir in forward reverse; do
  line=$(grep "^udp_impair stats $dir " "$work/impair.out")
  [ -n "$line" ] || fail "no $dir stats from udp_impair"
  echo "$line"
  offered=$(field "$line" offered)
  case $scenario in
    lossy_echo)
      for name in dropped_loss reordered duplicated; do
        v=$(field "$line" $name)
        [ -n "$v" ] && [ "$v" -gt 0 ] || fail "udp_impair $dir $name is '$v'"
      done
      # Loss near 5 %: well inside 2 % .. 10 % for the thousands of
      # datagrams an echo of 4 MiB takes.
      lost=$(field "$line" dropped_loss)
      [ "$offered" -gt 1000 ] || fail "only $offered datagrams went $dir"
      [ $((lost * 100)) -ge $((offered * 2)) ] && [ $((lost * 100)) -le $((offered * 10)) ] ||
        fail "$dir lost $lost of $offered" ;;
    outage)
      # The client's side surely sent into the cut; the server's may not have.
      [ $dir = forward ] && { [ "$(field "$line" dropped_blackhole)" -gt 0 ] || fail "nothing fell into the cut"; } ;;
    idle_cut)
      [ "$(field "$line" delivered)" -le 200 ] || fail "more than 200 datagrams went $dir"
      [ $dir = forward ] && { [ "$(field "$line" dropped_blackhole)" -gt 0 ] || fail "nothing fell into the cut"; } ;;
  esac
done
echo "ok ($scenario): $client_line"
exit 0
