#!/usr/bin/env bash
# The Debian package as a user gets it: its control data (version, Depends),
# its contents (every file with its mode and owner), the programs run from a
# copy unpacked with dpkg-deb -x, the menu entry, the AppStream metadata,
# the user service and the manual pages checked with the tools that read
# them, and lintian's verdict (no errors; its other findings are printed).
#
#   package_test.sh PACKAGE.deb
set -euo pipefail
deb="${1:?usage: package_test.sh PACKAGE.deb}"
scratch="$(mktemp -d)"
server=""
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAIL [package]: $*" >&2
  exit 1
}
field() { dpkg-deb -f "$deb" "$1"; }

# --- control data
version="$(field Version)"
arch="$(dpkg --print-architecture)"
[ "$(field Package)" = zorvane ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(basename "$deb")" = "zorvane_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"
# The libraries the programs load, as dpkg-shlibdeps names their packages.
depends="$(field Depends)"
depends_names="$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')"
for lib in libc6 libstdc++6 libsqlite3-0 libzstd1 libuchardet0 libicu72 libsoup-3.0-0 \
  libglib2.0-0 libgtk-3-0 libwebkit2gtk-4.1-0 libjavascriptcoregtk-4.1-0 \
  libayatana-appindicator3-1 libx11-6; do
  grep -qxF "$lib" <<<"$depends_names" || fail "Depends lacks $lib: $depends"
done
grep -q '(>= ' <<<"$depends" || fail "Depends names no versions: $depends"

# --- contents: every path with its mode and owner (sizes and times vary)
listing="$(dpkg-deb -c "$deb" | awk '{ path = $6; for (i = 7; i <= NF; i++) path = path " " $i; print $1, $2, path }')"
expected="$(sed "s/@VERSION@/$version/" <<'EOF'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/zorvane
-rwxr-xr-x root/root ./usr/bin/zorvane-cli
-rwxr-xr-x root/root ./usr/bin/zorvane-serve
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/user/
-rw-r--r-- root/root ./usr/lib/systemd/user/zorvane-watch.service
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/applications/
-rw-r--r-- root/root ./usr/share/applications/com.zorvane.app.desktop
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/zorvane/
-rw-r--r-- root/root ./usr/share/doc/zorvane/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/zorvane/copyright
-rw-r--r-- root/root ./usr/share/doc/zorvane/interface-licenses.md.gz
drwxr-xr-x root/root ./usr/share/icons/
drwxr-xr-x root/root ./usr/share/icons/hicolor/
drwxr-xr-x root/root ./usr/share/icons/hicolor/128x128/
drwxr-xr-x root/root ./usr/share/icons/hicolor/128x128/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/com.zorvane.app.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/256x256/
drwxr-xr-x root/root ./usr/share/icons/hicolor/256x256/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/com.zorvane.app.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/48x48/
drwxr-xr-x root/root ./usr/share/icons/hicolor/48x48/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/48x48/apps/com.zorvane.app.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/scalable/
drwxr-xr-x root/root ./usr/share/icons/hicolor/scalable/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/com.zorvane.app.svg
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/zorvane-cli.1.gz
lrwxrwxrwx root/root ./usr/share/man/man1/zorvane-serve.1.gz -> zorvane-cli.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/zorvane.1.gz
drwxr-xr-x root/root ./usr/share/metainfo/
-rw-r--r-- root/root ./usr/share/metainfo/com.zorvane.app.metainfo.xml
EOF
)"
if [ "$(sort <<<"$listing")" != "$(sort <<<"$expected")" ]; then
  diff <(sort <<<"$expected") <(sort <<<"$listing") >&2 || true
  fail "contents differ from the expected (- expected, + packaged)"
fi
echo "contents of $(basename "$deb"):"
dpkg-deb -c "$deb" | awk '{ path = $6; for (i = 7; i <= NF; i++) path = path " " $i; printf "  %s %s %8s %s\n", $1, $2, $3, path }'

# --- the programs, unpacked and run from there
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
bin="$root/usr/bin"
for f in zorvane zorvane-cli zorvane-serve; do
  if readelf -S --wide "$bin/$f" | grep -Eq '\.debug_info|\.symtab'; then
    fail "$f is not stripped"
  fi
done
[ "$("$bin/zorvane-cli" --version)" = "zorvane-cli $version" ] || fail "zorvane-cli --version"
[ "$("$bin/zorvane" --version)" = "zorvane $version" ] || fail "zorvane --version"
"$bin/zorvane" --help | grep -q -- '--hidden' || fail "zorvane --help"
env=(env -i "HOME=$scratch/home" "XDG_DATA_HOME=$scratch/data" "PATH=/usr/bin:/bin")
[ "$("${env[@]}" "$bin/zorvane-cli" call list_repos)" = "[]" ] || fail "call list_repos"
# serve becomes the zorvane-serve beside zorvane-cli, which serves the page.
"${env[@]}" "$bin/zorvane-cli" serve >"$scratch/serve.txt" 2>&1 &
server=$!
for _ in $(seq 100); do
  grep -q '^http://127.0.0.1:' "$scratch/serve.txt" && break
  sleep 0.1
done
port="$(sed -n 's|^http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$scratch/serve.txt" | head -1)"
[ -n "$port" ] || fail "serve printed no address: $(cat "$scratch/serve.txt")"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
page="$(cat <&3)"
exec 3<&-
grep -q '^HTTP/1.1 200' <<<"$page" && grep -q 'assets/index.js' <<<"$page" ||
  fail "serve did not serve the page: $(head -3 <<<"$page")"
kill -TERM "$server"
wait "$server" || fail "serve did not end with 0 on SIGTERM"
server=""

# --- what the desktop, AppStream, systemd and man read
desktop-file-validate "$root/usr/share/applications/com.zorvane.app.desktop" ||
  fail "desktop-file-validate"
metainfo="$root/usr/share/metainfo/com.zorvane.app.metainfo.xml"
appstreamcli validate --no-net --pedantic "$metainfo" >/dev/null || {
  appstreamcli validate --no-net --pedantic "$metainfo" >&2 || true
  fail "appstreamcli validate"
}
grep -q "<release version=\"$version\" " "$metainfo" || fail "the metadata's release is not $version"
zcat "$root/usr/share/doc/zorvane/changelog.gz" | head -1 | grep -q "^zorvane ($version) " ||
  fail "the changelog's latest entry is not $version"

unit="$root/usr/lib/systemd/user/zorvane-watch.service"
grep -qx 'ExecStart=/usr/bin/zorvane-cli watch' "$unit" || fail "the service does not run /usr/bin/zorvane-cli watch"
grep -qx 'Restart=on-failure' "$unit" || fail "the service does not restart on failure"
if command -v systemd-analyze >/dev/null; then
  # A copy that starts the unpacked program, whose manual page (named by
  # Documentation=) is found in the unpacked tree too.
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$scratch/zorvane-watch.service"
  MANPATH="$root/usr/share/man" systemd-analyze verify "$scratch/zorvane-watch.service" \
    >"$scratch/verify.txt" 2>&1 || { cat "$scratch/verify.txt" >&2; fail "systemd-analyze verify"; }
  [ ! -s "$scratch/verify.txt" ] || { cat "$scratch/verify.txt" >&2; fail "systemd-analyze verify found something"; }
else
  echo "package: systemd-analyze is not installed; the service is not verified" >&2
fi

man1="$root/usr/share/man/man1"
for page in zorvane zorvane-cli zorvane-serve; do
  MANWIDTH=80 man --warnings -l "$man1/$page.1.gz" >"$scratch/$page.txt" 2>"$scratch/$page.err" ||
    fail "man $page"
  [ ! -s "$scratch/$page.err" ] || { cat "$scratch/$page.err" >&2; fail "man warns on $page(1)"; }
done
# The page of zorvane-cli names every command of `call`: 27 of them, each
# one the program knows (an unknown command would end with status 2).
commands="$(zcat "$man1/zorvane-cli.1.gz" |
  awk '/^\.SH /{ section = $2 } section == "COMMANDS" && prev == ".TP" && $1 == ".B" { print $2 } { prev = $0 }')"
[ "$(wc -l <<<"$commands")" = 27 ] || fail "zorvane-cli(1) describes $(wc -l <<<"$commands") commands, not 27"
for c in $commands; do
  status=0
  "${env[@]}" "$bin/zorvane-cli" call "$c" '{}' >/dev/null 2>&1 || status=$?
  [ "$status" != 2 ] || fail "zorvane-cli(1) describes $c, which zorvane-cli does not know"
done
for page in zorvane zorvane-cli; do
  grep -q "Zorvane $version" "$scratch/$page.txt" || fail "$page(1) is not of version $version"
done

# --- the licences: every package bundled into the interface is named
copyright="$root/usr/share/doc/zorvane/copyright"
bundled="$(zcat "$root/usr/share/doc/zorvane/interface-licenses.md.gz" | sed -n 's/^## \(.*\) - [0-9][^ ]* (.*)$/\1/p')"
[ -n "$bundled" ] || fail "interface-licenses.md names no package"
for p in $bundled; do
  grep -q "ui/node_modules/$p/\*" "$copyright" || fail "the copyright file does not name $p"
done

# --- lintian
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps installs it)"
lintian --fail-on error --display-info --tag-display-limit 0 "$deb" >"$scratch/lintian.txt" 2>&1 || {
  cat "$scratch/lintian.txt" >&2
  fail "lintian found errors"
}
# Its findings (tags), without its remarks on how it was run.
tags="$(grep -E '^[EWIPOX]: ' "$scratch/lintian.txt" || true)"
echo "lintian: no errors${tags:+; its findings:}"
[ -z "$tags" ] || sed 's/^/  /' <<<"$tags"
echo "ok [package]"
