#!/usr/bin/env bash
# mDNS and the LAN rule between two network namespaces joined by a veth
# pair: the console runs in one, the questions come from the other (through
# web_test_host's query mode, and through dig when it is installed).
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
# The HTTP console over the veth: served to a LAN peer, refused to a public one.
http() {  # http FROM_NS IP
  ip netns exec "$1" bash -c "exec 3<>/dev/tcp/$2/$port && printf 'GET /api/state HTTP/1.1\r\nHost: $2\r\n\r\n' >&3 && head -c 12 <&3"
}
expect "LAN peer served" '^HTTP/1.1 200' "$(http "$b" 10.77.0.1)"
expect "public peer refused" '^HTTP/1.1 403' "$(http "$b" 203.0.113.1)"
echo "$pass passed, $fail failed"
[ "$fail" = 0 ]
