#!/bin/sh
# Runs the oracle server and client against each other on 127.0.0.1 for one
# scenario and checks both verdicts.  Every wait is bounded: the server has
# --max-time and runs under timeout(1), the client has --timeout and
# timeout(1), and the server is killed on the way out whatever happens.
#
# usage: run_pair.sh SCENARIO SERVER_PROGRAM CLIENT_PROGRAM
set -u
scenario=$1
server=$2
client=$3

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null
    sleep 0.2
    kill -9 "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

fail() {
  echo "FAIL ($scenario): $*"
  for f in server.out server.err client.out client.err; do
    [ -s "$work/$f" ] && { echo "--- $f"; tail -n 20 "$work/$f"; }
  done
  exit 1
}

server_seed=1111111111111111111111111111111111111111111111111111111111111111
client_seed=2222222222222222222222222222222222222222222222222222222222222222
other_seed=3333333333333333333333333333333333333333333333333333333333333333
key_of() { "$server" --key "$1" --keygen | sed -n 's/.* key=\([0-9a-f]*\) .*/\1/p'; }
server_key=$(key_of $server_seed)
client_key=$(key_of $client_seed)
other_key=$(key_of $other_seed)
[ ${#server_key} -eq 64 ] && [ ${#client_key} -eq 64 ] || fail "could not derive keys"

# Per scenario: server flags, client flags, expected exit codes.
server_args=
client_args=
want_server=0
want_client=0
case $scenario in
  echo)
    server_args="--mode echo --peer-key $client_key --expect-streams 4 --expect-bytes 1M --expect-close-code 7"
    client_args="--mode echo --streams 4 --bytes 1M --close-code 7" ;;
  sink)
    # More than the initial flow-control windows, so credit must be renewed.
    server_args="--mode sink --expect-streams 2 --expect-bytes 3M --expect-close-code 0x1234"
    client_args="--mode sink --streams 2 --bytes 3M --close-code 0x1234" ;;
  many_streams)
    # More streams than the server allows at first.
    server_args="--mode echo --expect-streams 150 --expect-bytes 3000 --expect-close-code 0"
    client_args="--mode echo --streams 150 --bytes 3000 --close-code 0" ;;
  plain_io)
    # One system call per datagram on both sides, no GSO/GRO.
    server_args="--no-offload --mode echo --expect-streams 2 --expect-bytes 512K --expect-close-code 3"
    client_args="--no-offload --mode echo --streams 2 --bytes 512K --close-code 3" ;;
  small_windows)
    # Tiny fixed windows and two streams at a time: credit is renewed often.
    server_args="--mode echo --max-streams 2 --stream-window 16K --conn-window 32K --expect-streams 5 --expect-bytes 300K"
    client_args="--mode echo --streams 5 --bytes 300K --stream-window 16K --conn-window 32K" ;;
  key_update_client|key_update_server)
    # One side changes keys during the transfer (ngtcp2 spaces updates by
    # three PTOs, so one initiator keeps the count predictable).
    server_args="--mode echo --expect-streams 2 --expect-bytes 2M --expect-close-code 1"
    client_args="--mode echo --streams 2 --bytes 2M --close-code 1"
    if [ "$scenario" = key_update_client ]; then
      client_args="$client_args --key-update-every 512K"
    else
      server_args="$server_args --key-update-every 512K"
    fi ;;
  server_closes)
    # The server closes once the streams are done; the client reads the code.
    server_args="--mode echo --expect-streams 3 --expect-bytes 100K --close-code 42"
    client_args="--mode echo --streams 3 --bytes 100K --expect-close-code 42" ;;
  handshake_only)
    # No streams: the close code alone must arrive, in a 1-RTT packet.
    server_args="--expect-streams 0 --expect-close-code 99"
    client_args="--streams 0 --close-code 99" ;;
  corrupt_client)
    # One wrong byte from the client: the server's check must catch it.
    server_args="--mode sink"
    client_args="--mode sink --streams 2 --bytes 256K --corrupt-at 100000"
    want_server=1 want_client=1 ;;
  corrupt_echo)
    # One wrong byte in the echo: the client's check must catch it.
    server_args="--mode echo --corrupt-at 70000"
    client_args="--mode echo --streams 2 --bytes 256K"
    want_server=1 want_client=1 ;;
  wrong_server_key)
    client_args="--streams 1 --bytes 1K"
    server_key=$other_key
    want_server=1 want_client=1 ;;
  wrong_client_key)
    server_args="--peer-key $other_key"
    client_args="--streams 1 --bytes 1K"
    want_server=1 want_client=1 ;;
  alpn_mismatch)
    server_args="--alpn /other/1"
    client_args="--streams 1 --bytes 1K"
    want_server=1 want_client=1 ;;
  *) fail "unknown scenario" ;;
esac

# shellcheck disable=SC2086
timeout -k 2 30 "$server" --once --max-time 25 --idle-timeout 5 --key $server_seed \
  --port-file "$work/port" $server_args >"$work/server.out" 2>"$work/server.err" &
server_pid=$!

i=0
while [ ! -s "$work/port" ]; do
  i=$((i + 1))
  [ $i -gt 100 ] && fail "server did not start within 10 s"
  kill -0 "$server_pid" 2>/dev/null || fail "server exited before listening"
  sleep 0.1
done
port=$(cat "$work/port")

# shellcheck disable=SC2086
timeout -k 2 30 "$client" --connect "127.0.0.1:$port" --peer-key "$server_key" --key $client_seed \
  --timeout 20 --idle-timeout 5 $client_args >"$work/client.out" 2>"$work/client.err"
client_rc=$?

wait "$server_pid"
server_rc=$?
server_pid=

[ "$client_rc" -eq "$want_client" ] || fail "client exited $client_rc, expected $want_client"
[ "$server_rc" -eq "$want_server" ] || fail "server exited $server_rc, expected $want_server"

client_line=$(grep '^quic_oracle_client streams=' "$work/client.out")
server_line=$(grep '^quic_oracle_server connection ' "$work/server.out")
[ -n "$client_line" ] || fail "no client summary"
[ -n "$server_line" ] || fail "no server summary"

expect() {  # expect WHERE TEXT: the summary line contains TEXT
  case $2 in
    *"$3"*) ;;
    *) fail "$1 summary lacks '$3'" ;;
  esac
}
case $scenario in
  echo)
    expect client "$client_line" "streams=4 bytes_sent=4194304 bytes_received=4194304"
    expect client "$client_line" "close_sent=app:7 "
    expect client "$client_line" "verified=yes"
    expect server "$server_line" "streams=4 bytes_sent=4194304 bytes_received=4194304"
    expect server "$server_line" "peer_key=$client_key"
    expect server "$server_line" "alpn=/ruvo-bytes/4"
    expect server "$server_line" "close_received=app:7 "
    expect server "$server_line" "verified=yes" ;;
  sink)
    expect client "$client_line" "streams=2 bytes_sent=6291456 bytes_received=0"
    expect server "$server_line" "bytes_sent=0 bytes_received=6291456"
    expect server "$server_line" "close_received=app:4660 "
    expect server "$server_line" "verified=yes" ;;
  many_streams)
    expect client "$client_line" "streams=150 bytes_sent=450000 bytes_received=450000"
    expect server "$server_line" "streams=150 "
    expect server "$server_line" "verified=yes" ;;
  plain_io)
    expect client "$client_line" "streams=2 bytes_sent=1048576 bytes_received=1048576"
    expect server "$server_line" "close_received=app:3 "
    expect server "$server_line" "verified=yes" ;;
  small_windows)
    expect client "$client_line" "streams=5 bytes_sent=1536000 bytes_received=1536000"
    expect server "$server_line" "verified=yes" ;;
  key_update_client|key_update_server)
    expect client "$client_line" "bytes_received=4194304"
    expect client "$client_line" "verified=yes"
    expect server "$server_line" "close_received=app:1 "
    expect server "$server_line" "verified=yes"
    side_line=$client_line
    [ "$scenario" = key_update_server ] && side_line=$server_line
    case $side_line in *"key_updates=0 "*) fail "no key update was made" ;; esac ;;
  server_closes)
    expect client "$client_line" "streams=3 bytes_sent=307200 bytes_received=307200"
    expect client "$client_line" "close_sent=none close_received=app:42 verified=yes"
    expect server "$server_line" "close_sent=app:42 close_received=none verified=yes" ;;
  handshake_only)
    expect client "$client_line" "close_sent=app:99 "
    expect server "$server_line" "close_received=app:99 "
    expect server "$server_line" "verified=yes" ;;
  corrupt_client)
    expect server "$server_line" "stream 0 data differs from the pattern"
    expect client "$client_line" "verified=no" ;;
  corrupt_echo)
    expect client "$client_line" "stream 0 data differs from the pattern"
    expect server "$server_line" "verified=no" ;;
  wrong_server_key)
    expect client "$client_line" "is not the expected $other_key"
    expect server "$server_line" "verified=no" ;;
  wrong_client_key)
    expect server "$server_line" "peer key $client_key is not the expected $other_key"
    expect client "$client_line" "verified=no" ;;
  alpn_mismatch)
    expect client "$client_line" "verified=no"
    expect server "$server_line" "verified=no" ;;
esac
echo "ok ($scenario)"; echo "$client_line"; echo "$server_line"
exit 0
