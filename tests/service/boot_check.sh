#!/bin/sh
# Runs inside the booted test machine (tests/service/service_test.sh --boot),
# as the unit check.service after dvrcore.service: waits for both cameras'
# segments, kills the core once (Restart=on-failure starts it again), stops
# the service, writes what it saw as KEY=VALUE lines to /root/check.txt and
# powers the machine off. Every wait is bounded.
out=/root/check.txt
exec >"$out.part" 2>&1
closed() { cat "/var/lib/dvrcore/recordings/$1/index.txt" 2>/dev/null | wc -l; }
core_pid() { cat /run/dvrcore/core.pid 2>/dev/null; }
wait_for_segments() {  # count
  i=0
  while [ "$i" -lt 240 ] && { [ "$(closed gate)" -lt "$1" ] || [ "$(closed yard)" -lt "$1" ]; }; do
    sleep 0.5; i=$((i + 1))
  done
}
wait_for_segments 2
pid="$(core_pid)"
echo "active=$(systemctl is-active dvrcore.service)"
echo "segments=$(closed gate),$(closed yard)"
echo "uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")"
echo "user_uid=$(id -u dvrcore)"
echo "parent=$(cat "/proc/$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status")/comm")"
echo "nonewprivs=$(awk '/^NoNewPrivs:/ { print $2 }' "/proc/$pid/status")"
echo "capeff=$(awk '/^CapEff:/ { print $2 }' "/proc/$pid/status")"
echo "seccomp=$(awk '/^Seccomp:/ { print $2 }' "/proc/$pid/status")"
echo "plugins_mount=$(awk '$5 == "/opt/dvrcore/bin/plugins" { print $4, $6 }' "/proc/$pid/mountinfo")"
# A core that dies is started again.
kill -KILL "$pid"
i=0
while [ "$i" -lt 120 ] && { [ "$(core_pid)" = "$pid" ] || [ -z "$(core_pid)" ] ||
                             [ "$(systemctl is-active dvrcore.service)" != active ]; }; do
  sleep 0.5; i=$((i + 1))
done
echo "restarts=$(systemctl show -P NRestarts dvrcore.service)"
echo "restarted=$([ -n "$(core_pid)" ] && [ "$(core_pid)" != "$pid" ] && echo yes || echo no)"
before="$(closed gate)"
wait_for_segments $((before + 1))
echo "segments_after_restart=$(closed gate),$(closed yard)"
systemctl stop dvrcore.service
echo "result=$(systemctl show -P Result dvrcore.service)"
echo "exit_status=$(systemctl show -P ExecMainStatus dvrcore.service)"
echo "state=$(systemctl is-active dvrcore.service)"
journalctl -u dvrcore.service --no-pager -o json >/root/journal.json
journalctl -u dvrcore.service --no-pager >/root/journal.txt
echo "done=1"
mv "$out.part" "$out"
sync
systemctl poweroff >/dev/null 2>&1
