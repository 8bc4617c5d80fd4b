#!/usr/bin/env bash
# Runs a Windows program under wine in the project's own prefix.
# WINEDEBUG=err+module helps with a silent exit 53 (a missing DLL).
export WINEPREFIX=${KEST_WINEPREFIX:-$HOME/.cache/kest-wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# Tests that need what wine lacks (hardware video decoding) skip on this.
export KEST_UNDER_WINE=1
exec /usr/lib/wine/wine64 "$@"
