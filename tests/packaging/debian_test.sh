#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian source package of debian/ and the binary packages it builds.
#   debian_test.sh build OUTDIR
#       packaging/debian-build.sh makes the source package and the binary
#       packages (without running the tests: nocheck) into OUTDIR.
#   debian_test.sh lintian OUTDIR
#       lintian --pedantic finds no error and no warning in the source
#       package, the binary packages and the debug symbols; every tag it
#       shows (information, pedantic, experimental) is printed.
#   debian_test.sh contents OUTDIR
#       each package holds its files and no other's, the tally needs no Qt,
#       the window recommends what it starts without, the compiler had
#       dpkg-buildflags' flags last, and apt can install both here
#       (simulated: the test changes nothing on the system).
#   debian_test.sh reproducible OUTDIR AGAIN
#       a second build in another folder gives the same bytes.
# VARNOKI_PACKAGE_JOBS sets the build's jobs (default: every core).
set -u
check=$1 out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
failures=0
fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}
if ! command -v dpkg-parsechangelog >/dev/null; then
    echo "SKIP: dpkg-parsechangelog is not installed (package dpkg-dev)"
    exit 77
fi
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
upstream=${version%-*}
arch=$(dpkg --print-architecture)
debs=(varnoki varnoki-tally varnoki-dbgsym varnoki-tally-dbgsym)
made=("varnoki_$version.dsc" "varnoki_$upstream.orig.tar.xz" "varnoki_$version.debian.tar.xz")
for deb in "${debs[@]}"; do
    made+=("${deb}_${version}_$arch.deb")
done

build() {
    local dir=$1
    for tool in dpkg-buildpackage dh; do
        if ! command -v "$tool" >/dev/null; then
            echo "SKIP: $tool is not installed (packages dpkg-dev, debhelper)"
            exit 77
        fi
    done
    DEB_BUILD_OPTIONS="nocheck parallel=${VARNOKI_PACKAGE_JOBS:-$(nproc)}" \
        DEB_BUILD_PROFILES=nocheck "$root/packaging/debian-build.sh" "$dir" || exit 1
    for file in "${made[@]}"; do
        [[ -f $dir/$file ]] || fail "the build did not make $file"
    done
}

case $check in
build)
    build "$out"
    ;;
lintian)
    if ! command -v lintian >/dev/null; then
        echo "SKIP: lintian is not installed"
        exit 77
    fi
    # The overridden tags are shown too (O:), after the reason for each.
    # With --show-overrides lintian's exit status counts them as well, so
    # the errors and warnings are counted from its output.
    lintian --pedantic --display-info --display-experimental --show-overrides \
        "$out/varnoki_${version}_$arch.changes" >"$out/lintian.txt" 2>&1 ||
        fail "lintian failed (exit $?)"
    grep -v '^running with root privileges' "$out/lintian.txt"
    bad=$(grep -c '^[EW]: ' "$out/lintian.txt")
    [[ $bad -eq 0 ]] || fail "lintian reports $bad errors or warnings"
    # The source package and both binary packages were looked at (each has
    # an override at least).
    for name in "varnoki source" varnoki varnoki-tally; do
        grep -q "^[A-Z]: $name: " "$out/lintian.txt" || fail "lintian shows nothing for $name"
    done
    ;;
contents)
    tally=$out/varnoki-tally_${version}_$arch.deb window=$out/varnoki_${version}_$arch.deb
    dpkg-deb --contents "$tally" | awk '{print $NF}' | sed 's|^\./|/|' >"$out/tally.contents"
    dpkg-deb --contents "$window" | awk '{print $NF}' | sed 's|^\./|/|' >"$out/window.contents"
    for file in /usr/bin/varnoki-tally /usr/share/man/man1/varnoki-tally.1.gz \
        /usr/share/doc/varnoki-tally/copyright /usr/share/doc/varnoki-tally/changelog.gz \
        /usr/share/doc/varnoki-tally/changelog.Debian.gz \
        /usr/share/doc/varnoki/examples/sample-u_ex.log; do
        grep -qxF "$file" "$out/tally.contents" || fail "varnoki-tally lacks $file"
    done
    for file in /usr/bin/varnoki /usr/share/man/man1/varnoki.1.gz \
        /usr/share/doc/varnoki/copyright /usr/share/doc/varnoki/changelog.Debian.gz \
        /usr/share/applications/varnoki.desktop /usr/share/icons/hicolor/scalable/apps/varnoki.svg \
        /usr/share/metainfo/io.github.varnoki.varnoki.metainfo.xml; do
        grep -qxF "$file" "$out/window.contents" || fail "varnoki lacks $file"
    done
    # No file in both packages (directories aside).
    shared=$(comm -12 <(grep -v '/$' "$out/tally.contents" | sort) \
        <(grep -v '/$' "$out/window.contents" | sort))
    [[ -z $shared ]] || fail "both packages hold: $shared"
    has() { # has FIELD-TEXT NAME: NAME is an entry of the comma-separated list
        grep -qP "(^|, )\Q$2\E( \(|,|$)" <<<"$1"
    }
    depends=$(dpkg-deb --field "$tally" Depends)
    for dep in libc6 libstdc++6; do
        has "$depends" "$dep" || fail "varnoki-tally's Depends lacks $dep: $depends"
    done
    grep -q 'qt' <<<"$depends" && fail "varnoki-tally depends on Qt: $depends"
    depends=$(dpkg-deb --field "$window" Depends)
    for dep in libqt6core6 libqt6gui6 libqt6widgets6; do
        has "$depends" "$dep" || fail "varnoki's Depends lacks $dep: $depends"
    done
    recommends=$(dpkg-deb --field "$window" Recommends)
    for dep in qt6-wayland fonts-ipafont-gothic qt6-translations-l10n varnoki-tally; do
        has "$recommends" "$dep" || fail "varnoki's Recommends lacks $dep: $recommends"
    done
    # dpkg-buildflags chose the optimisation: its -O2 and nothing after it.
    log=$out/build.log
    compiles=$(grep -c -- ' -c .*\.cpp$' "$log")
    [[ $compiles -gt 0 ]] || fail "the build log shows no compiler command"
    want=$(cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS |
        sed 's/-ffile-prefix-map=[^ ]* //')
    ok=$(grep -- ' -c .*\.cpp$' "$log" | sed 's/-ffile-prefix-map=[^ ]* //' | grep -cF -- "$want")
    [[ $ok -eq $compiles ]] || fail "$((compiles - ok)) of $compiles compiles lack: $want"
    grep -- ' -c .*\.cpp$' "$log" | grep -qE -- ' -O([013s]|fast)( |$)' &&
        fail "a compile has an optimisation level besides dpkg-buildflags' -O2"
    if command -v apt-get >/dev/null; then
        apt-get install --simulate --no-install-recommends "$tally" "$window" \
            >"$out/apt-simulation" 2>&1 ||
            fail "apt-get cannot install them: $(cat "$out/apt-simulation")"
        for name in varnoki varnoki-tally; do
            grep -q "^Inst $name " "$out/apt-simulation" ||
                fail "apt-get would not install $name: $(cat "$out/apt-simulation")"
        done
    fi
    ;;
reproducible)
    again=$3
    build "$again"
    for file in "${made[@]}"; do
        cmp -s "$out/$file" "$again/$file" || fail "$file differs between two builds"
    done
    ;;
*)
    echo "usage: debian_test.sh build|lintian|contents|reproducible OUTDIR [AGAIN]" >&2
    exit 64
    ;;
esac
[[ $failures -eq 0 ]]
