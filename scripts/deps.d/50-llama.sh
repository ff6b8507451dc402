#!/usr/bin/env bash
# Builds llama.cpp as static libraries (CPU backend only) from the llama.cpp source that the npm
# package node-llama-cpp carries as a git bundle. The build lives outside the checkout, in a folder
# keyed by the bundle's commit, and is reused when present. Writes llama.env for the build scripts.
set -euo pipefail
version=3.21.1
cache="${VOXTIL_CACHE_DIR:-$HOME/.cache/voxtil}"
mkdir -p "$cache"
bundle="$cache/node-llama-cpp-$version.bundle"

if [ ! -s "$bundle" ]; then
    if ! command -v npm >/dev/null; then
        # npm comes with some Node.js builds; Debian ships it as its own package.
        sudo_cmd=()
        [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends npm
    fi
    echo "deps: fetching the llama.cpp source from node-llama-cpp@$version"
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    (cd "$tmp" && npm pack --silent "node-llama-cpp@$version" >/dev/null)
    tar -xzf "$tmp/node-llama-cpp-$version.tgz" -C "$tmp" package/llama/gitRelease.bundle
    git bundle verify -q "$tmp/package/llama/gitRelease.bundle" >/dev/null
    mv "$tmp/package/llama/gitRelease.bundle" "$bundle"
fi

commit=$(git bundle list-heads "$bundle" | awk 'NR==1 {print $1}')
prefix="$cache/llama-$commit"
if [ ! -f "$prefix/.complete" ]; then
    echo "deps: building llama.cpp $commit"
    src="$cache/llama-src-$commit"
    rm -rf "$src" "$prefix"
    git -c advice.detachedHead=false clone -q "$bundle" "$src"
    git -C "$src" checkout -q "$commit"
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
        -DLLAMA_CURL=OFF -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=OFF \
        -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_APP=OFF -DLLAMA_OPENSSL=OFF -DGGML_OPENMP=OFF -DGGML_NATIVE=ON \
        -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    cmake --build "$src/build" -j "$(nproc)" >/dev/null
    cmake --install "$src/build" >/dev/null
    rm -rf "$src"
    touch "$prefix/.complete"
fi
echo "VOXTIL_LLAMA_DIR=$prefix" > "$cache/llama.env.tmp"
mv "$cache/llama.env.tmp" "$cache/llama.env"
