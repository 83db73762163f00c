#!/usr/bin/env bash
# One-time machine set-up for building and testing tarvel on Debian 12 (x86_64).
# Idempotent; run as root. Installs the cross toolchain, the aarch64 user-mode
# emulator and arm64 libraries, enables the aarch64 binfmt entry and raises the
# descriptor hard limit that the runner's private descriptors need.
#   scripts/setup.sh          install and set up
#   scripts/setup.sh --list   print the packages it installs, one a line
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
want_pkgs=(
  build-essential cmake ninja-build pkg-config git
  g++-aarch64-linux-gnu gcc-aarch64-linux-gnu binutils-aarch64-linux-gnu
  qemu-user-static binfmt-support
  googletest libgtest-dev
  attr xxd lsof iproute2 util-linux
  # the display app and its window tests
  qt6-base-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools qt6-qpa-plugins
  fonts-dejavu-core xvfb xauth openbox xdotool imagemagick x11-utils libxcb1-dev libxcb-xtest0-dev
  # the settings' tests: a tray host for the status item, Chinese texts on screen
  trayer fonts-wqy-microhei
  # the hardware service: sound and the desktop's notifications
  pulseaudio pulseaudio-utils libpulse-dev dbus libdbus-1-dev
  # the camera tests read still pictures back on the host
  libjpeg62-turbo-dev libexif-dev
  # the launcher: APK bundles are read with libarchive; zip and zlib make its
  # tests' APKs and bundles
  libarchive-dev zip zlib1g-dev
  # The launcher: its symbols (SVG), search keys (ICU), the clipboard check,
  # XFixes for the file-drag watch, and Chinese texts on screen.
  qt6-svg-dev libicu-dev xclip libxcb-xfixes0-dev fonts-wqy-microhei
  # the app shells' desktop entries are checked against the freedesktop rules
  # and started as GLib's launcher starts them; the launch stub's argument
  # vector is checked with Electric Fence's guard pages
  desktop-file-utils libglib2.0-bin electric-fence
  # the waiting windows' three minutes, passed at once on a clock of the
  # display app's own
  libfaketime
  # the display app's bridges: X capture of windows and the screen, a desktop
  # notification server (and dbus-send to ask the bus who serves) and an X
  # client for the tests, and the screen grabber
  # the capture figures compare against
  libxcb-shm0-dev libxcb-composite0-dev dunst dbus-bin x11-apps ffmpeg
)
want_arm64=(libc6:arm64 libstdc++6:arm64 libc6-dev-arm64-cross
  # the host GL (Mesa's EGL and OpenGL ES) that stands in for ANGLE
  libegl-mesa0:arm64 libegl1:arm64 libgles2:arm64 libgl1-mesa-dri:arm64
  libegl-dev:arm64 libgles-dev:arm64
  # the camera provider's libraries
  libjpeg62-turbo-dev:arm64 libexif-dev:arm64 libyuv-dev:arm64)

if [ "${1:-}" = --list ]; then
  printf '%s\n' "${want_pkgs[@]}" "${want_arm64[@]}"
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "setup: run as root" >&2
  exit 1
fi

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  apt-get update -q
fi

# Installed for the architecture asked: a plain name is the native (or an
# architecture-free) package; dpkg -s alone would take the arm64 twin of a
# multi-arch library for it.
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" = "$1" ] && arch=$native
  dpkg-query -W -f='${Architecture}:${db:Status-Abbrev}\n' "$name" 2>/dev/null |
    grep -qE "^($arch|all):ii"
}
missing=()
for p in "${want_pkgs[@]}" "${want_arm64[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # Several builds on one machine may run this at once: one apt at a time.
  exec 9>/var/lock/tarvel-setup.lock
  flock 9
  apt-get update -q || true
  apt-get install -y -q --no-install-recommends "${missing[@]}"
  exec 9>&-
fi

# binfmt_misc: mounted, with an aarch64 entry, so that fork/exec of aarch64
# programs works as on the target.
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || true
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] && [ -w /proc/sys/fs/binfmt_misc/register ]; then
  printf '%s' ':qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-aarch64-static:FP' \
    > /proc/sys/fs/binfmt_misc/register || true
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  echo "setup: warning: no aarch64 binfmt entry; aarch64 programs will not start" >&2
fi

# The runner keeps private descriptors at 32768 and above.
cur=$(ulimit -Hn)
if [ "$cur" != unlimited ] && [ "$cur" -lt 65536 ]; then
  prlimit --pid $$ --nofile=65536:65536 2>/dev/null || true
  if ! grep -q '^\* hard nofile 65536' /etc/security/limits.conf 2>/dev/null; then
    echo '* hard nofile 65536' >>/etc/security/limits.conf
    echo 'root hard nofile 65536' >>/etc/security/limits.conf
  fi
fi
echo "setup: done"
