# Shared by the build, test and run scripts.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/voxtil-ccache}"
export CCACHE_BASEDIR="$root"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
# The compiles read a precompiled header through -include: without this sloppiness the cache refuses
# every one of them and each build compiles everything again.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

llama_args=()
if [ -f "$HOME/.cache/voxtil/llama.env" ]; then
    # Written by scripts/deps.d when it builds llama.cpp: where the static build lives.
    # shellcheck disable=SC1091
    . "$HOME/.cache/voxtil/llama.env"
    llama_args=(-DVOXTIL_LLAMA_DIR="$VOXTIL_LLAMA_DIR")
fi

configure() {   # configure <build dir> <cmake args...>
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja "${llama_args[@]}" "$@" >/dev/null
}
