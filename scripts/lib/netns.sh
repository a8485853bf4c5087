# Sourced by scripts/test and scripts/test-repeat (needs root): a private
# network namespace with loopback only, multicast routed to lo, so that
# nothing a test starts (the hub's mDNS daemon included) can reach an outside
# address.
#
#   qarno_netns_up        makes it; its name is then in $QARNO_NETNS
#   ip netns exec "$QARNO_NETNS" <command...>
#   qarno_netns_down      removes it (harmless when there is none)

qarno_netns_up() {
  QARNO_NETNS="qarno-test-$$"
  ip netns add "$QARNO_NETNS"
  ip netns exec "$QARNO_NETNS" ip link set lo up
  ip netns exec "$QARNO_NETNS" ip link set lo multicast on
  ip netns exec "$QARNO_NETNS" ip route replace 224.0.0.0/4 dev lo
}

qarno_netns_down() {
  if [[ -n ${QARNO_NETNS:-} ]]; then
    ip netns del "$QARNO_NETNS" 2>/dev/null || true
  fi
}
