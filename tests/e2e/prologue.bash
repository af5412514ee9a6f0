# Sourced by every e2e script: the program under test, a scratch folder that
# goes when the script ends, a state folder of its own, and a failure count.
bin="${KESTRUNE_BUILD_DIR:?}/kestrune"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export NO_COLOR=1 KESTRUNE_NO_SUPPORT=1 XDG_STATE_HOME="$work/state"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
