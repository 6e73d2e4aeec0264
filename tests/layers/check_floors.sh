#!/usr/bin/env bash
# Keeps the floors of src/: a folder includes only itself and the folders below it, and its
# library links only the libraries of lower folders.
# Usage: check_floors.sh <src dir> <folder>...   (the folders from the lowest floor up)
set -uo pipefail
src=${1:?usage: check_floors.sh <src dir> <folder>...}
shift
declare -A floor
i=0
for dir in "$@"; do
  floor[$dir]=$i
  i=$((i + 1))
done

faults=0
for dir in "$@"; do
  [ -d "$src/$dir" ] || continue
  mine=${floor[$dir]}
  # #include "other/..." from any source of the folder, its platform subfolders included.
  while IFS=: read -r file line other; do
    [ -n "${floor[$other]+x}" ] || continue
    if [ "${floor[$other]}" -gt "$mine" ]; then
      echo "$file:$line: $dir includes $other, a higher floor"
      faults=$((faults + 1))
    fi
  done < <(grep -rnoE '^#include "[a-z_]+/' "$src/$dir" --include='*.h' --include='*.cc' |
           sed -E 's|^([^:]*):([0-9]+):#include "([a-z_]+)/$|\1:\2:\3|')
  # wdl_<other> named where the folder's library is made or linked.
  lists=$src/$dir/CMakeLists.txt
  [ -f "$lists" ] || continue
  while read -r other; do
    [ "$other" = "$dir" ] || [ -z "${floor[$other]+x}" ] && continue
    if [ "${floor[$other]}" -gt "$mine" ]; then
      echo "$lists: wdl_$dir links wdl_$other, a higher floor"
      faults=$((faults + 1))
    fi
  done < <(tr '\n' ' ' <"$lists" |
           grep -oE "(wdl_library|target_link_libraries)\(wdl_$dir[^)]*\)" |
           grep -oE '\bwdl_[a-z_]+' | sed 's/^wdl_//' | sort -u)
done

if [ "$faults" -gt 0 ]; then
  echo "$faults reach(es) to a higher floor; the order, lowest first: $*"
  exit 1
fi
echo "every folder of $src includes and links only lower floors ($*)"
