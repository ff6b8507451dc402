#!/usr/bin/env bash
# Runs a program inside a private headless desktop: an X server (Xvfb), a D-Bus session, a window
# manager (so windows can take focus), the accessibility bus (so text fields are readable through
# AT-SPI) and an unlocked keyring (a working Secret Service). Used to run desktop integration tests:
#   scripts/desktop-session.sh <program> [args...]
set -uo pipefail

if [ -z "${VOXTIL_DESKTOP_SESSION:-}" ]; then
    export VOXTIL_DESKTOP_SESSION=1
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- "$0" "$@"
fi

pids=()
# Sessions run side by side: each gets its own keyring files and runtime folder (the keyring's
# control socket lives there), so a key stored in one session is never seen in another.
private=$(mktemp -d "${TMPDIR:-/tmp}/voxtil-desktop.XXXXXX")
chmod 700 "$private"
mkdir -p "$private/data" "$private/runtime"
chmod 700 "$private/runtime"
export XDG_DATA_HOME="$private/data" XDG_RUNTIME_DIR="$private/runtime"
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    rm -rf "$private"
}
trap cleanup EXIT

# Waits up to about thirty seconds for a readiness check to pass: on a busy machine the window
# manager can take longer than a few seconds to start, and a test window shown before it manages the
# screen gets focus without ever becoming the active window.
wait_for() {
    for _ in $(seq 1 600); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.05
    done
    echo "desktop-session: gave up waiting for: $*" >&2
    return 1
}

# Now and then the window manager never takes the screen when several sessions start at once (seen
# about once in eight parallel starts); a test window then gets focus without becoming the active
# window. Give each start ten seconds, stop waiting when it has died, and start it again.
start_window_manager() {
    for _attempt in 1 2 3; do
        matchbox-window-manager -use_titlebar no >/dev/null 2>&1 &
        local wm=$!
        pids+=("$wm")
        for _ in $(seq 1 200); do
            if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then return 0; fi
            kill -0 "$wm" 2>/dev/null || break
            sleep 0.05
        done
        kill "$wm" 2>/dev/null
    done
    echo "desktop-session: the window manager did not start" >&2
    return 1
}
start_window_manager

/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
pids+=($!)
wait_for dbus-send --session --dest=org.a11y.Bus --print-reply /org/a11y/bus org.a11y.Bus.GetAddress

# The keyring prints the variables its clients need.
eval "$(printf 'pw' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null
# The daemon takes its name on the bus after it has printed them. A client that asks for the Secret
# Service before then has the bus start another daemon, one that was never unlocked: a store into the
# default collection then waits for ever on a prompt to create it. Wait until the unlocked daemon owns
# the name (asking the bus, which starts nothing) and its default collection is there.
keyring_ready() {
    dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q "boolean true" &&
        dbus-send --session --dest=org.freedesktop.secrets --print-reply /org/freedesktop/secrets \
            org.freedesktop.Secret.Service.ReadAlias string:default | grep -q "/collection/"
}
wait_for keyring_ready
export GTK_MODULES="${GTK_MODULES:-gail:atk-bridge}"
export NO_AT_BRIDGE=0

"$@"
status=$?
exit $status
