# bash completion for drumo: the command word, and a few intervals for agg.
# It only offers fixed words; it never runs drumo or reads the database.

_drumo() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local words=""
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    words="login register reset users agg addfeed feeds follow following unfollow browse"
  elif ((COMP_CWORD == 2)) && [[ ${COMP_WORDS[1]} == agg ]]; then
    words="30s 1m 5m 15m 1h"
  fi
  [[ -n $words ]] || return 0
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}

complete -F _drumo drumo
