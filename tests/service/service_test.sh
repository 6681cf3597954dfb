#!/usr/bin/env bash
# The service package on a fresh Debian 12, for each architecture asked:
#
# amd64 (this machine's): every dvrcore*.deb of the architecture installed
# with apt into a new minimal root (mmdebstrap --variant=minbase, from the
# mirror, nothing cached), which brings exactly what their Depends name;
# then, in that root:
#  - the user dvrcore, the conffiles, and `systemd-analyze verify` of the unit;
#  - the prepare step's refusals of a wrong cameras.conf, a table of cases;
#  - the unit's own command lines (read from the installed unit, run with
#    its user, working directory, umask, state and runtime folders and
#    plugin mount, as systemd would set them up) with two cameras of
#    tools/rtsp-server/rtsp_server.py on a loopback port and the recordings
#    on a 1 GiB filesystem of their own: keepBytes "auto" worked out from
#    it, the core running as dvrcore, segments of both cameras that decode,
#    the console in the journal's form, and SIGTERM ending it with status 0
#    after "stopping core version";
#  - a second start: the recordings counted in keepBytes, a removed camera's
#    files gone;
#  - the purge: the unit disabled, what the service made removed, the
#    recordings kept.
# With --boot, amd64 also boots a second such root, with Debian's kernel and
# systemd as its init, under qemu-system-x86_64 (software emulation): the
# real unit enabled, two cameras reading a video file, and inside it
# (boot_check.sh): the core as dvrcore under script(1), without
# capabilities, with no new privileges, a system call filter and the plugin
# set mounted read-only; started again after it is killed; `systemctl stop`
# with status 0; the journal with the console's priorities.
# armhf: the packages unpacked with their Depends into a new armhf root
# (mmdebstrap --variant=extract: no maintainer scripts run without an armhf
# machine), the prepare step and the run script run with that root's paths,
# the core under qemu-arm -L, recording both cameras until SIGTERM.
#
#   service_test.sh [--boot] PACKAGES_DIR [ARCH...]   (default: this machine's architecture)
# PACKAGES_DIR holds the packages (scripts/release.sh leaves them in
# build/dist). As root (mounts, chroot), with the mirror of this machine's
# apt sources; the roots are made anew each time (in $TMPDIR, about 1.5 GB
# with --boot) and removed at the end. Prints the time each part took.
# DVR_SERVICE_TEST_KEEP=1 keeps the roots and the logs (in $TMPDIR).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/run_core.sh
. "$source/tests/support/run_core.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${1:-}" != --inside ]; then
  boot=""
  if [ "${1:-}" = --boot ]; then boot=boot; shift; fi
  [ "$#" -ge 1 ] || { echo "usage: $0 [--boot] PACKAGES_DIR [ARCH...]" >&2; exit 2; }
  [ "$(id -u)" = 0 ] || { echo "service_test.sh: needs root (mounts, chroot)" >&2; exit 2; }
  for tool in mmdebstrap unshare ffmpeg ${boot:+qemu-system-x86_64 mkfs.ext4 debugfs}; do
    command -v "$tool" >/dev/null || { echo "service_test.sh: $tool is missing (scripts/install-deps.sh --armhf)" >&2; exit 2; }
  done
  packages="$(realpath "$1")"; shift
  [ "$#" -gt 0 ] || set -- "$(dpkg --print-architecture)"
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/service-test.XXXXXX")"
  # The mounts live in a mount namespace of the test's own, gone with it:
  # only then is the scratch folder removed, never across a mount.
  trap '[ -n "${DVR_SERVICE_TEST_KEEP:-}" ] && echo "kept $scratch" || rm -rf --one-file-system "$scratch"' EXIT
  status=0
  for arch in "$@"; do
    unshare --mount --propagation private "$0" --inside "$scratch/$arch" "$packages" "$arch" "$boot" || status=1
  done
  exit "$status"
fi

scratch="$2"; packages="$3"; arch="$4"; boot="${5:-}"
mkdir -p "$scratch"
root="$scratch/root"
log="$scratch/log"
mkdir -p "$log"
host_arch="$(dpkg --print-architecture)"
server=""
run=""
cleanup() {
  [ -n "$run" ] && kill -KILL "$run" 2>/dev/null
  local pid
  pid="$(cat "$root/run/dvrcore/core.pid" 2>/dev/null || true)"
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  return 0
}
trap cleanup EXIT

started=$SECONDS
part() { echo "service $arch: $1 ($((SECONDS - started)) s)"; started=$SECONDS; }

# Every dvrcore package of the architecture (and of all).
debs=()
while IFS= read -r deb; do debs+=("$deb"); done < <(find "$packages" -maxdepth 1 \( -name "dvrcore*_${arch}.deb" \
  -o -name "dvrcore*_all.deb" \) | sort)
for name in dvrcore dvrcore-video dvrcore-service; do
  printf '%s\n' "${debs[@]}" | grep -q "/${name}_[^/]*\.deb$" || fail "no ${name}_*_${arch}.deb in $packages"
done

mirror="$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs: *\([^ ]*\).*/\1/p' | grep -v security | head -n1)"
[ -n "$mirror" ] || mirror="$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' /etc/apt/sources.list 2>/dev/null | grep -v security | head -n1)"
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian
includes=()
for deb in "${debs[@]}"; do includes+=("--include=$deb"); done

# The cameras, on the host's loopback: the root shares its network.
/usr/bin/python3 "$source/tools/rtsp-server/rtsp_server.py" cam1 cam2 >"$log/rtsp-server.txt" 2>&1 &
server=$!

if [ "$arch" = "$host_arch" ]; then
  emulate=()
  timeout 1200 mmdebstrap --quiet --variant=minbase --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
    "${includes[@]}" bookworm "$root" "$mirror" >"$log/mmdebstrap.txt" 2>&1 ||
    { cat "$log/mmdebstrap.txt"; fail "mmdebstrap with the packages"; }
elif [ "$arch" = armhf ]; then
  command -v qemu-arm >/dev/null || fail "qemu-arm is missing (scripts/install-deps.sh --armhf)"
  emulate=(qemu-arm -L "$root")
  timeout 1200 mmdebstrap --quiet --variant=extract --arch=armhf --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
    "${includes[@]}" bookworm "$root" "$mirror" \
    >"$log/mmdebstrap.txt" 2>&1 || { cat "$log/mmdebstrap.txt"; fail "mmdebstrap --variant=extract with the packages"; }
else
  fail "this test runs $host_arch or armhf packages, not $arch"
fi
part "a new Debian 12 root with $(printf '%s\n' "${debs[@]##*/}" | tr '\n' ' ')in $(du -sh --one-file-system "$root" | cut -f1)"
factor="$(dvr_time_factor "" "${emulate[@]}")"

# The server's "ready rtsp://..." lines, whole ones only.
deadline=$((SECONDS + 60 * factor))
until [ "$(dvr_whole_lines "$log/rtsp-server.txt" | grep -c '^ready ')" = 2 ]; do
  kill -0 "$server" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ] ||
    { cat "$log/rtsp-server.txt"; fail "the RTSP server did not start"; }
  sleep 0.1
done
url_of() { dvr_whole_lines "$log/rtsp-server.txt" | sed -n "s|^ready \(rtsp://.*/$1\)$|\1|p"; }
cam1="$(url_of cam1)"; cam2="$(url_of cam2)"
gate_url="rtsp://viewer:a&b@${cam1#rtsp://}"

# The unit's settings as systemd reads them: the last value of KEY in [Service].
unit="$root/lib/systemd/system/dvrcore.service"
[ -f "$unit" ] || fail "the package installs no $unit"
unit_value() {
  awk -v key="$1" '/^\[/ { service = ($0 == "[Service]") } service && index($0, key "=") == 1 { value = substr($0, length(key) + 2) }
                   END { print value }' "$unit"
}
user="$(unit_value User)"; group="$(unit_value Group)"
workdir="$(unit_value WorkingDirectory)"
prepare="$(unit_value ExecStartPre)"; start="$(unit_value ExecStart)"
umask_value="$(unit_value UMask)"
read -r -a state_dirs <<<"$(unit_value StateDirectory)"
read -r -a runtime_dirs <<<"$(unit_value RuntimeDirectory)"
read -r -a cache_dirs <<<"$(unit_value CacheDirectory)"
bind="$(unit_value BindReadOnlyPaths)"
[ "$user" = dvrcore ] && [ -n "$workdir" ] && [ -n "$prepare" ] && [ -n "$start" ] && [ -n "$bind" ] ||
  fail "the unit lacks User=dvrcore, WorkingDirectory=, ExecStartPre=, ExecStart= or BindReadOnlyPaths="
rundir="/run/${runtime_dirs[0]}"

# What the user edits: two cameras (a password with '&' in the first one's
# URL, which its settings file must escape; RTP over UDP for the second),
# segments of 2 s for a short test.
cat >"$root/etc/dvrcore/cameras.conf" <<EOF
# the test's cameras
gate   $gate_url
yard   $cam2   transport=udp audio=false
EOF
sed -i 's/segmentSeconds="10"/segmentSeconds="2"/' "$root/etc/dvrcore/recorder.xml"
grep -q 'segmentSeconds="2"' "$root/etc/dvrcore/recorder.xml" || fail "recorder.xml has no segmentSeconds=\"10\" to change"
grep -q 'keepBytes="auto"' "$root/etc/dvrcore/recorder.xml" || fail "recorder.xml does not say keepBytes=\"auto\""

if [ "$arch" = "$host_arch" ]; then
  chrooted() { chroot "$root" "$@"; }
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"

  # Installed as the package says.
  entry="$(chrooted getent passwd dvrcore)" || fail "no user dvrcore"
  uid="$(cut -d: -f3 <<<"$entry")"
  [ "$uid" -lt 1000 ] && [ "$(cut -d: -f7 <<<"$entry")" = /usr/sbin/nologin ] || fail "dvrcore is no system user: $entry"
  chrooted getent group "$group" >/dev/null || fail "no group $group"
  conffiles="$(chrooted dpkg-query -W -f='${Conffiles}' dvrcore-service | awk '{ print $1 }' | sort | tr '\n' ' ')"
  [ "$conffiles" = "/etc/dvrcore/cameras.conf /etc/dvrcore/core.xml /etc/dvrcore/mqtt.xml /etc/dvrcore/recorder.xml " ] ||
    fail "conffiles: $conffiles"
  mode="$(chrooted stat -c '%a %U:%G' /etc/dvrcore/cameras.conf)"
  [ "$mode" = "640 root:$group" ] || fail "cameras.conf is $mode, not readable by $group alone"
  chrooted systemd-analyze verify dvrcore.service >"$log/verify.txt" 2>&1 || { cat "$log/verify.txt"; fail "systemd-analyze verify"; }
  [ ! -s "$log/verify.txt" ] || { cat "$log/verify.txt"; fail "systemd-analyze verify has something to say"; }
  # The hardening stays: an exposure of at most 2.0 of 10.
  chrooted systemd-analyze security --offline=true --threshold=20 dvrcore.service >"$log/security.txt" 2>&1 ||
    { cat "$log/security.txt"; fail "systemd-analyze security: the exposure is above 2.0"; }
  part "installed: user $user ($uid), conffiles, systemd-analyze verify, $(grep -o 'exposure level.*' "$log/security.txt")"

  # A fresh /run as systemd mounts it (noexec among its flags), the state,
  # cache and runtime folders with their owner, the recordings on a
  # filesystem of their own, and the plugin set mounted beside the core:
  # what systemd sets up before each command.
  mount -t tmpfs -o mode=0755,nosuid,nodev,noexec tmpfs "$root/run"
  for dir in "${state_dirs[@]}"; do mkdir -p "$root/var/lib/$dir"; done
  mount -t tmpfs -o size=1g,mode=0755 tmpfs "$root/var/lib/dvrcore/recordings"
  for dir in "${state_dirs[@]/#/var/lib/}" "${cache_dirs[@]/#/var/cache/}" "${runtime_dirs[@]/#/run/}"; do
    mkdir -p "$root/$dir"
    chown "$uid:$(chrooted getent group "$group" | cut -d: -f3)" "$root/$dir"
    chmod 0750 "$root/$dir"
  done
  mount --bind "$root/${bind%%:*}" "$root/${bind#*:}"
  mount -o remount,bind,ro "$root/${bind#*:}"
  # The service's environment: systemd's for a User= service. In a
  # subshell of its own, which becomes the command.
  as_service() {
    exec chroot "$root" setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs \
      env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin HOME="$workdir" USER="$user" LOGNAME="$user" \
      SHELL=/usr/sbin/nologin /bin/sh -c "umask $umask_value && cd $workdir && exec $1"
  }
  work="$root$workdir"
  plugin_set="$root${bind%%:*}"
  recordings="$root/var/lib/dvrcore/recordings"

  # A wrong cameras.conf stops the start with status 78, naming the line.
  long=abcdefghijklmnopqrstuvwxyz012345
  while IFS='|' read -r content message; do
    printf '%b' "$content" >"$root/etc/dvrcore/cameras.conf"
    code=0
    (as_service "$prepare") >"$log/case.txt" 2>&1 || code=$?
    [ "$code" = 78 ] && grep -qF -- "$message" "$log/case.txt" ||
      { cat "$log/case.txt"; fail "cameras.conf \"$content\": status $code, not 78 with \"$message\""; }
  done <<EOF
bad/name rtsp://127.0.0.1/x|cameras.conf line 1: the name "bad/name" is not 1 to 31 of
-gate rtsp://127.0.0.1/x|the name "-gate" is not 1 to 31
$long rtsp://127.0.0.1/x|is longer than 31 characters
# two\\n\\nrecorder rtsp://127.0.0.1/x|cameras.conf line 3: the name "recorder" is taken by the core or a plugin
gate rtsp://127.0.0.1/x\\ngate rtsp://127.0.0.1/y|cameras.conf line 2: a second camera named "gate"
gate|line 1: camera "gate" has no URL
gate transport=udp|"transport=udp" is not an rtsp:// or rtsps:// URL
gate rtsp://127.0.0.1/x transport|"transport" is not KEY=VALUE
gate rtsp://127.0.0.1/x timeout=5 timeout=6|timeout is given twice
gate rtsp://127.0.0.1/x url=rtsp://127.0.0.1/y|url is given by its place on the line
gate rtsp://127.0.0.1/x id=12G|id "12G" is not a number
gate rtsp://127.0.0.1/x id=0x100000000|id "0x100000000" is not a 32-bit number
gate rtsp://127.0.0.1/x\\nyard rtsp://127.0.0.1/y id=0x01010000|line 2: camera "yard": the id 0x01010000 is another camera's
EOF
  cat >"$root/etc/dvrcore/cameras.conf" <<EOF
# the test's cameras
gate   $gate_url
yard   $cam2   transport=udp audio=false
EOF
  part "the prepare step refuses 13 wrong cameras.conf files, each with its line"

  run_prepare() {
    (as_service "$prepare") >"$log/prepare.txt" 2>&1 || { cat "$log/prepare.txt"; fail "the prepare step: status $?"; }
  }
  start_run() {
    (as_service "$start") >"$log/journal.txt" 2>&1 &
    run=$!
  }
else
  # armhf: the service's own scripts, with the root's paths; the core
  # under the emulator, as root. The unit's folders are the root's.
  work="$root$workdir"
  plugin_set="$root${bind#*:}"
  recordings="$work/recordings"
  for dir in "${state_dirs[@]/#/var/lib/}" "${cache_dirs[@]/#/var/cache/}" "${runtime_dirs[@]/#/run/}"; do
    mkdir -p "$root/$dir"
  done
  run_prepare() {
    (cd "$work" && DVRCORE_ETC="$root/etc/dvrcore" DVRCORE_WORK="$work" DVRCORE_PLUGINS="$plugin_set" \
      DVRCORE_SHELF="$root/opt/dvrcore/lib/dvrcore/plugins" sh "$root$prepare") >"$log/prepare.txt" 2>&1 ||
      { cat "$log/prepare.txt"; fail "the prepare step: status $?"; }
  }
  start_run() {
    (cd "$work" && DVRCORE_CORE="${emulate[*]} $root/opt/dvrcore/bin/dvrcore" DVRCORE_RUN="$root$rundir" \
      exec bash "$root$start") >"$log/journal.txt" 2>&1 &
    run=$!
  }
fi

# The first start: the prepare step, then the run script.
run_prepare
keep_of() { sed -n 's/.*keepBytes="\([0-9]*\)".*/\1/p' "$work/recorder.xml"; }
keep1="$(keep_of)"
read -r size_k free_k < <(df -P -k "$recordings" | awk 'NR == 2 { print $2, $4 }')
if [ "$arch" = "$host_arch" ]; then
  # An empty filesystem of 1 GiB: all of it but the tenth that stays free.
  [ "$keep1" = $((free_k * 1024 - size_k * 1024 / 10)) ] ||
    { cat "$log/prepare.txt" "$work/recorder.xml"; fail "keepBytes $keep1 on an empty ${size_k} KiB filesystem"; }
else
  [ -n "$keep1" ] || { cat "$log/prepare.txt" "$work/recorder.xml"; fail "no keepBytes worked out"; }
fi
grep -qx '<6>recorder.xml: keepBytes auto: .* for the recordings in .*' "$log/prepare.txt" ||
  { cat "$log/prepare.txt"; fail "no line for keepBytes auto"; }
for name in gate yard; do
  [ -f "$plugin_set/$name.so" ] && [ ! -L "$plugin_set/$name.so" ] || fail "$name.so is not a copy of camera.so"
  [ -f "$work/$name.xml" ] || fail "no $name.xml"
done
grep -q 'url="rtsp://viewer:a&amp;b@' "$work/gate.xml" || { cat "$work/gate.xml"; fail "gate.xml does not escape '&'"; }
grep -q 'transport="udp" audio="false"' "$work/yard.xml" || { cat "$work/yard.xml"; fail "yard.xml lacks its settings"; }
[ -L "$plugin_set/recorder.so" ] || fail "no recorder.so in the plugin set"
expected=(gate.so recorder.so yard.so)
[ -e "$root/opt/dvrcore/lib/dvrcore/plugins/mqtt.so" ] && expected=(gate.so mqtt.so recorder.so yard.so)
[ "$(cd "$plugin_set" && echo *)" = "${expected[*]}" ] || fail "the plugin set is $(cd "$plugin_set" && echo *)"
grep -q "<mqtt .*clientId=\"$(uname -n)\"" "$work/mqtt.xml" 2>/dev/null || [ "${#expected[@]}" = 3 ] ||
  { cat "$work/mqtt.xml"; fail "mqtt.xml without the host name"; }

start_run
whole() { dvr_whole_lines "$log/journal.txt"; }
segments() { find "$recordings/$1" -name '*.mp4' 2>/dev/null | wc -l; }
# The start line (plugins.xml is written before it), every plugin open,
# then closed segments of both cameras (listed in their index).
deadline=$((SECONDS + 60 * factor))
until whole | grep -qx '<6>core   successfully started core version [0-9.]*'; do
  kill -0 "$run" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ] ||
    { cat "$log/journal.txt"; fail "no start line in the journal's form within $((60 * factor)) s"; }
  sleep 0.1
done
for name in "${expected[@]}"; do
  grep -q "Filename=\"$name\" Opened=\"1\" OpenCode=\"0\"" "$work/plugins.xml" ||
    { cat "$work/plugins.xml" "$log/journal.txt"; fail "$name is not open"; }
done
deadline=$((SECONDS + 60 * factor))
closed() { cat "$recordings/$1/index.txt" 2>/dev/null | wc -l; }
until [ "$(closed gate)" -ge 2 ] && [ "$(closed yard)" -ge 2 ]; do
  kill -0 "$run" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ] ||
    { cat "$log/journal.txt"; ls -lR "$recordings"; fail "no two closed segments of each camera within $((60 * factor)) s"; }
  sleep 0.2
done
pid="$(cat "$root$rundir/core.pid")"
if [ "$arch" = "$host_arch" ]; then
  [ "$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")" = "$uid" ] || fail "the core does not run as $user"
  [ "$(stat -c %u "$recordings/gate")" = "$uid" ] || fail "the recordings are not $user's"
fi
part "recording both cameras, the core (pid $pid) as $(awk '/^Uid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)"

kill -TERM "$run"
deadline=$((SECONDS + 30 * factor))
while kill -0 "$run" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
kill -0 "$run" 2>/dev/null && { cat "$log/journal.txt"; fail "no stop within $((30 * factor)) s of SIGTERM"; }
code=0
wait "$run" || code=$?
run=""
[ "$code" = 0 ] || { cat "$log/journal.txt"; fail "the run script ended with status $code"; }
kill -0 "$pid" 2>/dev/null && fail "the core outlived the run script"
whole | grep -qx '<6>core   stopping core version [0-9.]*\.\.\.' || { cat "$log/journal.txt"; fail "no stop line"; }
# Every console line in the journal's form: a priority, no time, no
# terminal codes or carriage returns (which the journal shows as blobs).
bad="$(grep -v '^<[3467]>[^ ]' "$log/journal.txt" || true)"
[ -z "$bad" ] || { cat "$log/journal.txt"; fail "lines not in the journal's form: $bad"; }
grep -q $'[\r\e]' "$log/journal.txt" && fail "terminal codes in the journal"
for name in gate yard; do
  [ "$(segments "$name")" -ge 2 ] || fail "$(segments "$name") segments of $name"
  for segment in "$recordings/$name"/*.mp4; do
    errors="$(ffmpeg -nostdin -v error -i "$segment" -f null - 2>&1)"
    [ -z "$errors" ] || fail "$segment does not decode: $errors"
  done
done
part "SIGTERM: status 0 after the stop line; $(segments gate) + $(segments yard) segments that decode"

# The second start, without the second camera and with the first one's copy
# of camera.so changed: the recordings count as the recorder's (keepBytes
# stays, less what the files take beyond their listed sizes), the removed
# camera's files go, the changed copy is made anew.
sed -i '/^yard /d' "$root/etc/dvrcore/cameras.conf"
printf 'changed' >>"$plugin_set/gate.so"
run_prepare
cmp -s "$plugin_set/gate.so" "$root/opt/dvrcore/lib/dvrcore/plugins/camera.so" || fail "a changed gate.so was not made anew"
keep2="$(keep_of)"
held="$(cat "$recordings"/*/index.txt | awk 'NF == 4 { sum += $4 } END { printf "%.0f\n", sum }')"
read -r size_k free_k < <(df -P -k "$recordings" | awk 'NR == 2 { print $2, $4 }')
if [ "$arch" = "$host_arch" ]; then
  [ "$keep2" = $((held + free_k * 1024 - size_k * 1024 / 10)) ] && [ $((keep1 - keep2)) -lt 1048576 ] &&
    [ "$held" -gt 0 ] || fail "keepBytes $keep2 after $held bytes of recordings (first $keep1)"
fi
[ ! -e "$work/yard.xml" ] && [ ! -e "$plugin_set/yard.so" ] && [ -f "$work/gate.xml" ] ||
  fail "the removed camera's files are still there, or the other's are gone"
part "a second start: keepBytes $keep2 with $held bytes recorded (first $keep1), yard's files gone, gate.so made anew"

if [ "$arch" = "$host_arch" ]; then
  chrooted systemctl enable dvrcore.service >"$log/enable.txt" 2>&1 || { cat "$log/enable.txt"; fail "systemctl enable"; }
  [ -L "$root/etc/systemd/system/multi-user.target.wants/dvrcore.service" ] || fail "enable made no link"
  DEBIAN_FRONTEND=noninteractive chrooted timeout 300 apt-get purge -y -q dvrcore-service >"$log/purge.txt" 2>&1 ||
    { cat "$log/purge.txt"; fail "apt-get purge dvrcore-service"; }
  [ ! -e "$root/etc/systemd/system/multi-user.target.wants/dvrcore.service" ] || fail "the unit is still enabled"
  [ ! -e "$root/etc/dvrcore/cameras.conf" ] && [ ! -e "$work/gate.xml" ] && [ ! -e "$work/recorder.xml" ] ||
    fail "the purge left the settings"
  [ "$(segments gate)" -ge 2 ] || fail "the purge took the recordings"
  part "purged: unit disabled, settings gone, recordings kept"
fi

if [ "$arch" = "$host_arch" ] && [ "$host_arch" = amd64 ] && [ -n "$boot" ]; then
  machine="$scratch/machine"
  timeout 1200 mmdebstrap --quiet --variant=minbase --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
    --include=linux-image-amd64,systemd-sysv "${includes[@]}" bookworm "$machine" "$mirror" >"$log/machine.txt" 2>&1 ||
    { cat "$log/machine.txt"; fail "mmdebstrap with a kernel and systemd"; }
  ffmpeg -nostdin -v error -f lavfi -i testsrc=size=640x360:rate=25 -t 10 -c:v libx264 -g 25 -pix_fmt yuv420p \
    "$machine/srv/clip.mp4" || fail "ffmpeg made no clip"
  chmod 0644 "$machine/srv/clip.mp4"
  printf '%s\n' "gate /srv/clip.mp4" "yard file:///srv/clip.mp4 audio=false" >"$machine/etc/dvrcore/cameras.conf"
  sed -i 's/segmentSeconds="10"/segmentSeconds="2"/' "$machine/etc/dvrcore/recorder.xml"
  install -m 0755 "$here/boot_check.sh" "$machine/usr/local/bin/boot_check.sh"
  printf '%s\n' "[Unit]" "After=dvrcore.service" "[Service]" "Type=oneshot" "ExecStart=/usr/local/bin/boot_check.sh" \
    "[Install]" "WantedBy=multi-user.target" >"$machine/etc/systemd/system/check.service"
  chroot "$machine" systemctl enable dvrcore.service check.service >"$log/enable.txt" 2>&1 ||
    { cat "$log/enable.txt"; fail "systemctl enable in the machine"; }
  kernel="$(ls "$machine"/boot/vmlinuz-* | head -n1)"; initrd="$(ls "$machine"/boot/initrd.img-* | head -n1)"
  truncate -s 3G "$scratch/machine.img"
  mkfs.ext4 -q -F -d "$machine" "$scratch/machine.img" || fail "mkfs.ext4 -d"
  part "a machine with Debian's kernel and systemd, and the packages, on a disk image"
  code=0
  timeout $((300 * factor)) qemu-system-x86_64 -accel tcg,thread=multi -cpu max -m 1024 -smp 2 -nographic -no-reboot \
    -nic none -kernel "$kernel" -initrd "$initrd" -drive "file=$scratch/machine.img,format=raw,if=virtio" \
    -append "root=/dev/vda rw console=ttyS0 panic=-1 quiet" >"$log/console.txt" 2>&1 </dev/null || code=$?
  [ "$code" = 0 ] || { tail -c 3000 "$log/console.txt"; fail "the machine did not power off (status $code)"; }
  from_disk() { debugfs -R "cat $1" "$scratch/machine.img" 2>/dev/null; }
  from_disk /root/check.txt >"$log/check.txt"
  from_disk /root/journal.txt >"$log/machine-journal.txt"
  from_disk /root/journal.json >"$log/machine-journal.json"
  seen() { sed -n "s/^$1=//p" "$log/check.txt"; }
  [ "$(seen done)" = 1 ] || { tail -c 3000 "$log/console.txt"; cat "$log/check.txt"; fail "the check in the machine did not finish"; }
  expect() {  # key, value, what it means
    [ "$(seen "$1")" = "$2" ] || { cat "$log/check.txt" "$log/machine-journal.txt"; fail "in the machine, $3: $1=$(seen "$1")"; }
  }
  expect active active "the service runs"
  expect uid "$(seen user_uid)" "the core runs as dvrcore"
  expect parent script "script(1) is the core's parent"
  expect nonewprivs 1 "no new privileges"
  expect capeff 0000000000000000 "no capabilities"
  expect seccomp 2 "a system call filter"
  case "$(seen plugins_mount)" in
    "/var/cache/dvrcore/plugins ro,"*) ;;
    *) cat "$log/check.txt"; fail "in the machine, the plugin set is not mounted read-only beside the core" ;;
  esac
  expect restarted yes "the core started again after it was killed"
  expect restarts 1 "one restart"
  expect result success "systemctl stop ended it well"
  expect exit_status 0 "the run script's exit status"
  expect state inactive "stopped"
  # The console's lines with their priorities in the journal.
  priority_of() { grep -F "$1" "$log/machine-journal.json" | grep -o '"PRIORITY":"[0-9]"' | head -n1; }
  [ "$(priority_of 'successfully started core version')" = '"PRIORITY":"6"' ] &&
    [ "$(priority_of 'stopping core version')" = '"PRIORITY":"6"' ] &&
    [ "$(priority_of 'keepBytes auto')" = '"PRIORITY":"6"' ] ||
    { cat "$log/machine-journal.txt"; fail "the journal lacks the start, stop or keepBytes line at priority 6 (info)"; }
  grep -q 'code=exited, status=137' "$log/machine-journal.txt" || { cat "$log/machine-journal.txt"; fail "no line for the killed core"; }
  part "booted: $(seen segments) segments, the core as $(seen uid) under $(seen parent), restarted, stopped with status 0"
fi
echo "service $arch: passed"
