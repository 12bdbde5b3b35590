# bash completion for tavrin-batch. The candidates are read one a line
# (mapfile), so a file name with spaces stays one word.

_tavrin_batch() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local i report=0 ended=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --) ended=1 ;;
      report) [[ $ended == 0 ]] && report=1 ;;
    esac
  done
  COMPREPLY=()
  if [[ $ended == 0 && $prev == --lang ]]; then
    mapfile -t COMPREPLY < <(compgen -W 'zh en' -- "$cur")
    return 0
  fi
  if [[ $report == 1 ]]; then
    if [[ $ended == 0 && ( $prev == -o || $prev == --output ) ]]; then
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      compopt -o filenames 2>/dev/null
    elif [[ $ended == 0 && $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W '--output -o --open --lang --help -h --' -- "$cur")
    else
      # Results files, and directories to reach them.
      mapfile -t COMPREPLY < <(compgen -f -X '!*.json' -- "$cur"; compgen -d -- "$cur")
      compopt -o filenames 2>/dev/null
    fi
    return 0
  fi
  [[ $ended == 1 ]] && return 0
  case $prev in
    -j|--parallel)
      mapfile -t COMPREPLY < <(compgen -W '1 2 3 4 5 6 7 8 9 10' -- "$cur")
      return 0
      ;;
    --retries)
      mapfile -t COMPREPLY < <(compgen -W '0 1 2 3 5 10 20' -- "$cur")
      return 0
      ;;
    --max-wait-full)
      mapfile -t COMPREPLY < <(compgen -W '0 60 180 600 3600' -- "$cur")
      return 0
      ;;
    --set|--sweep)
      # The settings of a submission, each followed by its value.
      mapfile -t COMPREPLY < <(compgen -S = -W 'instrumentType region universe delay decay
        truncation neutralization pasteurization unitHandling nanHandling language
        visualization' -- "$cur")
      compopt -o nospace 2>/dev/null
      return 0
      ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '--resume --skip-done --parallel -j --retries
      --max-wait-full --set --sweep --yes --dry-run --quiet -q --json --fail-on-error --lang
      --help -h --version --' -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -W 'report' -- "$cur")
  fi
  return 0
}
complete -F _tavrin_batch tavrin-batch
