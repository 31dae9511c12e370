#!/bin/sh
# The toolkit as an installed package: configures this tree into a fresh build folder,
# installs it under a temporary prefix, and makes its Debian package and unpacks that
# into a temporary root (dpkg -x). Checks what both hold (the tool, its manual page, the
# libraries, the headers by folder, dd.txt, the CMake and pkg-config files), builds
# examples/ against the package with find_package and with pkg-config, and runs each
# build's storage receiver against DCMTK's storescu: each object lands in a file named
# after its SOP Instance UID, a hostile UID included. The packaged tool must find the
# packaged dictionary, and its manual page must render.
#
# Without cpack or dpkg-deb the package part is skipped (saying so) and the examples are
# built against the prefix; without pkg-config, the pkg-config build is skipped.
#
# Usage: install_package.sh BIN_DIR (not used: everything is built here)
set -u

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
SUPPORT="$SOURCE/tests/interop/support"
PYTHON=/usr/bin/python3
WORK=$(mktemp -d /tmp/dicomtk-install-XXXXXX)
PREFIX="$WORK/prefix"
ROOT="$WORK/root"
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
have() {
    command -v "$1" > /dev/null 2>&1
}

# What an installed toolkit under $1 holds.
check_tree() {
    tree=$1
    for layer in core dictionary encoding files net ul dimse; do
        [ -f "$tree/lib/libdicomtk_$layer.a" ] || fail "$tree: libdicomtk_$layer.a is not installed"
        for header in "$SOURCE/$layer"/*.h; do
            name=$(basename "$header")
            [ -f "$tree/include/dicomtk/$layer/$name" ] || fail "$tree: $layer/$name is not installed"
        done
    done
    for f in share/dicomtk/dd.txt lib/cmake/dicomtk/dicomtkConfig.cmake lib/cmake/dicomtk/dicomtkConfigVersion.cmake \
        lib/cmake/dicomtk/dicomtkTargets.cmake lib/pkgconfig/dicomtk.pc share/man/man1/dicom.1.gz; do
        [ -f "$tree/$f" ] || fail "$tree: $f is not installed"
    done
    [ -x "$tree/bin/dicom" ] || fail "$tree: bin/dicom is not installed"
}

step "configure" cmake -S "$SOURCE" -B "$WORK/build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release
step "build" cmake --build "$WORK/build" -j8
step "install" cmake --install "$WORK/build" --prefix "$PREFIX"
check_tree "$PREFIX"
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$WORK/build/CMakeCache.txt")
[ -n "$VERSION" ] || fail "no project version in the build's cache"

# The package holds what the install rules put in place, under /usr and nowhere else.
TOOLKIT="$PREFIX"
if ! have cpack || ! have dpkg-deb; then
    echo "Debian package: skipped (no cpack or dpkg-deb)"
else
    step "package" sh -c "cd '$WORK/build' && cpack -G DEB"
    set -- "$WORK"/build/dicomtk_*.deb
    if [ $# -ne 1 ] || [ ! -f "$1" ]; then
        fail "cpack made no single package: $*"
        exit 1
    fi
    DEB=$1
    [ "$(dpkg-deb -f "$DEB" Package)" = dicomtk ] || fail "package name: $(dpkg-deb -f "$DEB" Package)"
    [ "$(dpkg-deb -f "$DEB" Version)" = "$VERSION" ] || fail "package version: $(dpkg-deb -f "$DEB" Version)"
    outside=$(dpkg-deb -c "$DEB" | awk '{print $6}' | grep -v '^\./usr/' | grep -v '^\./$')
    [ -z "$outside" ] || fail "package files outside /usr: $outside"
    step "unpack" dpkg -x "$DEB" "$ROOT"
    check_tree "$ROOT/usr"
    TOOLKIT="$ROOT/usr"
fi

# The examples know the toolkit only through the package.
step "configure examples" cmake -S "$SOURCE/examples" -B "$WORK/examples" -DCMAKE_PREFIX_PATH="$TOOLKIT" \
    -DCMAKE_BUILD_TYPE=Release
step "build examples" cmake --build "$WORK/examples" -j8
RECEIVERS="$WORK/examples/store_receiver"

# A plain compiler line with what pkg-config says, from this package's file alone; its
# paths follow the folder the package was unpacked in.
if ! have pkg-config; then
    echo "pkg-config build: skipped (no pkg-config)"
else
    pc() {
        PKG_CONFIG_LIBDIR="$TOOLKIT/lib/pkgconfig" PKG_CONFIG_PATH= pkg-config "$@" dicomtk
    }
    [ "$(pc --modversion)" = "$VERSION" ] || fail "pkg-config version: $(pc --modversion)"
    DICTIONARY=$(pc --variable=dictionary)
    [ -f "$DICTIONARY" ] || fail "pkg-config dictionary is not a file: $DICTIONARY"
    case "$(pc --cflags) $(pc --libs)" in
        *"$TOOLKIT/"*) ;;
        *) fail "pkg-config paths are not those of $TOOLKIT: $(pc --cflags) $(pc --libs)" ;;
    esac
    mkdir "$WORK/pc"
    for example in "$SOURCE"/examples/*.cpp; do
        name=$(basename "$example" .cpp)
        # shellcheck disable=SC2046 # the flags are words
        c++ -std=c++17 -O1 $(pc --cflags) -DDICOMTK_DICTIONARY_FILE="\"$DICTIONARY\"" "$example" $(pc --libs) \
            -o "$WORK/pc/$name" > "$WORK/pc/$name.log" 2>&1 &
    done
    wait
    for example in "$SOURCE"/examples/*.cpp; do
        name=$(basename "$example" .cpp)
        [ -x "$WORK/pc/$name" ] || { fail "pkg-config build of $name"; tail -20 "$WORK/pc/$name.log"; }
    done
    [ -x "$WORK/pc/store_receiver" ] && RECEIVERS="$RECEIVERS $WORK/pc/store_receiver"
fi

# Three objects: two secondary captures and one whose UID tries to leave the folder.
mkdir "$WORK/images"
step "write images" "$PYTHON" -c "
import sys
sys.path.insert(0, '$SUPPORT')
from example_programs import write_image
for n, uid in enumerate(('2.25.41.1', '2.25.41.2', '../../evil/x')):
    write_image('$WORK/images/%d.dcm' % n, '1.2.840.10008.5.1.4.1.1.7', uid)
"

# One association from storescu to the receiver $1, which stores into $2.
receive() {
    receiver=$1
    received=$2
    mkdir -p "$received"
    PORT=$("$PYTHON" -c "import sys; sys.path.insert(0, '$SUPPORT'); import loopback; print(loopback.free_port())")
    (cd "$WORK" && exec "$receiver" -n 1 "$PORT" "$received") > "$WORK/receiver.out" 2> "$WORK/receiver.err" &
    RECEIVER_PID=$!
    "$PYTHON" -c "
import sys
sys.path.insert(0, '$SUPPORT')
import loopback
sys.exit(0 if loopback.wait_listening($PORT) else 1)
" || { fail "$receiver does not listen"; cat "$WORK/receiver.err"; exit 1; }

    timeout 60 storescu -aet INSTALLTEST 127.0.0.1 "$PORT" "$WORK"/images/*.dcm > "$WORK/storescu.log" 2>&1 ||
        { fail "storescu to $receiver failed"; cat "$WORK/storescu.log"; }
    # One association served (-n 1): the receiver ends by itself, within a bound.
    timeout 30 tail -s 0.05 --pid="$RECEIVER_PID" -f /dev/null
    kill "$RECEIVER_PID" 2>/dev/null
    wait "$RECEIVER_PID"
    status=$?
    RECEIVER_PID=
    before=$FAILURES
    [ "$status" -eq 0 ] || fail "$receiver did not end well after its association ($status)"

    names=$(cd "$received" && LC_ALL=C ls | tr '\n' ' ')
    [ "$names" = "2.25.41.1.dcm 2.25.41.2.dcm _._.._______.dcm " ] || fail "$receiver received files: $names"
    [ -e "$WORK/evil" ] && fail "a received UID chose a path outside the folder"
    for uid in 2.25.41.1 2.25.41.2; do
        dcmdump "$received/$uid.dcm" 2>&1 | grep -q "(0008,0018) UI \[$uid\]" ||
            fail "$uid.dcm from $receiver does not hold its instance"
    done
    # The only dictionary the example knows is the one the package names.
    grep -q "no data dictionary" "$WORK/receiver.err" && fail "$receiver did not load the installed dd.txt"
    if [ "$FAILURES" -ne "$before" ]; then
        echo "$receiver said:"
        cat "$WORK/receiver.out" "$WORK/receiver.err"
    fi
}
n=0
for receiver in $RECEIVERS; do
    n=$((n + 1))
    receive "$receiver" "$WORK/received$n"
done

# The packaged tool, run away from any dd.txt, names elements from the packaged one.
(cd "$WORK/images" && "$TOOLKIT/bin/dicom" -v 0.dcm) > "$WORK/view.out" 2>&1
grep -q "PN, PatientName" "$WORK/view.out" || { fail "the installed dicom found no dictionary"; head "$WORK/view.out"; }

# The manual page renders without warnings, and shows every term of the tool's help.
PAGE="$TOOLKIT/share/man/man1/dicom.1.gz"
if ! have groff; then
    gzip -dc "$PAGE" | head -3 | grep -q '^\.TH DICOM 1 ' || fail "dicom.1 does not start as a manual page"
    echo "manual page rendering: skipped (no groff), its header checked"
else
    gzip -dc "$PAGE" | groff -man -Tascii -ww -rLL=200n -P-cbou > "$WORK/page.txt" 2> "$WORK/page.err"
    [ -s "$WORK/page.err" ] && { fail "groff warns about dicom.1"; cat "$WORK/page.err"; }
    grep -q "dicomtk $VERSION" "$WORK/page.txt" || fail "the manual page does not name version $VERSION"
    tr -s ' ' < "$WORK/page.txt" > "$WORK/page.words"
    "$PYTHON" - "$SOURCE/tool/dicom-help.txt" "$WORK/page.words" << 'EOF' || fail "the manual page lacks terms of the help"
import sys
source, page = (open(name).read().split("\n") for name in sys.argv[1:])
lines = [l for l in source if not l.startswith("#")]
terms = [l.strip() for n, l in enumerate(lines[:-1])
         if l.startswith("  ") and not l.startswith("   ") and lines[n + 1].startswith("      ")]
# A short term shares its line with the start of its description.
shown = [l.strip() + " " for l in page]
missing = [t for t in terms if not any(l.startswith(" ".join(t.split()) + " ") for l in shown)]
for t in missing:
    print("not in the manual page: " + t)
sys.exit(1 if missing or not terms else 0)
EOF
fi

if [ "$FAILURES" -ne 0 ]; then
    exit 1
fi
echo "install package: ok"
exit 0
