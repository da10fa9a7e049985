#!/bin/sh
# Starts observe for one observation session. The systemd instance name is the
# session name; the session's observe.env (written by the Web UI) holds the launch
# parameters as KEY=value lines. Values are read as plain text, never evaluated.
set -eu

PROJECT_DIR=/root/rp-fpga-project
DATA_DIR=$PROJECT_DIR/data
FAULTS_FILE=/root/boardsim-faults.env

session=${1:-}
case $session in
    '' | *[!A-Za-z0-9_-]*)
        echo "run-observe.sh: invalid session name '$session'" >&2
        exit 2
        ;;
esac
session_dir=$DATA_DIR/$session
env_file=$session_dir/observe.env
log_file=$session_dir/observe.log

if [ ! -f "$env_file" ]; then
    echo "run-observe.sh: $env_file is missing" >&2
    exit 1
fi
if [ ! -x "$PROJECT_DIR/observe" ]; then
    echo "run-observe.sh: $PROJECT_DIR/observe is missing; run the deploy" >&2
    exit 1
fi

# load_env FILE: export the known keys of FILE; anything else is reported and skipped.
load_env() {
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in '' | '#'*) continue ;; esac
        key=${line%%=*}
        value=${line#*=}
        case $key in
            OBSERVE_SESSION | OBSERVE_DEVICE_TYPE | OBSERVE_MODE | OBSERVE_INTEGRATION | OBSERVE_COUNT | \
                OBSERVE_DURATION | OBSERVE_TRIGGER | OBSERVE_LEVEL | OBSERVE_DEBOUNCE | OBSERVE_TRIGGER_TIMEOUT | \
                OBSERVE_INTEGRATION_TIMEOUT | OBSERVE_MAX_CONSECUTIVE_FAILURES | OBSERVE_MIN_FREE_BYTES | \
                OBSERVE_ON_LOW_SPACE | OBSERVE_SIM_[A-Z]*)
                export "$key=$value"
                ;;
            *) echo "run-observe.sh: ignoring unknown key '$key' in $1" >&2 ;;
        esac
    done <"$1"
}

[ -f "$FAULTS_FILE" ] && load_env "$FAULTS_FILE"
load_env "$env_file"

if [ "${OBSERVE_SESSION:-}" != "$session" ]; then
    echo "run-observe.sh: OBSERVE_SESSION '${OBSERVE_SESSION:-}' does not match unit instance '$session'" >&2
    exit 1
fi

set -- -s "$session" -o "$session_dir" --project-dir "$PROJECT_DIR"
[ -n "${OBSERVE_DEVICE_TYPE:-}" ] && set -- "$@" --device-type "$OBSERVE_DEVICE_TYPE"
[ -n "${OBSERVE_MODE:-}" ] && set -- "$@" --mode "$OBSERVE_MODE"
[ -n "${OBSERVE_INTEGRATION:-}" ] && set -- "$@" --integration "$OBSERVE_INTEGRATION"
[ -n "${OBSERVE_COUNT:-}" ] && set -- "$@" -c "$OBSERVE_COUNT"
[ -n "${OBSERVE_DURATION:-}" ] && set -- "$@" -T "$OBSERVE_DURATION"
[ -n "${OBSERVE_TRIGGER:-}" ] && set -- "$@" -t "$OBSERVE_TRIGGER"
[ -n "${OBSERVE_LEVEL:-}" ] && set -- "$@" -l "$OBSERVE_LEVEL"
[ -n "${OBSERVE_DEBOUNCE:-}" ] && set -- "$@" -d "$OBSERVE_DEBOUNCE"
[ -n "${OBSERVE_TRIGGER_TIMEOUT:-}" ] && set -- "$@" --trigger-timeout "$OBSERVE_TRIGGER_TIMEOUT"
[ -n "${OBSERVE_INTEGRATION_TIMEOUT:-}" ] && set -- "$@" --integration-timeout "$OBSERVE_INTEGRATION_TIMEOUT"
[ -n "${OBSERVE_MAX_CONSECUTIVE_FAILURES:-}" ] &&
    set -- "$@" --max-consecutive-failures "$OBSERVE_MAX_CONSECUTIVE_FAILURES"
[ -n "${OBSERVE_MIN_FREE_BYTES:-}" ] && set -- "$@" --min-free-bytes "$OBSERVE_MIN_FREE_BYTES"
[ -n "${OBSERVE_ON_LOW_SPACE:-}" ] && set -- "$@" --on-low-space "$OBSERVE_ON_LOW_SPACE"

cd "$session_dir"
: >"$log_file"
exec "$PROJECT_DIR/observe" "$@" >>"$log_file" 2>&1
