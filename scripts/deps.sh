# Sourced by the other scripts: installs the Debian packages Grelworks needs to build, test and run.
GREL_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libvips-dev libvips-tools libjpeg62-turbo-dev libpng-dev libraw-dev liblcms2-dev libtiff-dev libexif-dev libheif-dev colord-data
  qt6-base-dev qt6-base-dev-tools libqt6svg6
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-apps xdotool imagemagick time
  plasma-workspace-wallpapers adwaita-icon-theme
  desktop-file-utils
  clang-16 libclang-rt-16-dev libomp-16-dev
  libimage-exiftool-perl libtiff-tools optipng libjpeg-turbo-progs
  libicu-dev
  librsvg2-bin appstream dpkg-dev file lintian man-db zsh fish
)

grel_install_deps() {
  local missing=()
  local pkg
  for pkg in "${GREL_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "error: these Debian packages are missing and I can neither run apt-get as root nor through sudo:" >&2
      echo "  ${missing[*]}" >&2
      echo "Install them as root (apt-get install ${missing[*]}) and run this script again." >&2
      return 1
    fi
  fi
  "${sudo[@]}" apt-get update -qq || return 1
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" || {
    echo "error: apt-get could not install: ${missing[*]}" >&2
    return 1
  }
}
