# bash completion for grelworks-convert
# Film, filter and field names come from the program's own --list, so they are always
# those of the installed version.

# Prints the names listed under the --list section whose heading starts with $2.
_grelworks_convert_names()
{
    "$1" --list 2>/dev/null | awk -v heading="$2" '
        /^[^ ]/ { inside = index($0, heading) == 1; next }
        inside && /^  [^(]/ { sub(/^  /, ""); if (heading == "Fields") { if ($1 != "FIELD") print $1 } else print }'
}

_grelworks_convert()
{
    local cur prev program
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    program=${COMP_WORDS[0]}

    case $prev in
        -o|--output)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        -f|--format)
            COMPREPLY=($(compgen -W "jpeg png tiff" -- "$cur"))
            return ;;
        --settings)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -X '!*.grelworks' -- "$cur") $(compgen -d -- "$cur"))
            return ;;
        --depth)
            COMPREPLY=($(compgen -W "8 16" -- "$cur"))
            return ;;
        -j|--jobs)
            COMPREPLY=($(compgen -W "$(seq 1 "$(nproc 2>/dev/null || echo 4)")" -- "$cur"))
            return ;;
        --film|--filter)
            local heading=Films names name
            [ "$prev" = --filter ] && heading=Filters
            # Names hold spaces ("Kodak Tri-X 400"): one per line, completed with the
            # quoting already typed or with escaped spaces.
            local unquoted=${cur#[\"\']} quoting=
            [ "$unquoted" != "$cur" ] && quoting=yes
            unquoted=${unquoted//\\ / }
            # Films include the user's own presets.
            mapfile -t names < <(_grelworks_convert_names "$program" "$heading"
                                 [ "$heading" = Films ] && _grelworks_convert_names "$program" "Your presets")
            for name in "${names[@]}"; do
                [[ $name == "$unquoted"* ]] || continue
                if [ -n "$quoting" ]; then
                    COMPREPLY+=("$name")
                else
                    COMPREPLY+=("$(printf '%q' "$name")")
                fi
            done
            return ;;
        --set)
            compopt -o nospace 2>/dev/null
            COMPREPLY=($(compgen -S = -W "$(_grelworks_convert_names "$program" Fields)" -- "$cur"))
            return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-o --output -f --format -r --recursive --settings --film --filter --set
            --allow-out-of-range --auto --depth --grey -j --jobs --overwrite --convert-profiles --allow-damaged
            -q --quiet --verbose --list -h --help --version" -- "$cur"))
        return
    fi
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
}

complete -F _grelworks_convert grelworks-convert
