#!/usr/bin/env bash
# kestrune-gui's registration road, run as a user would: the menu files of
# every file manager with their modes, the same bytes when added twice, a
# user's own Thunar file given back byte for byte, the refusal inside
# Flatpak, the usage errors, and the Exec lines read by a real launcher.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
# Its windows render offscreen with the software renderer: no display needed.
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
gui="${KESTRUNE_BUILD_DIR:?}/gui/kestrune-gui"
need_tools xmllint sha256sum
umask 022

# gui_in HOME ARGS...: the program with only HOME for its folders.
gui_in() {
  local home="$1"
  shift
  run_cmd env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u FLATPAK_ID -u SNAP -u APPIMAGE -u APPDIR \
    HOME="$home" XDG_CONFIG_DIRS=/nonexistent "$@"
}

home="$(mktemp -d -p "$work")"
gui_in "$home" "$gui" --register-shell
[ "$status" -eq 0 ] || fail "--register-shell: status $status: $err"
[ -z "$err" ] || fail "--register-shell wrote on standard error: $err"
prefixes="$(printf '%s\n' "$out" | sed -E 's/^(Dolphin|GNOME Files|Nemo|Caja and PCManFM-Qt|Thunar): .*/\1/')"
[ "$prefixes" = "$(printf 'Dolphin\nGNOME Files\nNemo\nCaja and PCManFM-Qt\nThunar')" ] || fail "report lines: $out"
[ "$(printf '%s\n' "$out" | tail -1)" = "Thunar: $home/.config/Thunar/uca.xml (run \`thunar -q\` so a running Thunar reads it)" ] ||
  fail "Thunar line: $out"

modes="$(cd "$home" && find . -type f -printf '%m %P\n' | sort -k2)"
expected_modes="$(sort -k2 <<'LIST'
644 .config/Thunar/uca.xml
644 .config/kestrune/thunar-uca-created
755 .local/share/kio/servicemenus/kestrune.desktop
755 .local/share/kio/servicemenus/kestrune-pack.desktop
755 .local/share/nautilus/scripts/Kestrune - Extract files…
755 .local/share/nautilus/scripts/Kestrune - Extract here
755 .local/share/nautilus/scripts/Kestrune - Extract here (keep archive)
755 .local/share/nautilus/scripts/Kestrune - Extract to a new folder
755 .local/share/nautilus/scripts/Kestrune - Test archive
755 .local/share/nautilus/scripts/Pack with Kestrune
644 .local/share/nemo/actions/kestrune-pack.nemo_action
644 .local/share/nemo/actions/kestrune-extract-files.nemo_action
644 .local/share/nemo/actions/kestrune-extract-here.nemo_action
644 .local/share/nemo/actions/kestrune-extract-here-keep.nemo_action
644 .local/share/nemo/actions/kestrune-extract-to.nemo_action
644 .local/share/nemo/actions/kestrune-test.nemo_action
644 .local/share/file-manager/actions/kestrune-pack.desktop
644 .local/share/file-manager/actions/kestrune-extract-files.desktop
644 .local/share/file-manager/actions/kestrune-extract-here.desktop
644 .local/share/file-manager/actions/kestrune-extract-here-keep.desktop
644 .local/share/file-manager/actions/kestrune-extract-to.desktop
644 .local/share/file-manager/actions/kestrune-test.desktop
LIST
)"
[ "$modes" = "$expected_modes" ] || fail "menu files and modes:"$'\n'"$modes"
# Every menu file says whose it is and how it goes: its first line, after a
# script's shebang line.
header='# Added by Kestrune; `kestrune-gui --unregister-shell` removes it.'
while IFS= read -r -d '' menu; do
  first="$(head -1 "$menu")"
  [ "$first" = '#!/bin/sh' ] && first="$(sed -n 2p "$menu")"
  [ "$first" = "$header" ] || fail "$menu begins: $first"
done < <(find "$home/.local/share" -type f -print0)
xmllint --noout "$home/.config/Thunar/uca.xml" || fail "uca.xml is not well-formed"
[ "$(grep -c '<unique-id>kestrune-' "$home/.config/Thunar/uca.xml")" -eq 6 ] || fail "uca.xml does not hold six actions"
marker="$home/.config/kestrune/thunar-uca-created"
grep -qxE '[0-9a-f]{16}' "$marker" && [ "$(wc -c <"$marker")" -eq 17 ] || fail "marker: $(cat "$marker")"
first="$(tree_manifest "$home")"
gui_in "$home" "$gui" --register-shell
[ "$status" -eq 0 ] || fail "second --register-shell: status $status"
[ "$(tree_manifest "$home")" = "$first" ] || fail "a second --register-shell changed the files"

gui_in "$home" "$gui" --unregister-shell
[ "$status" -eq 0 ] || fail "--unregister-shell: status $status: $err"
[ "$out" = "Context menu entries removed." ] || fail "--unregister-shell said: $out"
left="$(find "$home" -type f)"
[ -z "$left" ] || fail "files left after --unregister-shell: $left"

# A user's own Thunar file, with comments and attributes of its own.
home2="$(mktemp -d -p "$work")"
mkdir -p "$home2/.config/Thunar"
cat >"$home2/.config/Thunar/uca.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<!-- my own actions -->
<actions version="1">
<action>
	<icon>utilities-terminal</icon>
	<name>Open Terminal Here</name>
	<unique-id>1424545124-1</unique-id>
	<command>exo-open --working-directory %f --launch TerminalEmulator</command>
	<description>Example for a custom action</description>
	<patterns>*</patterns>
	<startup-notify/>
	<directories/>
</action>
</actions>
XML
cp "$home2/.config/Thunar/uca.xml" "$work/mine.xml"
gui_in "$home2" "$gui" --register-shell
[ "$status" -eq 0 ] || fail "--register-shell over a user file: status $status"
xmllint --noout "$home2/.config/Thunar/uca.xml" || fail "uca.xml with the user's actions is not well-formed"
[ ! -e "$home2/.config/kestrune/thunar-uca-created" ] || fail "a marker for a file the user made"
gui_in "$home2" "$gui" --unregister-shell
[ "$status" -eq 0 ] || fail "--unregister-shell over a user file: status $status"
cmp "$work/mine.xml" "$home2/.config/Thunar/uca.xml" || fail "the user's uca.xml did not come back as it was"

# Inside Flatpak: refused, nothing written.
home3="$(mktemp -d -p "$work")"
gui_in "$home3" env FLATPAK_ID=x "$gui" --register-shell
[ "$status" -eq 1 ] || fail "inside Flatpak: status $status"
[ "$err" = "kestrune-gui: the Flatpak version of Kestrune can't add to the file manager's right-click menu; right-click an archive and choose Open with, then Kestrune" ] ||
  fail "inside Flatpak said: $err"
[ -z "$out" ] || fail "inside Flatpak printed: $out"
[ -z "$(find "$home3" -mindepth 1)" ] || fail "written inside Flatpak: $(find "$home3" -mindepth 1)"

# Usage errors.
for args in "--keep-archive" "a.zip b.zip" "--extract-here a --test b" "--register-shell --unregister-shell" \
  "--keep-archive --test a.zip" "--bogus"; do
  # shellcheck disable=SC2086  # the words of each case
  gui_in "$home3" "$gui" $args
  [ "$status" -eq 2 ] || fail "kestrune-gui $args: status $status, not 2"
  [[ "$err" == error:* ]] || fail "kestrune-gui $args: $err"
done
[ -z "$(find "$home3" -mindepth 1)" ] || fail "written by a usage error"

# The Exec lines as a real launcher reads them, with a program whose folder
# holds a space, quotes, a backslash and a dollar sign.
if have_tools gio; then
  odd="$work/my apps \"q\" it's \\ \$HOME"
  mkdir -p "$odd/bin"
  cp "$gui" "$odd/bin/kestrune-gui"
  # The copy finds Kestrune.Ui as the built program does, beside its own folder.
  ln -s "$KESTRUNE_BUILD_DIR/qml" "$odd/qml"
  home4="$(mktemp -d -p "$work")"
  gui_in "$home4" "$odd/bin/kestrune-gui" --register-shell
  [ "$status" -eq 0 ] || fail "--register-shell from $odd: $err"
  n=0
  for menu in "$home4/.local/share/kio/servicemenus/kestrune.desktop" \
    "$home4/.local/share/nemo/actions/kestrune-test.nemo_action" \
    "$home4/.local/share/file-manager/actions/kestrune-extract-to.desktop"; do
    n=$((n + 1))
    exec_line="$(grep -m1 '^Exec=' "$menu")"
    printf '[Desktop Entry]\nType=Application\nName=Try\n%s\n' "$exec_line" >"$work/try$n.desktop"
    : >"$work/launched$n"
    env HOME="$home4" XDG_CONFIG_DIRS=/nonexistent gio launch "$work/try$n.desktop" "$work/x y.zip" \
      >"$work/launched$n" 2>&1 </dev/null || fail "gio could not launch $exec_line: $(cat "$work/launched$n")"
    # The launched program's arguments as the launcher split them; its
    # window stays (the archive does not exist), so it is ended here.
    args=""
    for _ in $(seq 600); do
      for p in /proc/[0-9]*; do
        [ "$(readlink "$p/exe" 2>/dev/null)" = "$odd/bin/kestrune-gui" ] || continue
        args="$(tr '\0' '\n' <"$p/cmdline" | tail -n +2)"
        kill "${p#/proc/}"
      done
      [ -n "$args" ] && break
      sleep 0.05
    done
    [ "$(tail -n 1 <<<"$args")" = "$work/x y.zip" ] && grep -qxE -- '--(extract-files|test|extract-to)' <<<"$args" ||
      fail "$exec_line did not start the program on the file: $args $(cat "$work/launched$n")"
  done
fi
finish
