#!/usr/bin/env bash
# Self-test of the board simulator: real sshd, ssh, scp and rsync against two simulated
# boards, the stand-in systemctl and the simulated device program, then a teardown that
# must leave nothing behind. Exit status 0 means every check passed; 77 means skipped.
set -uo pipefail

HERE=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)
BS=$HERE/boardsim

if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: the board simulator needs root (network and mount namespaces)"
    exit 77
fi
for tool in ip nsenter unshare /usr/sbin/sshd ssh scp rsync python3 make cc openssl; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps.sh)"; exit 1; }
done

BOARDSIM_STATE=$(mktemp -d /tmp/boardsim-selftest.XXXXXX)
export BOARDSIM_STATE
export BOARDSIM_REBOOT_SECONDS=1
WORK=$(mktemp -d /tmp/boardsim-selftest-work.XXXXXX)
cleanup() {
    "$BS" down --all >/dev/null 2>&1
    rm -rf "$BOARDSIM_STATE" "$WORK"
}
trap cleanup EXIT

failures=0
pass() { echo "ok   - $*"; }
fail() {
    echo "FAIL - $*"
    failures=$((failures + 1))
}
# check DESCRIPTION EXPECTED ACTUAL
check() {
    if [[ $2 == "$3" ]]; then pass "$1"; else fail "$1: expected [$2], got [$3]"; fi
}
# check_match DESCRIPTION REGEX TEXT
check_match() {
    if [[ $3 =~ $2 ]]; then pass "$1"; else fail "$1: [$3] does not match /$2/"; fi
}
info() { echo "info - $*"; }
elapsed_since() { printf '%.2f' "$(echo "$EPOCHREALTIME - $1" | bc)"; }

# The quoting that every value put into a remote shell line gets.
q() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

# Every remote command below carries a guard: a hang shows as status 124, never as a stuck test.
cssh() { timeout 60 "$BS" client ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new -- "$@"; }
on_board() { timeout 60 "$BS" exec "$@"; }

# wait_for DESCRIPTION SECONDS COMMAND...: polls until COMMAND succeeds.
wait_for() {
    local what=$1 limit=$2 start=$EPOCHREALTIME
    shift 2
    while ! "$@" >/dev/null 2>&1; do
        if (($(echo "$EPOCHREALTIME - $start > $limit" | bc))); then
            fail "timed out waiting for $what"
            return 1
        fi
        sleep 0.2
    done
}

# ------------------------------------------------------------ two boards

t0=$EPOCHREALTIME
if ! rx_info=$("$BS" up rx --observe-version 1.2.3 --disk-mb 16); then
    echo "FAIL: could not bring up board rx"
    exit 1
fi
info "boardsim up rx (project, 16 MiB data disk): $(elapsed_since "$t0") s"
eval "$(sed 's/^BOARD_/RX_/' <<<"$rx_info")"
t0=$EPOCHREALTIME
if ! tx_info=$("$BS" up tx --no-project --password "pa'ss w;rd" --no-authorized-key); then
    echo "FAIL: could not bring up board tx"
    exit 1
fi
info "boardsim up tx (password login only): $(elapsed_since "$t0") s"
eval "$(sed 's/^BOARD_/TX_/' <<<"$tx_info")"
check "boards get different addresses" 1 "$([[ $RX_HOST != "$TX_HOST" ]] && echo 1)"
check_match "board MAC carries the Red Pitaya prefix" '^00:26:32:' "$RX_MAC"

# ------------------------------------------------------------ ssh

check "BatchMode ssh to rx" "hello from $RX_HOSTNAME" "$(cssh "root@$RX_HOST" 'echo hello from $(hostname)')"
t0=$EPOCHREALTIME
for _ in 1 2 3 4 5; do cssh "root@$RX_HOST" true; done
info "ssh round trip (connect, key login, command, close): $(echo "scale=3; ($EPOCHREALTIME - $t0) / 5" | bc) s"
check "known_hosts holds rx's key" 1 "$("$BS" client ssh-keygen -F "$RX_HOST" -f /root/.ssh/known_hosts | grep -c ssh-ed25519)"
check "the board runs the stand-in systemctl" "systemd 252 (252.boardsim)" "$(cssh "root@$RX_HOST" 'systemctl --version')"

value=$'it\'s; $(touch /tmp/injected) `touch /tmp/injected2` "q" \\ * ~ &&|| >x'
check "quoted value arrives intact" "$value" "$(cssh "root@$RX_HOST" "printf '%s' $(q "$value")")"
check "quoted value ran nothing on the board" "none" \
    "$(on_board rx -- sh -c 'ls /tmp/injected /tmp/injected2 /root/x 2>/dev/null || echo none')"

cssh "root@$TX_HOST" true 2>/dev/null
check "key login refused on tx (no authorized key)" 255 "$?"
check "password login on tx" "pw-ok" \
    "$(SSHPASS="pa'ss w;rd" timeout 60 "$BS" client sshpass -e ssh -o StrictHostKeyChecking=accept-new \
        -o PubkeyAuthentication=no "root@$TX_HOST" 'echo pw-ok')"
SSHPASS=wrong timeout 60 "$BS" client sshpass -e ssh -o PubkeyAuthentication=no "root@$TX_HOST" true 2>/dev/null
check "wrong password refused (sshpass status 5)" 5 "$?"

# ------------------------------------------------------------ scp and rsync

head -c 300000 /dev/urandom >"$WORK/blob.bin"
mkdir -p "$WORK/tree/sub" "$WORK/back"
echo one >"$WORK/tree/a.txt"
echo two >"$WORK/tree/sub/b.txt"
local_sum=$(sha256sum <"$WORK/blob.bin" | cut -d' ' -f1)
timeout 60 "$BS" client scp -q -o StrictHostKeyChecking=accept-new -- "$WORK/blob.bin" "root@$RX_HOST:/root/"
check "scp upload" "$local_sum" "$(cssh "root@$RX_HOST" 'sha256sum < /root/blob.bin' | cut -d' ' -f1)"
timeout 60 "$BS" client scp -q -o StrictHostKeyChecking=accept-new -- "root@$RX_HOST:/root/blob.bin" "$WORK/back/"
check "scp download" "$local_sum" "$(sha256sum <"$WORK/back/blob.bin" | cut -d' ' -f1)"
timeout 60 "$BS" client rsync -a -e 'ssh -o StrictHostKeyChecking=accept-new' "$WORK/tree/" "root@$RX_HOST:/root/tree/"
check "rsync upload" "two" "$(cssh "root@$RX_HOST" 'cat /root/tree/sub/b.txt')"
timeout 60 "$BS" client rsync -a -e 'ssh -o StrictHostKeyChecking=accept-new' "root@$RX_HOST:/root/tree/" "$WORK/back/tree/"
check "rsync download" "one" "$(cat "$WORK/back/tree/a.txt")"

# ------------------------------------------------------------ observation unit

DATA=/root/rp-fpga-project/data
# start_script SESSION EXTRA_ENV_LINES: the start sequence the Web UI sends to the board.
start_script() {
    local s=$1 dir=$DATA/$1
    cat <<EOF
set -eu
if ! command -v systemctl >/dev/null 2>&1; then
    echo "ERROR: systemctl not found on this host" >&2
    exit 1
fi
if [ ! -x '/root/rp-fpga-project/scripts/run-observe.sh' ]; then
    echo "ERROR: run-observe.sh is missing or not executable" >&2
    exit 1
fi
if [ ! -f '/etc/systemd/system/quelvane-observe@.service' ]; then
    echo "ERROR: systemd unit template is not installed" >&2
    exit 1
fi
mkdir -p $(q "$dir")
cat > $(q "$dir/observe.env") <<'QUELVANE_OBSERVE_ENV_EOF'
OBSERVE_SESSION=$s
OBSERVE_DEVICE_TYPE=125-14
OBSERVE_MODE=sum
OBSERVE_INTEGRATION=64
OBSERVE_COUNT=${COUNT:-0}
OBSERVE_DURATION=
OBSERVE_TRIGGER=ext
OBSERVE_LEVEL=-5
OBSERVE_DEBOUNCE=3
OBSERVE_TRIGGER_TIMEOUT=
OBSERVE_INTEGRATION_TIMEOUT=
OBSERVE_MAX_CONSECUTIVE_FAILURES=
OBSERVE_MIN_FREE_BYTES=${MIN_FREE:-1048576}
OBSERVE_ON_LOW_SPACE=stop
QUELVANE_OBSERVE_ENV_EOF
chmod 644 $(q "$dir/observe.env")
systemctl reset-failed $(q "quelvane-observe@$s.service") 2>/dev/null || true
systemctl start $(q "quelvane-observe@$s.service")
EOF
}
unit_prop() { cssh "root@$RX_HOST" "systemctl show -p $2 --value $(q "quelvane-observe@$1.service")"; }
unit_ended() { [[ $(unit_prop "$1" ActiveState) =~ ^(inactive|failed)$ ]]; }
log_has() { on_board rx -- grep -qF -- "$2" "$DATA/$1/observe.log"; }

check "observe --version" "observe 1.2.3" "$(cssh "root@$RX_HOST" '/root/rp-fpga-project/observe --version')"
cssh "root@$RX_HOST" "$(start_script s1)"
check "start script succeeds" 0 "$?"
check "unit active right after start" "active" \
    "$(cssh "root@$RX_HOST" "systemctl is-active $(q quelvane-observe@s1.service)")"
check_match "list-units shows the unit" '^quelvane-observe@s1\.service +loaded +active +running' \
    "$(cssh "root@$RX_HOST" "systemctl list-units --type=service --state=active --no-legend --plain $(q 'quelvane-observe@*.service')")"
wait_for "readiness marker" 20 log_has s1 "Starting continuous measurement." && pass "readiness marker in observe.log"
wait_for "three finished files" 20 bash -c "[[ \$(timeout 20 '$BS' exec rx -- grep -c FILE_DONE: $DATA/s1/observe.log) -ge 3 ]]" &&
    pass "finished-file lines in observe.log"
log=$(on_board rx -- cat "$DATA/s1/observe.log")
check_match "bitstream report" $'(^|\n)BITSTREAM artifact=125-14-sum-64 .*manifest=missing' "$log"
check_match "disk report" $'(^|\n)DISK_SPACE path=/root/rp-fpga-project/data/s1 free_bytes=[0-9]+ total_bytes=16777216 ' "$log"
check_match "measurement line" $'(^|\n)Starting measurement #1\n' "$log"
first=$(sed -n 's/^FILE_DONE: //p' <<<"$log" | head -n1)
check_match "sample file name" '^/root/rp-fpga-project/data/s1/[0-9]{17}_125-14-sum-64_000\.bin$' "$first"
check "sample file size (4096 samples of 4 bytes)" 16384 "$(on_board rx -- stat -c %s "$first")"
check "the status probe sees observe" "running" \
    "$(cssh "root@$RX_HOST" 'pgrep -x observe >/dev/null && echo running || echo none')"
t0=$EPOCHREALTIME
cssh "root@$RX_HOST" "systemctl stop $(q quelvane-observe@s1.service)"
check "systemctl stop" 0 "$?"
info "systemctl stop of a running unit (SIGINT, clean exit): $(elapsed_since "$t0") s"
check "result after stop" "Result=success" \
    "$(cssh "root@$RX_HOST" "systemctl show -p Result $(q quelvane-observe@s1.service)")"
check "state after stop" "inactive" "$(unit_prop s1 ActiveState)"
check "no observe left" "none" "$(cssh "root@$RX_HOST" 'pgrep -x observe || echo none')"
check "no partial file left behind" "" "$(on_board rx -- find "$DATA/s1" -name '.*.part')"

log=$(on_board rx -- cat "$DATA/s1/observe.log")
mkdir -p "$WORK/s1"
timeout 120 "$BS" client rsync -av --partial '--include=*.bin' '--exclude=*' --remove-source-files --stats \
    --timeout 600 -e 'ssh -o StrictHostKeyChecking=accept-new' "root@$RX_HOST:$DATA/s1/" "$WORK/s1/" >"$WORK/rsync.out"
check "transfer moved every sample file" "$(grep -c FILE_DONE: <<<"$log")" "$(find "$WORK/s1" -name '*.bin' | wc -l)"
check "transfer removed them from the board" 0 "$(on_board rx -- find "$DATA/s1" -name '*.bin' | wc -l)"
check "a sample decodes within the 20-bit range" 1 "$(python3 - "$WORK/s1" <<'EOF'
import glob, struct, sys
f = sorted(glob.glob(sys.argv[1] + "/*.bin"))[0]
d = open(f, "rb").read()
vals = [(u & 0xFFFFF) - (1 << 20) if u & 0x80000 else u & 0xFFFFF for u in struct.unpack("<%dI" % (len(d) // 4), d)]
print(int(len(vals) == 4096 and max(vals) > 1000 and min(vals) < -1000 and max(vals) < (1 << 19)))
EOF
)"

cssh "root@$RX_HOST" "$(COUNT=2 start_script c1)"
wait_for "count-limited unit to end" 20 unit_ended c1
check "count limit ends the unit with success" "inactive success 2" \
    "$(unit_prop c1 ActiveState) $(unit_prop c1 Result) $(on_board rx -- grep -c FILE_DONE: "$DATA/c1/observe.log")"

"$BS" fault rx OBSERVE_SIM_FAIL_AFTER=1
cssh "root@$RX_HOST" "$(start_script f1)"
wait_for "failing unit to end" 20 unit_ended f1
check "failing observe: unit failed with exit-code" "failed exit-code 1" \
    "$(unit_prop f1 ActiveState) $(unit_prop f1 Result) $(unit_prop f1 ExecMainStatus)"
"$BS" fault rx --clear

"$BS" fault rx OBSERVE_SIM_IGNORE_STOP=1
on_board rx -- sed -i 's/^TimeoutStopSec=.*/TimeoutStopSec=1/' /etc/systemd/system/quelvane-observe@.service
cssh "root@$RX_HOST" "$(start_script t1)"
wait_for "stubborn unit ready" 20 log_has t1 "Starting continuous measurement."
cssh "root@$RX_HOST" "systemctl stop $(q quelvane-observe@t1.service)"
check "stop timeout escalates to SIGKILL" "failed timeout 9" \
    "$(unit_prop t1 ActiveState) $(unit_prop t1 Result) $(unit_prop t1 ExecMainStatus)"
on_board rx -- sed -i 's/^TimeoutStopSec=.*/TimeoutStopSec=20/' /etc/systemd/system/quelvane-observe@.service
"$BS" fault rx --clear

"$BS" fault rx OBSERVE_SIM_FILL_BYTES=15728640
cssh "root@$RX_HOST" "$(MIN_FREE=2097152 start_script d1)"
wait_for "low-space unit to end" 20 unit_ended d1
check "low space stops observe cleanly" "inactive success" "$(unit_prop d1 ActiveState) $(unit_prop d1 Result)"
log_has d1 "LOW_SPACE: " && pass "low-space line in observe.log" || fail "low-space line in observe.log"
"$BS" fault rx --clear
on_board rx -- rm -rf "$DATA/d1"

# ------------------------------------------------------------ TX scripts and the generator register

asg_probe='python3 -c "import struct,mmap
f=open('"'"'/dev/mem'"'"','"'"'rb'"'"',buffering=0)
m=mmap.mmap(f.fileno(),4,mmap.MAP_SHARED,mmap.PROT_READ,offset=0x40200000)
print('"'"'__RP_ASG_CTRL__ 0x%08x'"'"' % struct.unpack('"'"'<I'"'"',m[:4])[0])" 2>/dev/null || echo __RP_TX_UNKNOWN__'
cssh "root@$RX_HOST" 'cd /root/rp-fpga-project && python3 scripts/tx_asg.py pulse --amp 0.5 --period 0.001 --width 1e-05 --dac-clk 125000000.0' >/dev/null
check "tx_asg.py starts the generator" "__RP_ASG_CTRL__ 0x00000010" "$(cssh "root@$RX_HOST" "$asg_probe")"
check "tx_asg.py recorded its arguments" '["pulse", "--amp", "0.5", "--period", "0.001", "--width", "1e-05", "--dac-clk", "125000000.0"]' \
    "$(on_board rx -- python3 -c 'import json; print(json.dumps(json.loads(open("/root/tx-commands.log").readlines()[-1])["argv"]))')"
cssh "root@$RX_HOST" 'cd /root/rp-fpga-project && python3 scripts/stop_asg_output.py --release' >/dev/null
check "stop_asg_output.py stops it" "__RP_ASG_CTRL__ 0x00000000" "$(cssh "root@$RX_HOST" "$asg_probe")"
cssh "root@$RX_HOST" 'cd /root/rp-fpga-project && python3 scripts/tx_asg.py pulse --no-such-flag 1' >/dev/null 2>&1
check "tx_asg.py refuses an unknown flag" 2 "$?"

# ------------------------------------------------------------ network drop

"$BS" cut rx
t0=$EPOCHREALTIME
timeout 30 "$BS" client ssh -o BatchMode=yes -o ConnectTimeout=3 "root@$RX_HOST" true 2>/dev/null
check "ssh to a cut board fails by itself (255, not killed by the guard)" 255 "$?"
info "ssh -o ConnectTimeout=3 to a cut board failed after $(elapsed_since "$t0") s"
"$BS" restore rx
check "ssh after restore" "back" "$(cssh "root@$RX_HOST" 'echo back')"

# ------------------------------------------------------------ reboot

cssh "root@$RX_HOST" "$(start_script r1)" >/dev/null
cssh "root@$RX_HOST" reboot >/dev/null 2>&1
wait_for "board back after reboot" 30 cssh "root@$RX_HOST" true && pass "board answers again after reboot"
check "reboot ended the observation" "inactive none" \
    "$(unit_prop r1 ActiveState) $(cssh "root@$RX_HOST" 'pgrep -x observe || echo none')"

# ------------------------------------------------------------ host keys across up/down

"$BS" down rx
"$BS" up rx >/dev/null
check "host key kept across down/up" "same" \
    "$(timeout 60 "$BS" client ssh -o BatchMode=yes -o StrictHostKeyChecking=yes "root@$RX_HOST" 'echo same')"
"$BS" down rx
"$BS" up rx --new-host-key --no-trust >/dev/null
out=$(timeout 60 "$BS" client ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new "root@$RX_HOST" true 2>&1)
rc=$?
check "changed host key refused" 255 "$rc"
check_match "changed host key message" "REMOTE HOST IDENTIFICATION HAS CHANGED" "$out"

# ------------------------------------------------------------ teardown

inodes=()
veths=$(cat "$BOARDSIM_STATE"/boards/*/run/veth)
for b in rx tx; do
    ns=$("$BS" info "$b" | sed -n 's/^BOARD_NETNS=//p')
    inodes+=("$(stat -L -c %i "/run/netns/$ns")")
done
t0=$EPOCHREALTIME
"$BS" down --all
info "boardsim down --all (two boards): $(elapsed_since "$t0") s"
leftover=$("$BS" check-clean)
check "check-clean after down --all" "" "$leftover"
in_ns=""
for p in /proc/[0-9]*; do
    i=$(stat -L -c %i "$p/ns/net" 2>/dev/null) || continue
    for x in "${inodes[@]}"; do [[ $i == "$x" ]] && in_ns+=" ${p#/proc/}"; done
done
check "no process left in the boards' network namespaces" "" "$in_ns"
check "no board interface left" "" "$(for v in $veths; do ip link show "$v" 2>/dev/null; done)"

echo
if ((failures)); then
    echo "selftest: $failures check(s) failed"
    exit 1
fi
echo "selftest: all checks passed"
