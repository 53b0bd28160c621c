#!/usr/bin/env bash
# The desktop program driven from outside, as a user and a desktop would:
# windows are found and read with xdotool, xprop and xwininfo, keys come from
# xdotool, close requests from x11_helper (WM_DELETE_WINDOW), the tray is
# tray_host (a StatusNotifierWatcher on the private session bus) or
# x11_helper's XEmbed tray selection, screenshots come from ImageMagick;
# where a case must read the page's words and figures, a11y_helper reads
# them as a screen reader would (the accessibility bus).
#
#   desktop_test.sh CASE
#
# Each case runs in its own virtual X server and session bus, with HOME and
# the XDG directories in a fresh temporary directory. Needs ZORVANE,
# ZORVANE_CLI, X11_HELPER, A11Y_HELPER, TRAY_HOST in the environment (ctest
# sets them); screenshots are kept in $SCREENSHOTS.
set -euo pipefail

case_name="${1:?usage: desktop_test.sh CASE}"

if [ -z "${DESKTOP_TEST_INNER:-}" ]; then
  export DESKTOP_TEST_INNER=1
  # A random start keeps parallel runs of other projects' tests apart. The
  # server never resets: a case whose last client has just gone (a program
  # ended, a helper killed) may connect again at once.
  exec xvfb-run -a -n $((200 + RANDOM % 600)) -s "-screen 0 1600x1000x24 -nolisten tcp -noreset" \
    dbus-run-session -- "$0" "$@"
fi

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
export XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
# GTK's accessibility bus is of no use here and only slows every start.
export NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
screens="${SCREENSHOTS:-$tmp/screens}"
mkdir -p "$screens"

pid=""
out="$tmp/out.txt"
err="$tmp/err.txt"

fail() {
  echo "FAIL [$case_name]: $*" >&2
  echo "--- zorvane stdout" >&2
  cat "$out" >&2 2>/dev/null || true
  echo "--- zorvane stderr" >&2
  cat "$err" >&2 2>/dev/null || true
  exit 1
}

# wait_until SECONDS COMMAND...: polls until the command succeeds.
wait_until() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

cli() { "$ZORVANE_CLI" "$@"; }

start_zorvane() {
  "$ZORVANE" "$@" >>"$out" 2>>"$err" &
  pid=$!
  pids+=("$pid")
}

running() { kill -0 "$1" 2>/dev/null; }
exited() { ! running "$1"; }

# Waits up to 30 s for a process to end; its exit code in $code. (Not in a
# command substitution: a subshell cannot wait for this shell's children.)
wait_exit() {
  wait_until 30 exited "$1" || fail "process $1 did not end"
  code=0
  wait "$1" || code=$?
}

# The program's mapped window with a role (its id on stdout), found by
# properties rather than xdotool's name patterns.
window_with_role() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
    if [ "$(xprop -id "$w" WM_WINDOW_ROLE 2>/dev/null)" = "WM_WINDOW_ROLE(STRING) = \"$1\"" ]; then
      echo "$w"
      return
    fi
  done
}
visible_window() { window_with_role main; }
has_visible_window() { [ -n "$(visible_window)" ]; }
main_window() {
  wait_until 60 has_visible_window || fail "the window did not appear"
  visible_window
}

viewable() { xwininfo -id "$1" | grep -q 'Map State: IsViewable'; }
unmapped() { xwininfo -id "$1" | grep -q 'Map State: IsUnMapped'; }

# The colour of one pixel of the screen, as #rrggbb.
pixel() {
  import -window root -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null | tail -1 | grep -o '#[0-9A-Fa-f]\{6\}' | head -1
}

# The window's top-left corner on the screen: "X Y".
origin_of() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} END {print x, y}'
}

# True once the interface has painted its frame: the side bar's and the
# title bar's colour (an empty web view is white).
interface_painted() {
  local id=$1 x y
  read -r x y < <(origin_of "$id")
  [ "$(pixel $((x + 40)) $((y + 500)))" = "#1E2433" ] && [ "$(pixel $((x + 900)) $((y + 15)))" = "#1E2433" ]
}

# True once the settings page is shown in the window at X Y: its entry in
# the side bar marked, and its button 保存 in the top right corner (both in
# the interface's primary blue; the button looked at beside its text).
settings_shown() {
  [ "$(pixel $(($1 + 20)) $(($2 + 280)))" = "#4F6EF2" ] && [ "$(pixel $(($1 + 1208)) $(($2 + 66)))" = "#4F6EF2" ]
}

add_folder() { # NAME: a folder with one file, registered without automatic snapshots
  mkdir -p "$tmp/$1"
  echo "first" >"$tmp/$1/notes.txt"
  cli call add_repo "{\"path\":\"$tmp/$1\",\"name\":\"$1\",\"autoSnapshot\":false,\"extraGlobs\":[]}" >/dev/null
}

count_lines() { grep -c -F -- "$1" "$2" || true; }
has_line() { grep -q -F -- "$1" "$2"; }

start_watcher() {
  "$TRAY_HOST" watcher >"$tmp/watcher.txt" &
  pids+=("$!")
  wait_until 10 has_line watcher "$tmp/watcher.txt" || fail "the fake tray did not start"
}

tray_item_registered() { grep -q '^item ' "$tmp/watcher.txt"; }

case "$case_name" in

window)
  # The window of the identity table, showing the interface.
  start_zorvane
  id="$(main_window)"
  # Read whole, then searched: grep -q leaving a pipe early would fail it.
  props="$(xprop -id "$id" _NET_WM_NAME WM_WINDOW_ROLE WM_NORMAL_HINTS _NET_WM_ICON)"
  info="$(xwininfo -id "$id")"
  grep -q -F '_NET_WM_NAME(UTF8_STRING) = "Zorvane - 文件版本管理"' <<<"$props" || fail "title: $(grep NAME <<<"$props")"
  grep -q -F 'WM_WINDOW_ROLE(STRING) = "main"' <<<"$props" || fail "role: $(grep ROLE <<<"$props")"
  grep -q 'program specified minimum size: 1024 by 660' <<<"$props" || fail "minimum size: $(grep -A3 HINTS <<<"$props")"
  grep -q 'Icon (48 x 48)' <<<"$props" || fail "no application icon"
  grep -q 'Width: 1280$' <<<"$info" || fail "width: $(grep Width <<<"$info")"
  grep -q 'Height: 820$' <<<"$info" || fail "height: $(grep Height <<<"$info")"
  wait_until 60 interface_painted "$id" || {
    import -window root "$screens/window-failed.png"
    fail "the interface did not paint (screenshot window-failed.png)"
  }
  sleep 1 # web fonts and icons settle
  import -window root "$screens/window.png"
  # Not blank: the frame, the side bar's texts and the work area.
  colours="$(convert "$screens/window.png" -format '%k' info:)"
  [ "$colours" -gt 50 ] || fail "screenshot has only $colours colours"
  kill -TERM "$pid"
  wait_exit "$pid"
  [ "$code" = 0 ] || fail "SIGTERM did not end the program with 0"
  ;;

follow)
  # A folder added by another process reaches the open page ("repos-changed"),
  # which fetches the list again through the bridge.
  start_zorvane
  id="$(main_window)"
  wait_until 60 interface_painted "$id" || fail "the interface did not paint"
  sleep 1
  read -r x y < <(origin_of "$id")
  side="220x120+$x+$((y + 40))"
  import -window root -crop "$side" "$tmp/before.png"
  add_folder 文档
  changed() {
    import -window root -crop "$side" "$tmp/after.png"
    [ "$(compare -metric AE "$tmp/before.png" "$tmp/after.png" null: 2>&1 || true)" != 0 ]
  }
  wait_until 30 changed || fail "the side bar did not change after add_repo"
  sleep 1
  import -window root "$screens/follow.png"
  ;;

hotkey)
  # The hotkey runs one snapshot of all folders; releasing it runs nothing.
  add_folder 笔记
  echo "second" >"$tmp/笔记/notes.txt"
  start_zorvane
  id="$(main_window)"
  xdotool key ctrl+alt+s
  line='[manual] 笔记 -> v2 (+0 ~1 -0)'
  wait_until 30 has_line "$line" "$out" || fail "no snapshot line after the hotkey"
  versions="$(cli call list_versions "{\"repoId\":\"$(cli call list_repos | grep -o '"id":"[^"]*"' | head -1 | cut -d'"' -f4)\"}")"
  echo "$versions" | grep -q '"message":"托盘/快捷键快照"' || fail "no version with the tray message: $versions"

  # Held down: one press; the release and any auto-repeat run nothing.
  echo "third" >"$tmp/笔记/notes.txt"
  xdotool keydown ctrl+alt+s
  wait_until 30 has_line '[manual] 笔记 -> v3' "$out" || fail "no snapshot on the second press"
  echo "fourth" >"$tmp/笔记/notes.txt"
  sleep 1.5
  xdotool keyup ctrl+alt+s
  sleep 1.5
  ! has_line '-> v4' "$out" || fail "holding or releasing the hotkey took another snapshot"

  # NumLock on: the hotkey still works.
  xdotool key Num_Lock
  xdotool key ctrl+alt+s
  xdotool key Num_Lock
  wait_until 30 has_line '[manual] 笔记 -> v4 (+0 ~1 -0)' "$out" || fail "the hotkey did not work with NumLock on"
  [ "$(count_lines '[manual]' "$out")" = 3 ] || fail "expected three snapshot lines"
  ;;

hotkey-change)
  # Saved on the settings page, a new hotkey replaces the old one at once
  # (save_settings re-applies it from the command thread). Every step waits
  # for what the page shows: keys typed are handled by the web process
  # after xdotool has returned, so the click on 保存 waits until the field
  # holds the whole new hotkey.
  add_folder 笔记
  start_zorvane
  id="$(main_window)"
  wait_until 60 interface_painted "$id" || fail "the interface did not paint"
  read -r x y < <(origin_of "$id")
  xdotool mousemove $((x + 53)) $((y + 280)) click 1 # 设置
  wait_until 30 settings_shown "$x" "$y" || {
    import -window root "$screens/hotkey-change-failed.png"
    fail "the settings page did not show (screenshot hotkey-change-failed.png)"
  }
  # The field's value as the page holds it: all of it selected and copied.
  # Only keys: they are handled in order, after every key typed before
  # (a click could overtake typed keys still on their way and move the
  # caret among them).
  field_value() {
    xdotool key ctrl+a ctrl+c
    "$X11_HELPER" clipboard
  }
  field_shows() { [ "$(field_value)" = "$1" ]; }
  # Nothing is typed yet, so the click that focuses the field is repeated
  # until the field answers: a click while the page was still laying itself
  # out may have landed beside it.
  focused_field_shows() {
    xdotool mousemove $((x + 1155)) $((y + 750)) click 1 # the hotkey field
    field_shows "$1"
  }
  wait_until 30 focused_field_shows 'Ctrl+Alt+S' || {
    import -window root "$screens/hotkey-change-failed.png"
    fail "the field did not show the hotkey: $(field_value) (screenshot hotkey-change-failed.png)"
  }
  xdotool type --delay 30 'Ctrl+Alt+D' # over the selection
  wait_until 30 field_shows 'Ctrl+Alt+D' || fail "the field did not take the new hotkey: $(field_value)"
  xdotool mousemove $((x + 1229)) $((y + 66)) click 1 # 保存
  saved() { grep -q '"manualHotkey": "Ctrl+Alt+D"' "$XDG_DATA_HOME/com.zorvane.app/settings.json"; }
  wait_until 10 saved || { import -window root "$screens/hotkey-change-failed.png"; fail "the settings were not saved"; }
  echo "second" >"$tmp/笔记/notes.txt"
  xdotool key ctrl+alt+s
  sleep 1.5
  ! has_line '[manual]' "$out" || fail "the old hotkey still works"
  xdotool key ctrl+alt+d
  wait_until 30 has_line '[manual] 笔记 -> v2 (+0 ~1 -0)' "$out" || fail "the new hotkey does not work"
  ;;

hotkey-taken)
  # Another program holds the combination: one registration message, and the
  # program runs on.
  "$X11_HELPER" grab s ctrl alt >"$tmp/grab.txt" &
  pids+=("$!")
  wait_until 10 has_line grabbed "$tmp/grab.txt" || fail "x11_helper could not grab"
  start_zorvane
  id="$(main_window)"
  wait_until 10 has_line '[shortcut] 注册快捷键 Ctrl+Alt+S 失败: 该组合键已被其他程序占用' "$err" ||
    fail "no registration message"
  [ "$(count_lines '[shortcut]' "$err")" = 1 ] || fail "expected one [shortcut] line"
  running "$pid" || fail "the program ended"
  ;;

close-exit)
  # closeToTray off: a close request ends the program with 0, tray or not.
  start_watcher
  cli call save_settings '{"settings":{"closeToTray":false}}' >/dev/null
  start_zorvane
  id="$(main_window)"
  wait_until 30 tray_item_registered || fail "no tray item"
  "$X11_HELPER" close "$id"
  wait_exit "$pid"
  [ "$code" = 0 ] || fail "closing did not exit with 0"
  ;;

close-to-tray)
  # closeToTray on with a tray host: closing hides; the tray's entries, its
  # secondary activation and its snapshot work; "退出 Zorvane" ends with 0.
  start_watcher
  add_folder 项目
  start_zorvane
  id="$(main_window)"
  wait_until 30 tray_item_registered || fail "no tray item"
  "$TRAY_HOST" describe >"$tmp/tray.txt" || fail "cannot read the tray item"
  expected="$(printf '%s\n' 'id main' 'title Zorvane - 文件版本管理' 'icon com.zorvane.app' 'icon-found yes' \
    'entry 显示窗口' 'entry 立即快照（全部版本库）' 'entry 退出 Zorvane')"
  [ "$(cat "$tmp/tray.txt")" = "$expected" ] || fail "tray item: $(cat "$tmp/tray.txt")"

  "$X11_HELPER" close "$id"
  wait_until 10 unmapped "$id" || fail "closing did not hide the window"
  sleep 0.5
  running "$pid" || fail "closing ended the program"
  "$TRAY_HOST" click 显示窗口
  wait_until 10 viewable "$id" || fail "显示窗口 did not show the window"

  "$X11_HELPER" close "$id"
  wait_until 10 unmapped "$id" || fail "closing did not hide the window again"
  "$TRAY_HOST" secondary
  wait_until 10 viewable "$id" || fail "the secondary activation did not show the window"

  echo "changed" >"$tmp/项目/notes.txt"
  "$TRAY_HOST" click '立即快照（全部版本库）'
  wait_until 30 has_line '[manual] 项目 -> v2 (+0 ~1 -0)' "$out" || fail "the tray snapshot did not run"

  "$TRAY_HOST" click '退出 Zorvane'
  wait_exit "$pid"
  [ "$code" = 0 ] || fail "退出 Zorvane did not exit with 0"
  ;;

close-no-tray)
  # closeToTray on, but nothing shows a tray icon: closing ends the program
  # and says why. With an XEmbed tray (the X selection owned) it hides.
  "$X11_HELPER" tray >"$tmp/tray.txt" &
  xembed=$!
  pids+=("$xembed")
  wait_until 10 has_line tray "$tmp/tray.txt" || fail "x11_helper could not take the tray selection"
  start_zorvane
  id="$(main_window)"
  "$X11_HELPER" close "$id"
  wait_until 10 unmapped "$id" || fail "closing did not hide the window under an XEmbed tray"
  running "$pid" || fail "closing ended the program under an XEmbed tray"
  kill -TERM "$pid"
  wait_exit "$pid"

  kill "$xembed"
  wait "$xembed" 2>/dev/null || true
  : >"$err"
  start_zorvane
  id="$(main_window)"
  "$X11_HELPER" close "$id"
  wait_exit "$pid"
  [ "$code" = 0 ] || fail "closing without a tray did not exit with 0"
  has_line '[window] 没有可用的系统托盘，关闭窗口即退出 Zorvane' "$err" || fail "no line saying why"
  ;;

second-start)
  # A second start shows the running window and ends; one process remains.
  start_watcher
  start_zorvane
  first=$pid
  id="$(main_window)"
  wait_until 30 tray_item_registered || fail "no tray item"
  "$X11_HELPER" close "$id"
  wait_until 10 unmapped "$id" || fail "closing did not hide the window"
  start_zorvane
  second=$pid
  wait_exit "$second"
  [ "$code" = 0 ] || fail "the second start did not exit with 0"
  wait_until 10 viewable "$id" || fail "the second start did not show the first window"
  running "$first" || fail "the first process ended"
  [ "$(count_lines '[shortcut]' "$err")" = 0 ] || fail "the second start registered a hotkey"
  ;;

hidden-start)
  # --hidden (the login entry): no window while a tray shows the icon; a later
  # start shows it.
  start_watcher
  start_zorvane --hidden
  first=$pid
  wait_until 30 tray_item_registered || fail "no tray item"
  sleep 2
  ! has_visible_window || fail "--hidden showed the window"
  start_zorvane
  wait_exit "$pid"
  [ "$code" = 0 ] || fail "the second start did not exit with 0"
  pid=$first
  main_window >/dev/null
  ;;

picker)
  # browse_folder from the add-folder dialog: a modal folder chooser over the
  # window; cancelling fills in nothing, choosing fills in the folder and its
  # name (watched in the name field: the path field's placeholder changes
  # after a cancel, since the page then lets the path be typed). Positions
  # are the interface's, in the 1280 × 820 window.
  start_zorvane
  id="$(main_window)"
  wait_until 60 interface_painted "$id" || fail "the interface did not paint"
  read -r x y < <(origin_of "$id")
  xdotool mousemove $((x + 73)) $((y + 127)) click 1 # 添加版本库
  sleep 1
  name_field="300x24+$((x + 450))+$((y + 348))"
  import -window root -crop "$name_field" "$tmp/empty.png"
  chooser() { window_with_role GtkFileChooserDialog; }
  chooser_shown() { [ -n "$(chooser)" ]; }
  chooser_gone() { [ -z "$(chooser)" ]; }
  same_name_field() {
    import -window root -crop "$name_field" "$tmp/now.png"
    [ "$(compare -metric AE "$tmp/$1.png" "$tmp/now.png" null: 2>&1 || true)" = 0 ]
  }
  for answer in cancel choose; do
    xdotool mousemove $((x + 826)) $((y + 288)) click 1 # 浏览...
    wait_until 30 chooser_shown || fail "no folder chooser"
    c="$(chooser)"
    props="$(xprop -id "$c" _NET_WM_NAME WM_TRANSIENT_FOR _NET_WM_STATE)"
    grep -q -F '"选择文件夹"' <<<"$props" || fail "chooser title: $props"
    grep -q "window id # $(printf '0x%x' "$id")" <<<"$props" || fail "the chooser is not over the window: $props"
    grep -q _NET_WM_STATE_MODAL <<<"$props" || fail "the chooser is not modal"
    import -window root "$screens/picker.png"
    eval "$(xdotool getwindowgeometry --shell "$c")"
    if [ "$answer" = cancel ]; then
      # Without a window manager the keyboard follows the pointer.
      xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
      xdotool key Escape
      wait_until 10 chooser_gone || fail "Escape did not close the chooser"
      sleep 1
      same_name_field empty || fail "cancelling filled in a folder"
    else
      # It opens in the home directory; "选择" takes the folder shown.
      xdotool mousemove $((X + WIDTH - 45)) $((Y + HEIGHT - 22)) click 1
      wait_until 10 chooser_gone || fail "选择 did not close the chooser"
      filled_in() { ! same_name_field empty; }
      wait_until 10 filled_in || fail "the chosen folder did not reach the page"
      import -window root "$screens/picked.png"
    fi
  done
  running "$pid" || fail "the program ended"
  ;;

interrupt)
  # A web process that ends on its own is a crash: a line says so and the
  # page is loaded again. Ctrl+C in a terminal reaches the whole process
  # group, the web process with it: the program ends with 0 and does not
  # take the end of that process for a crash (no line, no reload). Started
  # as a terminal starts it: a process group of its own, SIGINT not
  # ignored. The program is held (SIGSTOP) while the signal goes out, until
  # its web process has ended: the program then learns of both at once, as
  # when it is slow to get to its own signal.
  setsid env --default-signal=INT "$ZORVANE" >>"$out" 2>>"$err" &
  pid=$!
  pids+=("$pid")
  id="$(main_window)"
  wait_until 60 interface_painted "$id" || fail "the interface did not paint"
  # The page's web process: in the program's session, by its name.
  web_process() { awk -v sid="$pid" '$2 == "(WebKitWebProces)" && $6 == sid { print $1 }' /proc/[0-9]*/stat 2>/dev/null | head -1; }
  web="$(web_process)"
  [ -n "$web" ] || fail "no web process"
  kill -KILL "$web"
  wait_until 30 has_line '[window] 界面进程意外结束，重新加载界面' "$err" || fail "a crash of the web process went unsaid"
  other_web_process() { [ -n "$(web_process)" ] && [ "$(web_process)" != "$web" ]; }
  wait_until 60 other_web_process || fail "the page was not loaded again"
  wait_until 60 interface_painted "$id" || fail "the interface did not paint again"
  : >"$err"

  web="$(web_process)"
  kill -STOP "$pid"
  kill -INT -- "-$pid"
  wait_until 30 exited "$web" || fail "the web process did not end on SIGINT"
  kill -CONT "$pid"
  wait_exit "$pid"
  [ "$code" = 0 ] || fail "Ctrl+C did not end the program with 0"
  ! has_line '[window] 界面进程意外结束' "$err" || fail "the end of the web process was taken for a crash"
  ;;

fatal)
  # The data directory cannot be created: the message in a dialog and on
  # standard error, exit 1.
  echo "not a directory" >"$tmp/blocker"
  export XDG_DATA_HOME="$tmp/blocker/data"
  start_zorvane
  wait_until 30 has_line '无法创建应用数据目录' "$err" || fail "no fatal message on standard error"
  dialog_shown() { [ -n "$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null)" ]; }
  wait_until 30 dialog_shown || fail "no dialog"
  dialog="$(xdotool search --onlyvisible --pid "$pid" | head -1)"
  xprop -id "$dialog" _NET_WM_NAME | grep -q -F '"Zorvane"' || fail "the dialog is not Zorvane's"
  ! has_visible_window || fail "the main window is shown"
  import -window root "$screens/fatal.png"
  "$X11_HELPER" close "$dialog"
  wait_exit "$pid"
  [ "$code" = 1 ] || fail "the fatal stop did not exit with 1"
  ;;

service-steps-aside)
  # The user service (`zorvane-cli watch`) and the desktop program never
  # watch the same folders: the service steps aside while the program runs
  # and resumes after it has ended; one change makes one automatic version.
  cli call save_settings '{"settings":{"debounceSecs":1,"minIntervalSecs":0}}' >/dev/null
  mkdir -p "$tmp/笔记"
  echo "first" >"$tmp/笔记/notes.txt"
  repo="$(cli call add_repo "{\"path\":\"$tmp/笔记\",\"name\":\"笔记\",\"autoSnapshot\":true,\"extraGlobs\":[]}")"
  repo_id="$(grep -o '"id":"[^"]*"' <<<"$repo" | head -1 | cut -d'"' -f4)"
  version_count() { cli call list_versions "{\"repoId\":\"$repo_id\"}" | grep -o '"seq":' | wc -l; }
  # Whether a process has an inotify watch on the folder (its fdinfo names
  # the inode watched, in hexadecimal).
  folder_inode="$(printf '%x' "$(stat -c %i "$tmp/笔记")")"
  watches_folder() { cat /proc/"$1"/fdinfo/* 2>/dev/null | grep -q "^inotify wd:[0-9]* ino:$folder_inode "; }
  watches_no_folder() { ! watches_folder "$1"; }
  "$ZORVANE_CLI" watch >"$tmp/service-out.txt" 2>"$tmp/service-err.txt" &
  service=$!
  pids+=("$service")
  wait_until 10 watches_folder "$service" || fail "the service does not watch the folder"

  start_zorvane
  main_window >/dev/null
  wait_until 30 has_line '[watch] 桌面程序 zorvane 正在运行，由它自动快照；它退出后本进程继续监视' \
    "$tmp/service-err.txt" || fail "the service did not step aside: $(cat "$tmp/service-err.txt")"
  wait_until 10 watches_no_folder "$service" || fail "the service still watches the folder"
  wait_until 10 watches_folder "$pid" || fail "the program does not watch the folder"
  echo "second" >"$tmp/笔记/notes.txt"
  wait_until 30 has_line '[auto] 笔记 -> v2 (+0 ~1 -0)' "$out" || fail "the program took no automatic snapshot"
  sleep 3 # a second snapshot of the same change would be due by now
  [ "$(version_count)" = 2 ] || fail "one change made $(($(version_count) - 1)) versions"
  [ ! -s "$tmp/service-out.txt" ] || fail "the service took a snapshot: $(cat "$tmp/service-out.txt")"

  kill -TERM "$pid"
  wait_exit "$pid"
  wait_until 30 has_line '[watch] 继续监视，自动快照恢复' "$tmp/service-err.txt" ||
    fail "the service did not resume: $(cat "$tmp/service-err.txt")"
  wait_until 10 watches_folder "$service" || fail "the service does not watch the folder again"
  echo "third" >"$tmp/笔记/notes.txt"
  wait_until 30 has_line '[auto] 笔记 -> v3 (+0 ~1 -0)' "$tmp/service-out.txt" ||
    fail "the service took no automatic snapshot after the program ended"
  kill -TERM "$service"
  wait_exit "$service"
  [ "$code" = 0 ] || fail "SIGTERM did not end the service with 0"
  ;;

progress)
  # A long snapshot in the window: the status bar shows how far it got with
  # its bar, and 取消快照 ends it with an info toast and no version. The
  # page is read through the accessibility bus (a11y_helper: texts, the
  # bar's figure, where each thing is), the bar's colours from the screen.
  # ZORVANE_TEST_READ_DELAY_MS makes the snapshot read its files one at a
  # time, a second each: the bar moves every second, the run would last
  # far longer than the test on any machine, and the cancel ends it at once.
  unset NO_AT_BRIDGE
  files=100
  mkdir -p "$tmp/大文件夹"
  for i in $(seq "$files"); do echo "第一版 $i" >"$tmp/大文件夹/文件$i.txt"; done
  repo="$(cli call add_repo "{\"path\":\"$tmp/大文件夹\",\"name\":\"大文件夹\",\"autoSnapshot\":false,\"extraGlobs\":[]}")"
  repo_id="$(grep -o '"id":"[^"]*"' <<<"$repo" | head -1 | cut -d'"' -f4)"
  for i in $(seq "$files"); do echo "第二版 $i" >"$tmp/大文件夹/文件$i.txt"; done
  ZORVANE_TEST_READ_DELAY_MS=1000 start_zorvane
  id="$(main_window)"

  # The first object of the page with a role whose name matches an
  # extended regular expression: its line of a11y_helper's tree.
  object() {
    "$A11Y_HELPER" tree "$pid" 2>/dev/null |
      awk -F'\t' -v role="$1" -v name="$2" '$1 == role && $2 ~ name { print; exit }'
  }
  shown() { [ -n "$(object "$@")" ]; }
  gone() { [ -z "$(object "$@")" ]; }
  # Clicks the middle of an object, as a user would.
  click_on() {
    local x y w h
    read -r x y w h < <(object "$1" "$2" | cut -f4)
    [ -n "$h" ] || fail "nothing to click: $1 $2"
    xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
  }
  working='^正在快照 [0-9]+/[0-9]+ 个文件 · [0-9]+%$'
  bar_value() { object 'progress bar' "$working" | cut -f3; }

  wait_until 60 shown 'push button' '^📸 手动快照$' || fail "the repository view did not show"
  click_on 'push button' '^📸 手动快照$'
  wait_until 30 shown 'push button' '^创建快照$' || fail "the snapshot dialog did not open"
  click_on 'push button' '^创建快照$'
  # The dialog shows the run first; closed, the run goes on in the status bar.
  wait_until 30 shown 'progress bar' "$working" || {
    import -window root "$screens/progress-failed.png"
    fail "no progress in the snapshot dialog (screenshot progress-failed.png)"
  }
  click_on 'push button' '^取消$'
  wait_until 30 gone 'push button' '^创建快照$' || fail "the snapshot dialog did not close"

  # The one bar left is the status bar's: the window's bottom 28 pixels.
  read -r x y < <(origin_of "$id")
  in_status_bar() {
    local bx by bw bh
    read -r bx by bw bh < <(object 'progress bar' "$working" | cut -f4)
    [ -n "$bh" ] && [ $((by + bh / 2)) -ge $((y + 820 - 28)) ] && [ $((by + bh / 2)) -lt $((y + 820)) ]
  }
  wait_until 30 in_status_bar || fail "no progress in the status bar: $(object 'progress bar' .)"
  first="$(bar_value)"
  rising() { [ "$(bar_value)" -gt "$first" ]; }
  wait_until 30 rising || fail "the bar stayed at $first%"
  # Its figure is the one its text gives, and it is drawn: the filled part
  # in the primary colour from its left end.
  agrees() {
    local line
    line="$(object 'progress bar' "$working")"
    [ -n "$line" ] && [[ "$(cut -f2 <<<"$line")" == *" $(cut -f3 <<<"$line")%" ]]
  }
  wait_until 10 agrees || fail "the bar's figure is not its text's: $(object 'progress bar' .)"
  read -r bx by bw bh < <(object 'progress bar' "$working" | cut -f4)
  filled() { [ "$(pixel $((bx + 1)) $((by + bh / 2)))" = "#4F6EF2" ]; }
  wait_until 10 filled || fail "the bar is not drawn: $(pixel $((bx + 1)) $((by + bh / 2))) at $bx,$by"
  shown 'push button' '^取消快照$' || fail "no 取消快照 beside the bar"
  import -window root -crop "1280x820+$x+$y" +repage "$screens/progress.png"

  click_on 'push button' '^取消快照$'
  wait_until 30 gone 'progress bar' . || fail "the run did not end after 取消快照"
  # The toast: a notification holding the text, on the grey of an info
  # message (an error's is red), looked at in its padding right of the text.
  toast() {
    "$A11Y_HELPER" tree "$pid" 2>/dev/null |
      awk -F'\t' '$1 == "notification" { within = 1 } within && $5 == "快照已取消" { print $4; exit }'
  }
  toast_shown() { [ -n "$(toast)" ]; }
  wait_until 30 toast_shown || fail "no toast 快照已取消"
  # Read again each time: the toast slides into place.
  toast_colour() {
    local tx ty tw th
    read -r tx ty tw th < <(toast)
    [ -n "$th" ] && pixel $((tx + tw + 5)) $((ty + th / 2))
  }
  info_colour() { [ "$(toast_colour)" = "#F4F4F5" ]; }
  wait_until 10 info_colour || fail "not an info toast: $(toast | head -1) $(toast_colour)"
  import -window root -crop "1280x820+$x+$y" +repage "$screens/progress-cancelled.png"
  running "$pid" || fail "the program ended"
  [ "$(cli call list_versions "{\"repoId\":\"$repo_id\"}" | grep -o '"seq":' | wc -l)" = 1 ] ||
    fail "the cancelled snapshot recorded a version"
  cli verify "$repo_id" >/dev/null || fail "the history does not verify after the cancel"
  ;;

*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "ok [$case_name]"
