#!/bin/sh
# The toolkit as an installed package: configures this tree into a fresh build folder,
# installs it under a temporary prefix, checks what the prefix holds (libraries, headers
# by folder, dd.txt, the CMake package), builds examples/ against the prefix with
# find_package, and runs the example storage receiver against DCMTK's storescu: each
# object lands in a file named after its SOP Instance UID, a hostile UID included.
#
# Usage: install_package.sh BIN_DIR (not used: everything is built here)
set -u

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
SUPPORT="$SOURCE/tests/interop/support"
PYTHON=/usr/bin/python3
WORK=$(mktemp -d /tmp/dicomtk-install-XXXXXX)
PREFIX="$WORK/prefix"
RECEIVER_PID=

cleanup() {
    if [ -n "$RECEIVER_PID" ]; then
        kill "$RECEIVER_PID" 2>/dev/null
        wait "$RECEIVER_PID" 2>/dev/null
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

FAILURES=0
fail() {
    echo "FAIL: $1"
    FAILURES=$((FAILURES + 1))
}
# Runs a step, showing its output only when it fails; a failed step ends the script.
step() {
    what=$1
    shift
    if ! "$@" > "$WORK/step.log" 2>&1; then
        echo "FAIL: $what"
        tail -40 "$WORK/step.log"
        exit 1
    fi
}

step "configure" cmake -S "$SOURCE" -B "$WORK/build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release
step "build" cmake --build "$WORK/build" -j8
step "install" cmake --install "$WORK/build" --prefix "$PREFIX"

# Every layer: its library, and its headers under include/dicomtk/<layer>/.
for layer in core dictionary encoding files net ul dimse; do
    [ -f "$PREFIX/lib/libdicomtk_$layer.a" ] || fail "libdicomtk_$layer.a is not installed"
    for header in "$SOURCE/$layer"/*.h; do
        name=$(basename "$header")
        [ -f "$PREFIX/include/dicomtk/$layer/$name" ] || fail "$layer/$name is not installed"
    done
done
[ -f "$PREFIX/share/dicomtk/dd.txt" ] || fail "dd.txt is not installed"
for f in dicomtkConfig.cmake dicomtkConfigVersion.cmake dicomtkTargets.cmake; do
    [ -f "$PREFIX/lib/cmake/dicomtk/$f" ] || fail "$f is not installed"
done

# The examples know the toolkit only through the package.
step "configure examples" cmake -S "$SOURCE/examples" -B "$WORK/examples" -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release
step "build examples" cmake --build "$WORK/examples" -j8

# Three objects: two secondary captures and one whose UID tries to leave the folder.
mkdir "$WORK/images" "$WORK/received"
step "write images" "$PYTHON" -c "
import sys
sys.path.insert(0, '$SUPPORT')
from example_programs import write_image
for n, uid in enumerate(('2.25.41.1', '2.25.41.2', '../../evil/x')):
    write_image('$WORK/images/%d.dcm' % n, '1.2.840.10008.5.1.4.1.1.7', uid)
"

PORT=$("$PYTHON" -c "import sys; sys.path.insert(0, '$SUPPORT'); import loopback; print(loopback.free_port())")
(cd "$WORK" && exec "$WORK/examples/store_receiver" -n 1 "$PORT" "$WORK/received") \
    > "$WORK/receiver.out" 2> "$WORK/receiver.err" &
RECEIVER_PID=$!
"$PYTHON" -c "
import sys
sys.path.insert(0, '$SUPPORT')
import loopback
sys.exit(0 if loopback.wait_listening($PORT) else 1)
" || { fail "store_receiver does not listen"; cat "$WORK/receiver.err"; exit 1; }

timeout 60 storescu -aet INSTALLTEST 127.0.0.1 "$PORT" "$WORK"/images/*.dcm > "$WORK/storescu.log" 2>&1 ||
    { fail "storescu failed"; cat "$WORK/storescu.log"; }
# One association served (-n 1): the receiver ends by itself, within a bound.
timeout 30 tail -s 0.05 --pid="$RECEIVER_PID" -f /dev/null
kill "$RECEIVER_PID" 2>/dev/null
wait "$RECEIVER_PID"
RECEIVER_STATUS=$?
RECEIVER_PID=
[ "$RECEIVER_STATUS" -eq 0 ] || fail "store_receiver did not end well after its association ($RECEIVER_STATUS)"

names=$(cd "$WORK/received" && LC_ALL=C ls | tr '\n' ' ')
[ "$names" = "2.25.41.1.dcm 2.25.41.2.dcm _._.._______.dcm " ] || fail "received files: $names"
[ -e "$WORK/evil" ] && fail "a received UID chose a path outside the folder"
for uid in 2.25.41.1 2.25.41.2; do
    dcmdump "$WORK/received/$uid.dcm" 2>&1 | grep -q "(0008,0018) UI \[$uid\]" ||
        fail "$uid.dcm does not hold its instance"
done
# The only dictionary the example knows is the one the package names.
grep -q "no data dictionary" "$WORK/receiver.err" && fail "store_receiver did not load the installed dd.txt"

if [ "$FAILURES" -ne 0 ]; then
    echo "store_receiver said:"
    cat "$WORK/receiver.out" "$WORK/receiver.err"
    exit 1
fi
echo "install package: ok"
exit 0
