# The one place that says how this project runs Wine: a prefix inside the
# build tree, never the user's own, and a wineserver that stays up while the
# tests run. Sourced by the scripts; scripts/wine-run wraps it for programs
# and for CTest.
#   wine_use <build dir>     exports the environment of that tree's prefix
#   wine_start <build dir>   the same, and creates and boots the prefix,
#                            starts the server
#   wine_stop                stops the server
wine_bin=/usr/lib/wine/wine64
wineserver_bin=/usr/lib/wine/wineserver64
[ -x "$wineserver_bin" ] || wineserver_bin=/usr/lib/wine/wineserver

wine_use() {
  mkdir -p "$1"
  export WINEPREFIX="$(cd "$1" && pwd)/wineprefix"
  export WINEDEBUG=-all
  # No Mono or Gecko installers: the tests need neither.
  export WINEDLLOVERRIDES="mscoree,mshtml="
}

wine_start() {
  wine_use "$1"
  mkdir -p "$WINEPREFIX"
  # Wine's helper processes (services, device and plug-and-play managers)
  # start with the first program and inherit its standard handles; a test
  # runner that captures output would wait for them. So the persistent
  # server starts first, and the boot and a first program start the
  # helpers with nothing attached; every later program finds them running.
  # -p answers non-zero when a server for this prefix runs already: fine.
  "$wineserver_bin" -p </dev/null >/dev/null 2>&1 || true
  "$wine_bin" wineboot -i </dev/null >/dev/null 2>&1
  "$wine_bin" cmd /c exit </dev/null >/dev/null 2>&1
}

wine_stop() {
  [ -n "${WINEPREFIX:-}" ] && "$wineserver_bin" -k </dev/null >/dev/null 2>&1 || true
}
