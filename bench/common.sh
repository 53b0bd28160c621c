# Pieces the benchmark scripts share; sourced after they set `root` (the
# project) and `work` (their working folder).

aside="$work/aside"
# set_aside DIR: moves a history out of the way, for removal at the end
# (ext4 keeps freshly freed inodes from being reused for a while, which
# would slow the next run's object files down). Its pages are dropped from
# the page cache too (written first): a machine whose memory is full of
# earlier runs' objects makes every new page of the next run wait for
# reclaim.
set_aside() {
  [ -e "$1" ] || return 0
  mkdir -p "$aside"
  local to="$aside/$(date +%s%N)"
  mv "$1" "$to"
  sync
  python3 "$root/bench/evict.py" "$to"
}

# make_corpus SHAPE DIR: docs or src as bench/corpus.py makes them, or real:
# files nobody here wrote, copied from /usr/share (REAL=DIRS copies others).
# An existing DIR is kept.
make_corpus() {
  [ -d "$2" ] && return 0
  if [ "$1" = real ]; then
    mkdir -p "$2"
    for d in ${REAL:-/usr/share/doc /usr/share/locale /usr/share/fonts /usr/share/icons /usr/share/vim /usr/share/perl}; do
      cp -a "$d" "$2/"
    done
  else
    python3 "$root/bench/corpus.py" "$1" "$2"
  fi
}

# files_of DIR: the files of a corpus, NUL-separated, without the histories
# (pruned, not walked: git may be repacking its own meanwhile).
files_of() { find "$1" \( -name .zorvane -o -name .git \) -prune -o -type f -print0; }

# No git command starts a collection of its own in the background, which
# would take its cores from the runs after it.
export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=gc.auto GIT_CONFIG_VALUE_0=0
