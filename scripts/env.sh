# Shared settings for the scripts in this folder; sourced, never run.
VORNEL_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VORNEL_ROOT=${VORNEL_ROOT:-/opt/vornel-trixie}
VORNEL_CCACHE=${VORNEL_CCACHE:-/var/cache/vornel-ccache}
VORNEL_LIBCEED=/opt/vornel-libceed
VORNEL_BUILD=${VORNEL_BUILD:-$VORNEL_SRC/build}

VORNEL_PACKAGES="g++ make cmake ninja-build ccache pkgconf libgtest-dev \
 libmfem-dev libhypre-dev libmumps-dev libopenmpi-dev openmpi-bin libnglib-dev \
 nanobind-dev python3-dev python3-numpy python3-pytest python3-scipy python3-mpi4py python3-vtk9 python3-gmsh \
 libexprtk-dev libpugixml-dev nlohmann-json3-dev libcpp-httplib-dev liblbfgsb-dev \
 libopenblas-dev liblapack-dev ca-certificates"

# The one libCEED build that ships its shared library and headers in a wheel; the
# library inside is plain C, so the wheel's Python tag does not matter to us.
VORNEL_LIBCEED_WHEEL="libceed==0.12.0"

# A host with Debian 13 or newer builds directly; older hosts use the private root.
vornel_native() {
  [ "${VORNEL_FORCE_ROOT:-0}" = 1 ] && return 1
  . /etc/os-release 2>/dev/null || return 1
  [ "${ID:-}" = debian ] || return 1
  case "${VERSION_ID:-0}" in ''|*[!0-9]*) return 1 ;; esac
  [ "${VERSION_ID}" -ge 13 ]
}

# The host directories a user command shares with the build environment: /tmp and the nearest
# existing directory of each path argument (ARG or --opt=ARG), unless that is a system
# directory of the build environment, whose sharing would hide the root's own. Joined by ':'.
vornel_share_dirs() {
  local share=/tmp arg p d
  for arg in "$@"; do
    p=$arg
    case "$p" in *=*) p=${p#*=} ;; esac
    case "$p" in */*) ;; *) continue ;; esac
    d=$(realpath -m -- "$p")
    while [ ! -d "$d" ]; do d=$(dirname "$d"); done
    case "$d" in
      /var/tmp|/var/tmp/*) ;;
      /|/bin|/bin/*|/boot|/boot/*|/dev|/dev/*|/etc|/etc/*|/lib|/lib/*|/lib64|/lib64/*|/opt|/opt/*|\
      /proc|/proc/*|/run|/run/*|/sbin|/sbin/*|/sys|/sys/*|/usr|/usr/*|/var|/var/*) continue ;;
    esac
    case "$VORNEL_ROOT/" in "$d"/*) continue ;; esac
    share="$share:$d"
  done
  printf '%s' "$share"
}
