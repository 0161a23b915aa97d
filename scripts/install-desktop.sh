#!/usr/bin/env bash
# Puts Mathwick into the current user's applications menu: the launcher entry (with a
# "退出 Mathwick" action) in ~/.local/share/applications and the icon in the hicolor theme.
#   scripts/install-desktop.sh [--program PATH] [--uninstall]
# PATH defaults to this checkout's build/mathwick, else the mathwick found on PATH.
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
applications="$data_home/applications"
icons="$data_home/icons/hicolor/scalable/apps"
entry="$applications/mathwick.desktop"
icon="$icons/mathwick.svg"

program=""
uninstall=0
while [ $# -gt 0 ]; do
  case "$1" in
    --program) [ $# -ge 2 ] || { echo "install-desktop: --program 后面要跟程序路径" >&2; exit 2; }
               program="$2"; shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install-desktop: 不认识的参数 $1" >&2; exit 2 ;;
  esac
done

refresh_caches() {
  if command -v update-desktop-database >/dev/null 2>&1; then update-desktop-database -q "$applications" 2>/dev/null || true; fi
  if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$data_home/icons/hicolor/index.theme" ]; then
    gtk-update-icon-cache -q -t "$data_home/icons/hicolor" 2>/dev/null || true
  fi
}

if [ "$uninstall" = 1 ]; then
  rm -f "$entry" "$icon"
  refresh_caches
  echo "已从应用菜单移除 Mathwick"
  exit 0
fi

if [ -z "$program" ]; then
  if [ -x "$here/build/mathwick" ]; then
    program="$here/build/mathwick"
  elif command -v mathwick >/dev/null 2>&1; then
    program="$(command -v mathwick)"
  fi
fi
if [ -z "$program" ] || [ ! -x "$program" ] || [ -d "$program" ]; then
  echo "install-desktop: 找不到可运行的 mathwick${program:+（$program）}；先构建（scripts/build.sh mathwick）或用 --program 指明" >&2
  exit 1
fi
program="$(cd "$(dirname "$program")" && pwd)/$(basename "$program")"

# The Exec key's quoting: an argument with reserved characters goes in double quotes with ", `, $
# and \ escaped; then the file format's own escaping doubles every backslash, and % is doubled.
exec_argument() {
  local arg="$1"
  if [[ "$arg" =~ ^[A-Za-z0-9/._+-]+$ ]]; then
    printf '%s' "$arg"
    return
  fi
  arg="${arg//\\/\\\\}"
  arg="${arg//\"/\\\"}"
  arg="${arg//\`/\\\`}"
  arg="${arg//\$/\\\$}"
  arg="\"$arg\""
  arg="${arg//\\/\\\\}"
  printf '%s' "${arg//%/%%}"
}
# A plain string value: only the backslash is escaped.
string_value() { printf '%s' "${1//\\/\\\\}"; }

case "$program" in
  *$'\n'*|*$'\r'*) echo "install-desktop: 程序路径里不能有换行" >&2; exit 1 ;;
esac

template="$(cat "$here/resources/mathwick.desktop.in")"
content="${template//@EXEC@/$(exec_argument "$program")}"
content="${content//@TRY_EXEC@/$(string_value "$program")}"

mkdir -p "$applications" "$icons"
staging="$(mktemp -d)"
trap 'rm -rf "$staging"' EXIT
printf '%s\n' "$content" > "$staging/mathwick.desktop"
if command -v desktop-file-validate >/dev/null 2>&1 && ! desktop-file-validate "$staging/mathwick.desktop" >&2; then
  echo "install-desktop: 生成的启动项没有通过 desktop-file-validate" >&2
  exit 1
fi
# Written beside the entry and renamed over it: the menu never reads half a file.
tmp="$applications/.mathwick.desktop.new"
install -m 644 "$staging/mathwick.desktop" "$tmp"
mv -f "$tmp" "$entry"
install -m 644 "$here/resources/mathwick.svg" "$icon"
refresh_caches
echo "已把 Mathwick 加进应用菜单：$entry"
