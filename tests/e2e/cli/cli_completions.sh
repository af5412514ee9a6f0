#!/usr/bin/env bash
# Completion scripts and the man page: each shell takes its script, the
# scripts complete what the definition holds, a link named ks gets a script
# for ks, and groff finds nothing to warn about in the page.
set -uo pipefail
source "$(dirname "$0")/../common.bash"
# The shells keep history and caches in the home folder: keep them here.
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share" \
  XDG_STATE_HOME="$work/.local/state" XDG_CACHE_HOME="$work/.cache"
need() { command -v "$1" >/dev/null || { fail "$1 is not installed (scripts/setup installs it)"; return 1; }; }

for shell in bash elvish fish powershell zsh; do
  "$bin" completions "$shell" >"completion.$shell" 2>err || fail "completions $shell: status $?"
  [ -s "completion.$shell" ] || fail "completions $shell: empty"
  [ -s err ] && fail "completions $shell wrote on standard error"
done

bash -n completion.bash || fail "bash -n"
need zsh && { zsh -n completion.zsh || fail "zsh -n"; }
need fish && { fish -n completion.fish || fail "fish -n"; }

# bash: subcommands, options of a subcommand, folders only for -o, shells.
mkdir -p somedir && touch somefile
complete_bash() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kestrune; printf "%s\n" "${COMPREPLY[@]}"' _ "$work/completion.bash" "$@"
}
[ "$(complete_bash kestrune ex)" = "extract" ] || fail "bash: kestrune ex"
[ "$(complete_bash kestrune x --keep | tr '\n' ' ')" = "--keep-archive --keep-both --keep-free " ] || fail "bash: x --keep: $(complete_bash kestrune x --keep)"
[ "$(complete_bash kestrune x -o some)" = "somedir" ] || fail "bash: -o offers folders only"
[ "$(complete_bash kestrune completions p)" = "powershell" ] || fail "bash: completions p"
[ "$(complete_bash kestrune pack s --le)" = "--level" ] || fail "bash: pack --le"
[ -z "$(complete_bash kestrune list a --js | grep -v -- --json)" ] || fail "bash: list --js"

# fish: the same through its own completer.
if command -v fish >/dev/null; then
  got="$(fish -c 'source completion.fish; complete -C "kestrune ex"')"
  [[ "$got" == "extract"$'\t'"Extract an archive, removing it progressively" ]] || fail "fish: kestrune ex: $got"
  got="$(fish -c 'source completion.fish; complete -C "kestrune restore a.zip --pass"' | cut -f1 | tr '\n' ' ')"
  [ "$got" = "--password --password-file --password-stdin " ] || fail "fish: restore --pass: $got"
  got="$(fish -c 'source completion.fish; complete -C "kestrune completions "' | tr '\n' ' ')"
  [ "$got" = "bash elvish fish powershell zsh " ] || fail "fish: shells: $got"
fi

# zsh: load the script in an interactive shell and complete on a terminal.
if command -v zsh >/dev/null; then
  cat >drive.zsh <<ZSH
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z 'PS1="> "; autoload -U compinit; compinit -u -D; source $work/completion.zsh; zstyle ":completion:*" menu no'
zpty -w -n z \$'kestrune x --keep-\t\t'
all=""
for i in {1..200}; do
  while zpty -r -t z chunk; do all+=\$chunk; done
  [[ \$all == *"Disk space reserved"* ]] && break
  sleep 0.1
done
print -r -- "\$all"
zpty -d z
ZSH
  got="$(timeout 30 zsh -f drive.zsh)"
  for want in "--keep-archive" "--keep-both" "--keep-free" "Disk space reserved during extraction"; do
    [[ "$got" == *"$want"* ]] || fail "zsh: x --keep- does not offer $want"
  done
  [[ "$got" == *"_arguments"* || "$got" == *"command not found"* ]] && fail "zsh: the script failed: $got"
fi

# elvish: the completer needs the line editor, hence a terminal.
if have_tools elvish script; then
  cat >drive.elv <<ELV
eval (slurp < $work/completion.elvish)
for c [(\$edit:completion:arg-completer[kestrune] kestrune ex)] { echo \$c[stem] } > $work/elvish.out
for c [(\$edit:completion:arg-completer[kestrune] kestrune completions '')] { echo \$c[stem] } >> $work/elvish.out
exit
ELV
  timeout 30 script -qec "elvish -rc $work/drive.elv" /dev/null </dev/null >/dev/null 2>&1
  grep -qx extract elvish.out || fail "elvish: no extract"
  grep -qx zsh elvish.out || fail "elvish: no shells after completions"
fi

# A link named ks gets a script for ks; any other name gets kestrune.
ln -s "$bin" ks
ln -s "$bin" kss
./ks completions bash >ks.bash
grep -qx 'complete -F _ks ks' ks.bash || fail "ks link: bash script not for ks"
grep -q kestrune ks.bash && fail "ks link: bash script names kestrune"
./ks completions zsh | head -1 | grep -qx '#compdef ks' || fail "ks link: zsh script not for ks"
./ks completions fish | grep -q '^complete -c ks ' || fail "ks link: fish script not for ks"
./kss completions bash | grep -qx 'complete -F _kestrune kestrune' || fail "kss link: script not for kestrune"

# The man page.
"$bin" man >kestrune.1 2>err || fail "man: status $?"
[ -s err ] && fail "man wrote on standard error"
head -3 kestrune.1 | grep -q '^\.TH kestrune 1 ' || fail "man: no .TH for section 1"
if need groff; then
  warnings="$(groff -man -ww -z kestrune.1 2>&1)"
  [ -z "$warnings" ] || fail "groff warns: $warnings"
  groff -man -Tutf8 kestrune.1 2>/dev/null | grep -q -- '--wait-for-space' || fail "man: no options in the rendered page"
fi

# A full disk is an error; a reader that goes away is not.
for args in "man" "completions bash"; do
  # shellcheck disable=SC2086
  "$bin" $args >/dev/full 2>err
  st=$?
  [ "$st" -eq 1 ] || fail "$args >/dev/full: status $st"
  [ "$(cat err)" = "error: writing standard output: No space left on device" ] || fail "$args >/dev/full: $(cat err)"
done
# The reader is gone before the first write: no signal, no message, status 0.
for args in "man" "completions zsh" "--help"; do
  # shellcheck disable=SC2086
  (sleep 0.3; exec "$bin" $args 2>"$work/err") | true
  st="${PIPESTATUS[0]}"
  [ "$st" -eq 0 ] || fail "$args into a closed pipe: status $st"
  [ -s err ] && fail "$args into a closed pipe wrote: $(cat err)"
done

finish
