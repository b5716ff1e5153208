#!/usr/bin/env bash
# One entry point for setting up, building, testing and running the package.
#
#   ./ombix.sh view [ARCHIVE] [OPTIONS]   set up, build, and serve a results archive
#                              to the browser log viewer (default: the shipped sample)
#   ./ombix.sh test            set up, build, and run every test (also under ASan/UBSan)
#   ./ombix.sh demo            set up, build, and log a few records through the package
#   ./ombix.sh build [asan|prof]   incremental build into build/<kind>/stage (prof: symbols kept)
#   ./ombix.sh pytest [asan] ARGS...   run pytest on an existing build
#   ./ombix.sh python [asan|prof] ARGS...   a Python with the built package importable
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
VENV=$ROOT/.venv
PY=$VENV/bin/python

setup() {
    if [ ! -x "$PY" ]; then
        python3 -m venv "$VENV"
    fi
    local stamp=$VENV/.requirements.stamp
    if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
        "$PY" -m pip install --quiet --upgrade pip
        "$PY" -m pip install --quiet -r requirements-dev.txt
        cp requirements-dev.txt "$stamp"
    fi
}

# System packages the tests use: a headless browser for the viewer test.
system_packages() {
    if ! command -v chromium >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "installing Debian's chromium for the browser test" >&2
        (apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q chromium) >/dev/null 2>&1 ||
            echo "could not install chromium; the browser test will be skipped" >&2
    fi
}

build() {
    local kind=${1:-release}
    local dir=$ROOT/build/$kind
    local args=(-G Ninja -DPython_EXECUTABLE="$PY" -DOMBIX_WERROR=ON)
    case $kind in
        release) args+=(-DCMAKE_BUILD_TYPE=Release) ;;
        asan) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBIX_SANITIZE=ON) ;;
        prof) args+=(-DCMAKE_BUILD_TYPE=Release -DOMBIX_KEEP_SYMBOLS=ON "-DCMAKE_CXX_FLAGS=-g -fno-omit-frame-pointer") ;;
        *) echo "unknown build kind: $kind" >&2; exit 2 ;;
    esac
    # Configure every time (a second or so): module folders that appeared
    # since the last build are picked up.
    PATH=$VENV/bin:$PATH cmake -S "$ROOT" -B "$dir" "${args[@]}" >/dev/null
    PATH=$VENV/bin:$PATH cmake --build "$dir" -- -j"$(nproc)" >"$dir.log" 2>&1 || { tail -n 60 "$dir.log" >&2; exit 1; }
}

# Environment for running the built package of one build kind.
runenv() {
    local kind=${1:-release}
    export PYTHONPATH=$ROOT/build/$kind/stage
    export PYTHONDONTWRITEBYTECODE=1
    if [ "$kind" = asan ]; then
        export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
        export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        export PYTHONMALLOC=malloc
    fi
}

run_pytest() {
    local kind=$1; shift
    ( runenv "$kind"; "$PY" -m pytest -p no:cacheprovider -n "$(nproc)" "$@" )
}

cmd=${1:-help}; shift || true
case $cmd in
    setup) setup ;;
    build) setup; build "${1:-release}" ;;
    test)
        setup
        system_packages
        build release
        run_pytest release tests "$@"
        build asan
        echo "--- the same tests with AddressSanitizer and UndefinedBehaviorSanitizer ---"
        run_pytest asan tests "$@"
        ;;
    pytest)
        kind=release
        if [ "${1:-}" = asan ]; then kind=asan; shift; fi
        run_pytest "$kind" "$@"
        ;;
    python)
        kind=release
        case "${1:-}" in asan|prof) kind=$1; shift ;; esac
        ( runenv "$kind"; exec "$PY" "$@" )
        ;;
    view)
        setup
        build release
        archive=$ROOT/samples/sample-run.zip
        if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then archive=$1; shift; fi
        extra=()
        if [ -z "${DISPLAY:-}" ] && [ "$(uname)" != Darwin ]; then extra+=(--no-browser); fi
        ( runenv release; exec "$PY" -m ombix logs view "$archive" "${extra[@]}" "$@" )
        ;;
    demo)
        setup
        build release
        ( runenv release; exec "$PY" "$ROOT/tools/demo.py" "$@" )
        ;;
    *) sed -n '2,11p' "$0"; exit 2 ;;
esac
