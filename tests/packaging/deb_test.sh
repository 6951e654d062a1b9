#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks on the package that build_deb.sh made.
#   deb_test.sh lintian  OUTDIR [GUI]
#       lintian finds no error and no warning.
#   deb_test.sh contents OUTDIR GUI(ON|OFF)
#       the files sit at their standard places, Depends names the Qt libraries,
#       Recommends the run-time packages the program starts without, and apt
#       can install it here (simulated: the test changes nothing on the
#       system). Without the window the package is varnoki-tally.
set -u
check=$1 out=$2 gui=${3:-ON}
package=varnoki
[[ $gui == ON ]] || package=varnoki-tally
shopt -s nullglob
debs=("$out/${package}"_*.deb)
if [[ ${#debs[@]} -ne 1 ]]; then
    echo "FAIL: want one package in $out, found ${#debs[@]}"
    exit 1
fi
deb=$(realpath "${debs[0]}")
failures=0
fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}

case $check in
lintian)
    if ! command -v lintian >/dev/null; then
        echo "SKIP: lintian is not installed"
        exit 77
    fi
    # Informational tags are printed for the record; they do not fail.
    lintian --display-info --fail-on error,warning "$deb" >"$out/lintian.txt" 2>&1
    rc=$?
    grep -v '^running with root privileges' "$out/lintian.txt"
    [[ $rc -eq 0 ]] || fail "lintian reports errors or warnings (exit $rc)"
    ;;
contents)
    dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$out/contents"
    want=(/usr/bin/varnoki-tally /usr/share/man/man1/varnoki-tally.1.gz
        "/usr/share/doc/$package/copyright" "/usr/share/doc/$package/changelog.gz"
        /usr/share/doc/varnoki/examples/sample-u_ex.log)
    deps=(libc6 libstdc++6)
    recommends=()
    if [[ $gui == ON ]]; then
        want+=(/usr/bin/varnoki /usr/share/man/man1/varnoki.1.gz
            /usr/share/applications/varnoki.desktop
            /usr/share/icons/hicolor/scalable/apps/varnoki.svg
            /usr/share/metainfo/io.github.varnoki.varnoki.metainfo.xml)
        deps+=(libqt6core6 libqt6gui6 libqt6widgets6)
        recommends+=(qt6-wayland fonts-ipafont-gothic qt6-translations-l10n)
    fi
    for file in "${want[@]}"; do
        grep -qxF "$file" "$out/contents" || fail "the package lacks $file"
    done
    depends=$(dpkg-deb --field "$deb" Depends)
    for dep in "${deps[@]}"; do
        # A name in the comma-separated list, with or without a version.
        grep -qP "(^|, )\Q$dep\E( \(|,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
    done
    [[ $gui == ON ]] || ! grep -q qt <<<"$depends" || fail "varnoki-tally depends on Qt: $depends"
    field=$(dpkg-deb --field "$deb" Recommends)
    for dep in "${recommends[@]}"; do
        grep -qP "(^|, )\Q$dep\E( \(|,|$)" <<<"$field" || fail "Recommends lacks $dep: $field"
    done
    if command -v apt-get >/dev/null; then
        apt-get install --simulate --reinstall --no-install-recommends "$deb" >"$out/apt-simulation" 2>&1 ||
            fail "apt-get cannot install it: $(cat "$out/apt-simulation")"
        grep -q "^Inst $package " "$out/apt-simulation" ||
            fail "apt-get would not install it: $(cat "$out/apt-simulation")"
    fi
    ;;
*)
    echo "usage: deb_test.sh lintian|contents OUTDIR [GUI]" >&2
    exit 64
    ;;
esac
[[ $failures -eq 0 ]]
