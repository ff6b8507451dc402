#!/usr/bin/env bash
# Installs everything the build and tests need on Debian 12. Idempotent: packages already present
# are not touched, and each step in scripts/deps.d/ keeps its own cache.
#
# Package lists live in scripts/packages/*.txt (one package per line, # for comments), so each part
# of the code base names what it needs in its own list.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi

mapfile -t packages < <(cat "$root"/scripts/packages/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "deps: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -q
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Steps that are more than a package (building llama.cpp, say), run in name order.
if [ -d "$root/scripts/deps.d" ]; then
    for step in "$root"/scripts/deps.d/*.sh; do
        [ -e "$step" ] || continue
        bash "$step"
    done
fi
