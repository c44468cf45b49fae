#!/usr/bin/env bash
# mDNS and the LAN rule between two network namespaces joined by a veth
# pair: the console runs in one, the questions come from the other (through
# web_test_host's query mode, through dig when it is installed, and through
# avahi-browse and avahi-resolve with an avahi-daemon and a D-Bus of their
# own in the other namespace when avahi is installed).
# Needs root and iproute2; skips (77) without them.
# Usage: mdns_netns_test.sh WEB_TEST_HOST
set -uo pipefail
host="$1"
[ "$(id -u)" = 0 ] && command -v ip >/dev/null || exit 77
a="svmda$$"; b="svmdb$$"; va="sva$$"; vb="svb$$"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  ip netns del "$a" 2>/dev/null; ip netns del "$b" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$a" 2>/dev/null || exit 77
ip netns add "$b" || exit 77
ip link add "$va" type veth peer name "$vb" || exit 77
ip link set "$va" netns "$a" && ip link set "$vb" netns "$b" || exit 1
ip -n "$a" addr add 10.77.0.1/24 dev "$va"
ip -n "$b" addr add 10.77.0.2/24 dev "$vb"
ip -n "$a" addr add 203.0.113.1/24 dev "$va"
ip -n "$b" addr add 203.0.113.2/24 dev "$vb"
for ns in "$a" "$b"; do ip -n "$ns" link set lo up; done
ip -n "$a" link set "$va" up && ip -n "$b" link set "$vb" up
ip -n "$a" route add 224.0.0.0/4 dev "$va"
ip -n "$b" route add 224.0.0.0/4 dev "$vb"

ip netns exec "$a" "$host" serve --dir "$work" --mdns --mdns-name "test box" --ready "$work/ready" &
pid=$!
for _ in $(seq 1 200); do [ -f "$work/ready" ] && break; sleep 0.05; done
[ -f "$work/ready" ] || { echo "FAIL: console did not start"; exit 1; }
port="$(cat "$work/ready")"

pass=0; fail=0
expect() {  # expect WHAT PATTERN OUTPUT
  if printf '%s\n' "$3" | grep -qE "$2"; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL: $1"; printf '%s\n' "$3"; fi
}
q() { ip netns exec "$b" "$host" mdns-query --server 10.77.0.1 --port 5353 "$@"; }

expect "host name (unicast)" '^A test-box\.local 10\.77\.0\.1$' "$(q --name test-box.local --type 1)"
sleep 1.1
expect "host name (multicast)" '^A test-box\.local 10\.77\.0\.1$' "$(q --multicast --name TEST-BOX.local --type 1)"
out="$(q --name _http._tcp.local --type 12)"
expect "service PTR" '^PTR _http\._tcp\.local Sonaveil\._http\._tcp\.local$' "$out"
expect "service SRV" "^SRV Sonaveil\._http\._tcp\.local $port test-box\.local$" "$out"
expect "service TXT" '^TXT Sonaveil\._http\._tcp\.local 23$' "$out"
expect "instance SRV" "^SRV Sonaveil\._http\._tcp\.local $port " "$(q --name Sonaveil._http._tcp.local --type 33)"
expect "malformed packets ignored" '^A test-box\.local' "$(sleep 1.1; q --garbage 40 --name test-box.local --type 1)"
if ip netns exec "$b" "$host" mdns-query --server 10.77.0.1 --port 5353 --name test-box.local --type 28 >/dev/null; then
  fail=$((fail + 1)); echo "FAIL: AAAA answered"
else
  pass=$((pass + 1))
fi
if command -v dig >/dev/null; then
  sleep 1.1
  expect "dig resolves the name" '^10\.77\.0\.1$' "$(ip netns exec "$b" dig +short +time=2 +tries=1 -p 5353 @10.77.0.1 test-box.local A)"
fi
if command -v avahi-daemon >/dev/null && command -v dbus-daemon >/dev/null && command -v avahi-browse >/dev/null &&
  command -v avahi-resolve >/dev/null; then
  # avahi starts after the console's start-up announcements: what it learns,
  # it learns from the answers to its own questions.
  cat >"$work/avahi.conf" <<EOF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=$vb
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
disable-publishing=yes
EOF
  cat >"$work/avahi_peer.sh" <<'EOF'
# Inside the second namespace, with a /run of its own: a system bus and an
# avahi-daemon for this test alone, then the three lookups.
set -u
conf="$1"
mount -t tmpfs tmpfs /run && mkdir -p /run/dbus /run/avahi-daemon || exit 1
dbus-daemon --system --fork --nopidfile || exit 1
avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$conf" >/run/avahi.log 2>&1 &
for _ in $(seq 1 100); do avahi-browse -t -p -k _nothing._tcp >/dev/null 2>&1 && break; sleep 0.1; done
t0=$(date +%s%N)
echo "BROWSE"; timeout 10 avahi-browse -r -t -p -k _http._tcp
echo "BROWSE_MS $(( ($(date +%s%N) - t0) / 1000000 ))"
echo "RESOLVE"; timeout 10 avahi-resolve -4 -n test-box.local
echo "ALL"; timeout 10 avahi-browse -a -t -p -k
grep -i "invalid" /run/avahi.log
kill %1 2>/dev/null; wait
EOF
  avahi_out="$(ip netns exec "$b" unshare -m --propagation private bash "$work/avahi_peer.sh" "$work/avahi.conf" 2>&1)"
  expect "avahi-browse -r finds the console" "^=;$vb;IPv4;Sonaveil;_http\._tcp;local;test-box\.local;10\.77\.0\.1;$port;" "$avahi_out"
  expect "avahi-resolve resolves the host name" $'^test-box\\.local\t10\\.77\\.0\\.1$' "$avahi_out"
  expect "avahi-browse -a lists the service" "^\+;$vb;IPv4;Sonaveil;_http\._tcp;local$" "$avahi_out"
  if printf '%s\n' "$avahi_out" | grep -qi "invalid"; then
    fail=$((fail + 1)); echo "FAIL: avahi rejected packets"; printf '%s\n' "$avahi_out"
  fi
  printf '%s\n' "$avahi_out" | grep '^BROWSE_MS'
fi
# The HTTP console over the veth: served to a LAN peer, refused to a public one.
http() {  # http FROM_NS IP
  ip netns exec "$1" bash -c "exec 3<>/dev/tcp/$2/$port && printf 'GET /api/state HTTP/1.1\r\nHost: $2\r\n\r\n' >&3 && head -c 12 <&3"
}
expect "LAN peer served" '^HTTP/1.1 200' "$(http "$b" 10.77.0.1)"
expect "public peer refused" '^HTTP/1.1 403' "$(http "$b" 203.0.113.1)"
echo "$pass passed, $fail failed"
[ "$fail" = 0 ]
