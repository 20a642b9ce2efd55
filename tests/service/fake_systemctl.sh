#!/bin/sh
# A stand-in for systemctl: keeps unit states in $FAKE_SYSTEMCTL_STATE and records each call there.
#   <unit>.state       ActiveState (missing: inactive)
#   <unit>.stop_polls  "stop" leaves the unit deactivating for that many "show" calls
#   fail_<verb>        the call with that verb prints the file to stderr and fails
s="$FAKE_SYSTEMCTL_STATE"
echo "$*" >> "$s/calls"
[ "$1" = "--no-block" ] && shift
verb="$1"
unit="$2"
if [ -f "$s/fail_$verb" ]; then
  cat "$s/fail_$verb" >&2
  exit 1
fi
case "$verb" in
  daemon-reload) ;;
  enable) touch "$s/$unit.enabled" ;;
  disable) rm -f "$s/$unit.enabled" ;;
  start) echo active > "$s/$unit.state" ;;
  stop)
    if [ -f "$s/$unit.stop_polls" ]; then echo deactivating; else echo inactive; fi > "$s/$unit.state" ;;
  show)
    unit="$5"
    state=$(cat "$s/$unit.state" 2>/dev/null || echo inactive)
    if [ "$state" = deactivating ]; then
      left=$(cat "$s/$unit.stop_polls")
      if [ "$left" -le 0 ]; then state=inactive; echo inactive > "$s/$unit.state"; fi
      echo $((left - 1)) > "$s/$unit.stop_polls"
    fi
    echo "$state" ;;
  *) echo "Unknown command verb $verb." >&2; exit 1 ;;
esac
exit 0
