#!/usr/bin/env bash
# `cmake --install` into a scratch prefix: the programs, the desktop entry,
# the icon in the hicolor theme and the AppStream metadata, each validated
# with the desktop's own tools where they are installed, the manual pages and
# the user service, which starts the zorvane-cli of that prefix. (The Debian
# package, made from the same rules, is checked by tests/package/.)
#
#   install_test.sh BUILD-DIR
set -euo pipefail
build="${1:?usage: install_test.sh BUILD-DIR}"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() {
  echo "FAIL [install]: $*" >&2
  exit 1
}
for f in bin/zorvane bin/zorvane-cli bin/zorvane-serve; do
  [ -x "$prefix/$f" ] || fail "$f missing"
done
for f in share/applications/com.zorvane.app.desktop share/metainfo/com.zorvane.app.metainfo.xml \
  share/icons/hicolor/scalable/apps/com.zorvane.app.svg \
  share/icons/hicolor/48x48/apps/com.zorvane.app.png \
  share/icons/hicolor/128x128/apps/com.zorvane.app.png \
  share/icons/hicolor/256x256/apps/com.zorvane.app.png \
  share/man/man1/zorvane.1.gz share/man/man1/zorvane-cli.1.gz share/man/man1/zorvane-serve.1.gz \
  share/doc/zorvane/copyright lib/systemd/user/zorvane-watch.service; do
  [ -s "$prefix/$f" ] || fail "$f missing"
done
grep -qx "ExecStart=$prefix/bin/zorvane-cli watch" "$prefix/lib/systemd/user/zorvane-watch.service" ||
  fail "the user service does not start $prefix/bin/zorvane-cli"

entry="$prefix/share/applications/com.zorvane.app.desktop"
grep -qx 'Exec=zorvane' "$entry" || fail "the menu entry does not start zorvane"
grep -qx 'Icon=com.zorvane.app' "$entry" || fail "the menu entry has not the application icon"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "desktop-file-validate"
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net --pedantic "$prefix/share/metainfo/com.zorvane.app.metainfo.xml" ||
    fail "appstreamcli validate"
fi
echo "ok [install]"
