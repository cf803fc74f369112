# SPDX-License-Identifier: ISC
# Shared by the release tests: the documented installation list and the
# comparison of an installed tree with it. Sourced; expects CONFDIR,
# STATEDIR and PKGLIBDIR to hold the build settings.

# The list's entries with the settings filled in, comments and blank lines
# dropped: "/path", "/path -> target", or "/dir/". With a package name $2,
# the entries of that package; without, those of `cmake --install` (every
# package's, less the ones only packages hold).
documented_entries() {
  sed -e '/^#/d' -e '/^$/d' \
      -e "s|@CONFDIR@|$CONFDIR|g" -e "s|@STATEDIR@|$STATEDIR|g" \
      -e "s|@PKGLIBDIR@|$PKGLIBDIR|g" "$1" |
    awk -v package="${2-}" '
      /^\[.*\]$/ { section = substr($0, 2, length($0) - 2); next }
      package == "" && !/ \(package only\)$/ { print }
      package != "" && section == package { sub(/ \(package only\)$/, ""); print }' |
    sort -u
}

# Every file and symbolic link below root $1, in the list's form.
installed_files() {
  (cd "$1" && find . -mindepth 1 \( -type l -printf '/%P -> %l\n' -o ! -type d -printf '/%P\n' \)) |
    sort
}

# Compares the tree below $1 with the list $2 (the entries of package $3,
# if given); says what differs.
check_tree_against_list() {
  local root=$1 list=$2 package=${3-} failed=0 dir
  local expected_files actual_files
  expected_files=$(documented_entries "$list" "$package" | grep -v '/$' || true)
  actual_files=$(installed_files "$root")
  if [ "$expected_files" != "$actual_files" ]; then
    echo "FAIL: the installed files differ from $list (- documented, + installed):"
    diff <(printf '%s\n' "$expected_files") <(printf '%s\n' "$actual_files") | grep '^[<>]' |
      sed -e 's/^</-/' -e 's/^>/+/'
    failed=1
  fi
  while IFS= read -r dir; do
    if [ ! -d "$root$dir" ] || [ -L "${root}${dir%/}" ]; then
      echo "FAIL: directory $dir is missing"
      failed=1
    fi
  done < <(documented_entries "$list" "$package" | grep '/$')
  # An empty directory nobody documented is a leftover too.
  # grep -q ends at the first match, which under pipefail would make a
  # writer still writing into the pipe fail the test: it reads a string.
  local documented
  documented=$(documented_entries "$list" "$package")
  while IFS= read -r dir; do
    if ! grep -qxF "$dir/" <<<"$documented"; then
      echo "FAIL: undocumented empty directory $dir/"
      failed=1
    fi
  done < <(cd "$root" && find . -mindepth 1 -type d -empty -printf '/%P\n')
  return "$failed"
}
