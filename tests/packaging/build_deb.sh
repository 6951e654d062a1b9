#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package of this build tree with CPack, as
# `cmake --build BUILD --target package` would, into OUTDIR.
#   build_deb.sh CPACK CPACK-CONFIG OUTDIR
set -eu
cpack=$1 config=$2 out=$3
for tool in dpkg-shlibdeps file; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (packages dpkg-dev, file)"
        exit 77
    fi
done
rm -rf "$out"
mkdir -p "$out"
"$cpack" --config "$config" -B "$out"
