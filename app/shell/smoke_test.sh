#!/bin/bash
# Smoke test of the real window: WebKitWebDriver starts shell_demo with
# --automation under a virtual X display; the page must come from app://,
# its start-up call "app_info" must reach the page (the header shows the
# stub's host name), the window shows the dark theme's background from its
# first frame (no light flash before the page paints), a right click opens no
# menu, and a screenshot is written to the output folder.
#
#   smoke_test.sh <shell_demo> <output folder>
#
# Every step is bounded; the driver and the program it started are killed on
# exit whatever happens.
set -u
demo=$1
out=$2
mkdir -p "$out"

if [ -z "${SHELL_SMOKE_INNER:-}" ]; then
  # The whole run, X server included, gets at most 150 s.
  exec env SHELL_SMOKE_INNER=1 timeout -k 10 150 \
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$0" "$@"
fi

work=$(mktemp -d)
driver_pid=""
cleanup() {
  if [ -n "$driver_pid" ]; then
    kill -TERM -- "-$driver_pid" 2>/dev/null
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 -- "-$driver_pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -KILL -- "-$driver_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "smoke: FAIL: $*" >&2
  echo "--- driver log" >&2
  tail -n 40 "$out/driver.log" >&2
  exit 1
}

# WebKit's sandbox cannot set itself up when run as root in a container (CI);
# this switch is for the test only, the program never sets it.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export NO_AT_BRIDGE=1
export GDK_BACKEND=x11
export LIBGL_ALWAYS_SOFTWARE=1
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/cache"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export PONTIVAX_SHELL_DATA_DIR="$work/site-data"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

wd() {  # wd METHOD PATH [JSON]
  local data=${3:-}
  if [ -n "$data" ]; then
    curl -s --max-time 60 -X "$1" -H 'Content-Type: application/json' -d "$data" "$base$2"
  else
    curl -s --max-time 30 -X "$1" "$base$2"
  fi
}
# The string "value" of a reply ({"value":"..."}), without JSON escapes.
value_of() { sed -n 's/.*"value":"\([^"]*\)".*/\1/p'; }

# A random port; another one when the driver cannot bind it.
up=""
for _attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 20000))
  setsid WebKitWebDriver --host=127.0.0.1 --port="$port" >"$out/driver.log" 2>&1 &
  driver_pid=$!
  base="http://127.0.0.1:$port"
  for _ in $(seq 1 100); do
    if curl -s --max-time 2 "$base/status" | grep -q '"ready"'; then up=1; break; fi
    kill -0 "$driver_pid" 2>/dev/null || break
    sleep 0.2
  done
  [ -n "$up" ] && break
  kill -KILL -- "-$driver_pid" 2>/dev/null
  driver_pid=""
done
[ -n "$up" ] || fail "WebKitWebDriver did not start"

# Watch one point of the window's content area (left of the drop zone, below
# the toolbar) from the moment the window maps until the page has settled.
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/x11_probe.py" sample PONTIVAX 215 70 8 "$out/window-origin.txt" >"$out/first-paint.txt" 2>&1 &
sampler_pid=$!

caps=$(printf '{"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":"%s","args":["--automation"]}}}}' "$demo")
reply=$(wd POST /session "$caps")
sid=$(printf '%s' "$reply" | sed -n 's/.*"sessionId":"\([^"]*\)".*/\1/p')
[ -n "$sid" ] || fail "no session: $reply"
s="/session/$sid"

url=""
for _ in $(seq 1 100); do
  url=$(wd GET "$s/url" | value_of)
  [ "$url" = "app://localhost/index.html" ] && break
  sleep 0.2
done
[ "$url" = "app://localhost/index.html" ] || fail "page not loaded from app:// (url: $url)"

treply=$(wd GET "$s/title"); title=$(printf "%s" "$treply" | value_of)
[ "$title" = "PONTIVAX" ] || fail "document title: $treply"

# The header is drawn once app_info has answered; the picture comes first so
# that a failure below still leaves one to look at.
sleep 1
wd GET "$s/screenshot" | value_of | base64 -d >"$out/shell.png" 2>/dev/null
[ -s "$out/shell.png" ] || fail "no screenshot"

host=""
for _ in $(seq 1 100); do
  treply=$(wd POST "$s/execute/sync" \
    '{"script":"const e = document.querySelector(\".host-name\"); return e ? e.textContent : \"\";","args":[]}')
  host=$(printf '%s' "$treply" | value_of)
  [ "$host" = "demo-host" ] && break
  sleep 0.2
done
[ "$host" = "demo-host" ] || fail "app_info did not reach the page (header host: '$host', reply: $treply)"


# Every colour the window showed at that point was the dark page's background.
wait "$sampler_pid" || fail "window sampler: $(cat "$out/first-paint.txt")"
# (Black is the X server's own, before the program draws anything at all.)
drawn=""
while read -r colour; do
  case "$colour" in
    "#000000") [ -z "$drawn" ] && continue ;;&
    "#1a1218"|"#1a1219"|"#1b1218"|"#191218") drawn=1 ;;
    *) fail "the window showed $colour before or while the page painted (seen: $(tr '\n' ' ' <"$out/first-paint.txt"))" ;;
  esac
done <"$out/first-paint.txt"
[ -s "$out/first-paint.txt" ] || fail "window sampler saw nothing"

# The bridge answers an unknown command with an error, and an event pushed
# from another thread of the program reaches the page.
async='{"script":"const done = arguments[arguments.length - 1]; window.webkit.messageHandlers.bridge.postMessage({cmd: arguments[0], args: {}}).then(v => done(\"ok:\" + v), e => done(\"err:\" + (e ? (e.message || e) : e)));","args":["CMD"]}'
raw=$(wd POST "$s/execute/async" "${async//CMD/nope}")
r=$(printf '%s' "$raw" | value_of)
[ "$r" = "err:commande inconnue : nope" ] || fail "unknown command answered: $r (reply: $raw)"
r=$(wd POST "$s/execute/async" "${async//CMD/demo_emit}" | value_of)
[ "$r" = "ok:null" ] || fail "demo_emit answered: $r"
row=""
for _ in $(seq 1 50); do
  row=$(wd POST "$s/execute/sync" '{"script":"return document.body.textContent.includes(\"demo.bin\") ? \"yes\" : \"no\";","args":[]}' | value_of)
  [ "$row" = "yes" ] && break
  sleep 0.2
done
[ "$row" = "yes" ] || fail "the \"transfers\" event did not reach the page"
wd GET "$s/screenshot" | value_of | base64 -d >"$out/shell.png" 2>/dev/null

# A right click opens no menu: no new window shows.  Last, because a real
# click can make the driver give up on a loaded machine.
viewable() {
  xwininfo -root -children 2>/dev/null | awk '/^ +0x/ {print $1}' | while read -r id; do
    xwininfo -id "$id" 2>/dev/null | grep -q IsViewable && echo "$id"
  done | wc -l
}
before=$(viewable)
python3 "$here/x11_probe.py" right-click "$out/window-origin.txt" 600 300 >"$out/right-click.txt" 2>&1 || fail "right click: $(cat "$out/right-click.txt")"
sleep 1
after=$(viewable)
[ "$after" -le "$before" ] || fail "a right click opened a menu ($before windows before, $after after)"

wd DELETE "$s" >/dev/null
echo "smoke: OK (page from app://, app_info shown, dark from the first frame, no context menu, bridge errors, events; screenshot $out/shell.png)"
