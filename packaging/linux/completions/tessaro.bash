# bash completion for tessaro, the command-line tool of Tessaro Editor
_tessaro() {
  local cur prev words cword
  _init_completion || return
  local effects="mute beep white_noise lowpass scratch reverse repeat instrumental"
  local clean_opts="--stdin --provider --json --concurrency --output-dir --output-suffix --effect
    --dry-run --language --ai-review --badwords-file --shard --skip-existing --report --help"
  local sub="" i
  for ((i = 1; i < cword; i++)); do
    if [[ ${words[i]} == clean ]]; then sub=clean; break; fi
  done
  if [[ -z $sub ]]; then
    COMPREPLY=($(compgen -W "clean --version --help" -- "$cur"))
    return
  fi
  case $prev in
    --effect) COMPREPLY=($(compgen -W "$effects" -- "$cur")); return ;;
    --provider) COMPREPLY=($(compgen -W "tessaro" -- "$cur")); return ;;
    --output-dir) _filedir -d; return ;;
    --badwords-file | --report) _filedir; return ;;
    --shard) COMPREPLY=($(compgen -W "auto auto/" -- "$cur")); return ;;
    --concurrency | --language | --output-suffix) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$clean_opts" -- "$cur"))
  else
    _filedir '@(mp3|MP3|wav|WAV|opus|OPUS|ogg|OGG|flac|FLAC|m4a|M4A)'
  fi
} && complete -F _tessaro tessaro
