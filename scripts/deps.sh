#!/usr/bin/env bash
# Installs the Debian packages the project needs, when any is missing. Run as root (or with sudo).
set -euo pipefail
PACKAGES=(
    cmake g++ make pkg-config ninja-build
    libssl-dev libtinyxml2-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-format ccache
    # The receiver's windows (Qt 6 Widgets, Network, Multimedia), their tests on the offscreen
    # platform, the siren through GStreamer, and screenshots under Xvfb.
    qt6-base-dev qt6-multimedia-dev qt6-qpa-plugins
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good
    xvfb xauth fonts-dejavu-core imagemagick
    # The service: command lines, metrics endpoint, sd_notify; the Debian package.
    libcli11-dev libcpp-httplib-dev libsystemd-dev
    dpkg-dev file
    # Cluster mode: the NATS C client, and the NATS server the cluster tests start.
    libnats-dev nats-server
    # Fuzzing (libFuzzer).
    clang libclang-rt-dev
)
# The registration tool (cadastro): Qt 6 Widgets and Qt Test; its screenshot under Xvfb.
PACKAGES+=(qt6-base-dev xvfb x11-utils imagemagick openssl fonts-dejavu-core)
missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
