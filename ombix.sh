#!/usr/bin/env bash
# One entry point for setting up, building, testing and running the package.
#
#   ./ombix.sh view [ARCHIVE | --liveview [RUNINFO_DIR]] [OPTIONS]
#                              set up, build, and serve a results archive (default:
#                              the shipped sample) or a running job's run-info directory
#                              to the browser log viewer; the arguments of `ombix logs view`
#   ./ombix.sh test            set up, build, and run every test on every supported
#                              CPython found (3.11, 3.12, 3.13), and under ASan/UBSan on 3.11
#   ./ombix.sh demo [TASK_LOG] set up, build, and log a few records through the package
#   ./ombix.sh build [asan|prof]   incremental build into build/<kind>[-<version>]/stage
#   ./ombix.sh pytest [asan] ARGS...   run pytest on an existing build
#   ./ombix.sh python [asan|prof] ARGS...   a Python with the built package importable
#
# OMBIX_PYTHON=3.12 (or 3.13) picks the CPython of every command but `test`
# (default 3.11). Paths given on the command line are taken against the
# directory the command is run from.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")" && pwd)
VERSIONS=(3.11 3.12 3.13)

# The interpreter of one CPython version: python3.X on PATH, else pyenv's.
find_python() {
    local v=$1 p
    for p in "$(command -v "python$v" 2>/dev/null || true)" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/"python$v"; do
        if [ -n "$p" ] && [ -x "$p" ] && "$p" -c 'import venv, ensurepip' >/dev/null 2>&1; then
            echo "$p"
            return 0
        fi
    done
    return 1
}

# Chooses the version: sets PYVER, VENV, PY and SUFFIX (of build folders).
use_version() {
    PYVER=$1
    if [ "$PYVER" = 3.11 ]; then SUFFIX=; VENV=$ROOT/.venv; else SUFFIX=-$PYVER; VENV=$ROOT/.venv-$PYVER; fi
    PY=$VENV/bin/python
}
use_version "${OMBIX_PYTHON:-3.11}"

setup() {
    if [ ! -x "$PY" ]; then
        local base
        base=$(find_python "$PYVER") || { echo "CPython $PYVER not found (python$PYVER on PATH or under pyenv)" >&2; exit 3; }
        "$base" -m venv "$VENV"
    fi
    local stamp=$VENV/.requirements.stamp
    if [ ! -f "$stamp" ] || ! cmp -s "$ROOT/requirements-dev.txt" "$stamp"; then
        "$PY" -m pip install --quiet --upgrade pip || return 1
        "$PY" -m pip install --quiet -r "$ROOT/requirements-dev.txt" || return 1
        cp "$ROOT/requirements-dev.txt" "$stamp"
    fi
}

# The headless browser of the viewer test, under either of its names.
have_chromium() {
    command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1
}

# System packages the tests use: a headless browser for the viewer test.
# SKIPPED_BROWSER tells the closing summary when that test cannot run.
system_packages() {
    if ! have_chromium && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "installing Debian's chromium for the browser test" >&2
        (apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q chromium) >/dev/null 2>&1 ||
            echo "could not install chromium; the browser test will be skipped" >&2
    fi
    SKIPPED_BROWSER=
    have_chromium || SKIPPED_BROWSER="; browser test: skipped (no chromium)"
}

build() {
    local kind=${1:-release}
    local dir=$ROOT/build/$kind$SUFFIX
    local args=(-G Ninja -DPython_EXECUTABLE="$PY" -DOMBIX_WERROR=ON)
    case $kind in
        release) args+=(-DCMAKE_BUILD_TYPE=Release) ;;
        asan) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBIX_SANITIZE=ON) ;;
        prof) args+=(-DCMAKE_BUILD_TYPE=Release -DOMBIX_KEEP_SYMBOLS=ON "-DCMAKE_CXX_FLAGS=-g -fno-omit-frame-pointer") ;;
        *) echo "unknown build kind: $kind" >&2; exit 2 ;;
    esac
    # One build of a folder at a time: commands started together (two
    # viewers, tests running side by side) wait for each other's build.
    mkdir -p "$ROOT/build"
    if command -v flock >/dev/null 2>&1; then exec 9>"$dir.lock"; flock 9; fi
    # Configure every time (a second or so): module folders that appeared
    # since the last build are picked up.
    PATH=$VENV/bin:$PATH cmake -S "$ROOT" -B "$dir" "${args[@]}" >/dev/null
    PATH=$VENV/bin:$PATH cmake --build "$dir" -- -j"$(nproc)" >"$dir.log" 2>&1 || { tail -n 60 "$dir.log" >&2; exit 1; }
    exec 9>&-  # the lock is not handed on to the command that follows
}

# Environment for running the built package of one build kind.
runenv() {
    local kind=${1:-release}
    export PYTHONPATH=$ROOT/build/$kind$SUFFIX/stage
    export PYTHONDONTWRITEBYTECODE=1
    if [ "$kind" = asan ]; then
        export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
        export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        export PYTHONMALLOC=malloc
    fi
}

# Each run has a temporary directory of its own (pytest's folders, what the
# programs under test make there), removed when the run ends however it
# ends: nothing of a test run stays in the system's temporary directory.
run_pytest() {
    local kind=$1; shift
    (
        runenv "$kind"
        tmp=$(mktemp -d "${TMPDIR:-/tmp}/ombix-t.XXXXXX")
        chmod 755 "$tmp"  # open to the tests' children that give up root, as the system's is
        trap 'rm -rf "$tmp"' EXIT
        export TMPDIR=$tmp
        "$PY" -m pytest -p no:cacheprovider -n "$(nproc)" "$@"
    )
}

# `test` and `pytest` run under tools/supervise.py, which takes the place of
# this process (a `kill` of the script, a closed terminal or a CI runner's
# cancel reaches it) and runs this script again for the work: a signal that
# ends the script ends every process the run started, in whatever process
# group, and removes the run's temporary directory. Any CPython runs it
# (standard library only), the chosen version's environment first; Linux only.
supervised() {
    if [ "${OMBIX_SUPERVISOR:-}" = "$PPID" ]; then unset OMBIX_SUPERVISOR; return 0; fi  # the run itself
    case $OSTYPE in linux*) ;; *) return 0 ;; esac
    local py=$PY v
    if [ ! -x "$py" ]; then
        for v in "${VERSIONS[@]}"; do py=$(find_python "$v") && break; done
    fi
    [ -x "$py" ] || return 0  # no CPython: the command fails before starting anything
    export OMBIX_SUPERVISOR=$$
    exec "$py" "$ROOT/tools/supervise.py" --tmpdir -- "$BASH" "$0" "$@"
}

# The whole suite on every supported version found, then under the
# sanitizers on the first; a version the machine lacks is reported.
test_all() {
    cd "$ROOT"
    # Ctrl-C ends the whole run: the step it interrupted ends (pytest with
    # its summary), and no other starts.
    trap 'exit 130' INT
    system_packages
    local v found=() tested=() missing=() failed=()
    for v in "${VERSIONS[@]}"; do
        if ! find_python "$v" >/dev/null; then
            echo "=== CPython $v: not found on this machine, not tested ===" >&2
            missing+=("$v")
            continue
        fi
        found+=("$v")
        use_version "$v"
        echo "=== CPython $v: release build and the whole suite ==="
        if (setup && build release && run_pytest release tests "$@"); then tested+=("$v"); else failed+=("$v"); fi
    done
    if [ ${#found[@]} -gt 0 ]; then
        use_version "${found[0]}"
        echo "=== CPython $PYVER: the same tests with AddressSanitizer and UndefinedBehaviorSanitizer ==="
        # The packaging tests build and install release wheels of their own,
        # which never load the sanitizer build: they ran in the release step.
        (build asan && run_pytest asan tests --ignore=tests/packaging "$@") || failed+=("$PYVER (asan)")
    fi
    echo "=== passed on: ${tested[*]:-none}; failed on: ${failed[*]:-none};" \
         "not found: ${missing[*]:-none}$SKIPPED_BROWSER ==="
    [ ${#failed[@]} -eq 0 ] && [ ${#tested[@]} -gt 0 ]
}

cmd=${1:-help}; shift || true
case $cmd in
    setup) setup ;;
    build) setup; build "${1:-release}" ;;
    test) supervised test "$@"; test_all "$@" ;;
    pytest)
        supervised pytest "$@"
        kind=release
        if [ "${1:-}" = asan ]; then kind=asan; shift; fi
        run_pytest "$kind" "$@"
        ;;
    python)
        kind=release
        case "${1:-}" in asan|prof) kind=$1; shift ;; esac
        runenv "$kind"; exec "$PY" "$@"
        ;;
    view)
        setup
        build release
        # `logs view` with its own arguments, in any order; the sample when
        # they name no target (tools/view.py).
        extra=()
        if [ -z "${DISPLAY:-}" ] && [ "$(uname)" != Darwin ]; then extra+=(--no-browser); fi
        runenv release; exec "$PY" "$ROOT/tools/view.py" "${extra[@]}" "$@"
        ;;
    demo)
        setup
        build release
        runenv release; exec "$PY" "$ROOT/tools/demo.py" "$@"
        ;;
    *) sed -n '2,17p' "$0"; exit 2 ;;
esac
