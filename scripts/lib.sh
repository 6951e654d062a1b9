# SPDX-License-Identifier: MIT
# Shared by the scripts: installs missing Debian packages and configures and
# builds a tree only when something changed.

VARNOKI_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Packages every build needs: compiler, CMake, Qt 6 Widgets, the Japanese
# translations of Qt's own dialogs, a Japanese Gothic font, and the decoders
# of compressed logs (ISA-L for gzip, libbz2, liblzma, libzstd), and RE2 for
# the patterns of the tally's filters.
VARNOKI_BUILD_PACKAGES=(g++ cmake ninja-build ccache pkg-config qt6-base-dev qt6-translations-l10n
    fonts-ipafont-gothic libgl-dev libisal-dev libbz2-dev liblzma-dev libzstd-dev libre2-dev)
# Packages the Debian package is built with: dpkg-shlibdeps (dpkg-dev) and
# file, which CPack uses to find the executables.
VARNOKI_PACKAGE_PACKAGES=(dpkg-dev file)
# Packages the source package of debian/ is built with besides the build's
# own (dpkg-buildpackage is in dpkg-dev, dh in debhelper).
VARNOKI_DEBIAN_PACKAGES=(dpkg-dev debhelper)
# Packages the tests need on top: GoogleTest, Google Benchmark, an X server
# for the real-window tests and the tools that drive it (Openbox as the
# window manager of one of them), the builders and checkers of the packages,
# their metadata and man pages, the compressors the decoding tests make their
# fixtures with (bgzip is in tabix, pzstd in zstd), the gzip libraries the
# decoding benchmark compares ISA-L with, and Dask (python3-distributed) for
# the scale-out recipe's test. Also the fonts a common desktop has
# (ghostscript's and the Droid fallback among them), so that the text-layout
# tests run against the font fallbacks users meet.
VARNOKI_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth xdotool x11-utils
    openbox imagemagick python3 "${VARNOKI_PACKAGE_PACKAGES[@]}" "${VARNOKI_DEBIAN_PACKAGES[@]}"
    lintian appstream desktop-file-utils man-db gzip bzip2 xz-utils zstd tabix zlib1g-dev
    libdeflate-dev fonts-dejavu-core fonts-liberation2 fonts-urw-base35 fonts-droid-fallback
    python3-distributed)

as_root() {
    if [[ $(id -u) -eq 0 ]]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        echo "error: need root (or sudo) to run: $*" >&2
        return 1
    fi
}

# Installs those of the named packages that are not installed yet; asks apt
# nothing when all are there.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    if [[ ${#missing[@]} -eq 0 ]]; then
        return 0
    fi
    echo "Installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}

# configure_and_build DIR [cmake options...]: configures DIR once (again only
# when the options change) and builds what is out of date.
configure_and_build() {
    local dir=$1
    shift
    local stamp="$dir/.varnoki-configure-args"
    local args="$*"
    if [[ ! -f "$dir/build.ninja" || ! -f "$stamp" || "$(cat "$stamp")" != "$args" ]]; then
        cmake -S "$VARNOKI_ROOT" -B "$dir" -G Ninja "$@"
        printf '%s' "$args" >"$stamp"
    fi
    cmake --build "$dir" -j "$(nproc)"
}
