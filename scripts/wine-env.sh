# Sourced by the scripts: a Wine prefix inside the build tree, never the
# user's own, and a wineserver that stays up while the tests run.
#   wine_start <build dir>   creates and boots the prefix, starts the server
#   wine_stop                stops the server
wine_bin=/usr/lib/wine/wine64
wineserver_bin=/usr/lib/wine/wineserver64
[ -x "$wineserver_bin" ] || wineserver_bin=/usr/lib/wine/wineserver

wine_start() {
  mkdir -p "$1"
  export WINEPREFIX="$(cd "$1" && pwd)/wineprefix"
  export WINEDEBUG=-all
  # No Mono or Gecko installers: the tests need neither.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  # Wine's helper processes inherit the pipes of the program that starts
  # them, so the boot and the server run with none attached. The boot runs
  # to its end (the server exits once the prefix is written), then one
  # persistent server serves every test program.
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine_bin" wineboot -i </dev/null >/dev/null 2>&1
    "$wineserver_bin" -w </dev/null >/dev/null 2>&1
  fi
  # Answers non-zero when a server for this prefix runs already: fine.
  "$wineserver_bin" -p </dev/null >/dev/null 2>&1 || true
}

wine_stop() {
  [ -n "${WINEPREFIX:-}" ] && "$wineserver_bin" -k </dev/null >/dev/null 2>&1 || true
}
