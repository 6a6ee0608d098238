# SPDX-License-Identifier: GPL-2.0-or-later
# bash completion for KVX9306FWDL, pcimatch, kvx9306img, kvx9306sim and kvx9306.
# Installed once under each program's name: bash-completion loads it when
# that program is first completed. It needs nothing but bash itself.

# Addresses of the vendor 0x1E4C functions, "DDDD:BB:DD.F" per line: from
# the machine file when KVX_SIM names one (as the programs themselves do),
# otherwise from the sysfs PCI folder (KVX_SYSFS_PATH, default /sys/bus/pci).
# With "supported", only the controllers the programs look for.
_kvx9306_devices() {
    local only=$1 ids=" 0x6070 0x6071 0x6072 0x7080 0x708c "
    local sim=${_kvx9306_sim-${KVX_SIM-}}
    if [[ -n $sim ]]; then
        [[ -r $sim ]] || return 0
        local line name="" vendor="" device="" key value
        while IFS= read -r line || [[ -n $line ]]; do
            line=${line%%[#;]*}
            if [[ $line =~ ^[[:space:]]*\[pci[[:space:]]+([0-9a-fA-F]{2}:[0-9a-fA-F]{2}\.[0-7])\] ]]; then
                _kvx9306_device_line "$name" "$vendor" "$device" "$only" "$ids"
                name=0000:${BASH_REMATCH[1],,} vendor="" device=""
            elif [[ $line =~ ^[[:space:]]*(vendor|device)[[:space:]]*=[[:space:]]*(0[xX][0-9a-fA-F]+|[0-9]+)[[:space:]]*$ ]]; then
                key=${BASH_REMATCH[1]} value=${BASH_REMATCH[2],,}
                if [[ $value == 0x* ]]; then value=$((value)); else value=$((10#$value)); fi
                printf -v value '0x%04x' "$value"
                if [[ $key == vendor ]]; then vendor=$value; else device=$value; fi
            fi
        done <"$sim"
        _kvx9306_device_line "$name" "$vendor" "$device" "$only" "$ids"
        return 0
    fi
    local dir vendor device
    for dir in "${_kvx9306_sysfs-${KVX_SYSFS_PATH:-/sys/bus/pci}}"/devices/*; do
        [[ -r $dir/vendor ]] || continue
        read -r vendor <"$dir/vendor" || continue
        device=""
        [[ -r $dir/device ]] && read -r device <"$dir/device"
        _kvx9306_device_line "${dir##*/}" "${vendor,,}" "${device,,}" "$only" "$ids"
    done
}

_kvx9306_device_line() {
    [[ -n $1 && $2 == 0x1e4c ]] || return 0
    [[ $4 == supported && $5 != *" $3 "* ]] && return 0
    printf '%s\n' "$1"
}

# The word being completed and the words before it, taken from the line
# itself so that ':' and '=' inside a word do not split it. KVX_SIM and
# KVX_SYSFS_PATH given on the line itself (KVX_SIM=m.ini KVX9306FWDL ...)
# choose the machine whose devices are offered.
_kvx9306_words() {
    local line=${COMP_LINE:0:COMP_POINT}
    cur=${line##*[[:space:]]}
    read -ra words <<<"${line%"$cur"}"
    unset _kvx9306_sim _kvx9306_sysfs
    while ((${#words[@]} > 1)) && [[ ${words[0]} =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
        case ${words[0]} in
        KVX_SIM=*) _kvx9306_sim=${words[0]#*=} ;;
        KVX_SYSFS_PATH=*) _kvx9306_sysfs=${words[0]#*=} ;;
        esac
        words=("${words[@]:1}")
    done
    prev=${words[${#words[@]}-1]}
}

# Offers the candidates that start with $cur; bash inserts only the part
# after the last ':' of the word, so that part is what is handed back.
_kvx9306_reply() {
    local c
    COMPREPLY=()
    for c in "$@"; do
        [[ $c == "$cur"* ]] && COMPREPLY+=("$c")
    done
    if [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]]; then
        local head=${cur%"${cur##*:}"} i
        for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]#"$head"}; done
    fi
}

_kvx9306_files() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

_kvx9306_dirs() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
}

# /P takes bus:device:function in hex, as KVX9306FWDL reads it.
_kvx9306_p_addresses() {
    local a b d f
    while IFS= read -r a; do
        IFS=':.' read -r _ b d f <<<"$a"
        printf '%x:%x:%x\n' "$((16#$b))" "$((16#$d))" "$((16#$f))"
    done < <(_kvx9306_devices any)
}

# --device takes lspci notation, with or without the domain.
_kvx9306_device_addresses() {
    local a
    while IFS= read -r a; do
        if [[ $cur == ????:* ]]; then printf '%s\n' "$a"; else printf '%s\n' "${a#*:}"; fi
    done < <(_kvx9306_devices supported)
}

_kvx9306fwdl() {
    local cur prev words
    _kvx9306_words
    case ${prev^^} in
    /U | -U) _kvx9306_files; return ;;
    /P | -P) local list; mapfile -t list < <(_kvx9306_p_addresses); _kvx9306_reply "${list[@]}"; return ;;
    /L | -L) COMPREPLY=(); return ;;
    esac
    local sw=/ opt opts=()
    [[ $cur == -* ]] && sw=-
    for opt in U C D B E T A F P L V; do opts+=("$sw$opt"); done
    _kvx9306_reply "${opts[@]}"
}

_kvx9306_pcimatch() {
    local cur prev words
    _kvx9306_words
    case ${#words[@]} in
    1) _kvx9306_reply 6070 6071 6072 7080 708c ;;
    2 | 4) _kvx9306_reply 1e4c ;;
    *) COMPREPLY=() ;;
    esac
}

_kvx9306img() {
    local cur prev words
    _kvx9306_words
    case $prev in
    -o | --code | --release-notes | --sign-cert | --sign-key) _kvx9306_files; return ;;
    --base-uri) COMPREPLY=(); return ;;
    --family) _kvx9306_reply 607 708; return ;;
    --urgency) _kvx9306_reply low medium high critical; return ;;
    --version | --code-size | --entry | --pad | --svid | --ssid | --id | --name | --summary | --vendor | \
        --license | --requires-version | --subsys | --date | --homepage | --update-contact) COMPREPLY=(); return ;;
    esac
    if ((${#words[@]} == 1)); then
        _kvx9306_reply info build customize cab metadata --help --version
        return
    fi
    case ${words[1]} in
    info) _kvx9306_files ;;
    build)
        if [[ $cur == -* ]]; then
            _kvx9306_reply --family --version --code --code-size --entry --pad -o
        else
            COMPREPLY=()
        fi ;;
    customize)
        if [[ $cur == -* ]]; then _kvx9306_reply --svid --ssid -o; else _kvx9306_files; fi ;;
    cab)
        if [[ $cur == -* ]]; then
            _kvx9306_reply -o --id --name --summary --version --urgency --release-notes --requires-version \
                --vendor --license --subsys --date --homepage --update-contact --sign-cert --sign-key
        else
            _kvx9306_files
        fi ;;
    metadata)
        if [[ $cur == -* ]]; then _kvx9306_reply -o --base-uri --sign-cert --sign-key; else _kvx9306_dirs; fi ;;
    *) COMPREPLY=() ;;
    esac
}

_kvx9306sim() {
    local cur prev words
    _kvx9306_words
    if [[ $prev == --device ]]; then
        local list
        mapfile -t list < <(_kvx9306_device_addresses)
        _kvx9306_reply "${list[@]}"
        return
    fi
    if ((${#words[@]} == 1)); then
        _kvx9306_reply mount dump import capture --help --version
        return
    fi
    case ${words[1]} in
    mount)
        if ((${#words[@]} == 2)); then _kvx9306_files; else _kvx9306_dirs; fi ;;
    dump | import) _kvx9306_files ;;
    capture)
        if [[ $cur == -* ]]; then _kvx9306_reply --device; else _kvx9306_dirs; fi ;;
    *) COMPREPLY=() ;;
    esac
}

_kvx9306() {
    local cur prev words
    _kvx9306_words
    case $prev in
    --device | -d)
        local list
        mapfile -t list < <(_kvx9306_device_addresses)
        _kvx9306_reply "${list[@]}"
        return ;;
    --log | --config | --parts | --events | --metadata | --approved | --blocked | --junit | --serials) _kvx9306_files; return ;;
    --trust) _kvx9306_dirs; return ;;
    --sign-cert | --sign-key) _kvx9306_files; return ;;
    --output | -o | --backup-dir | --state-dir | --textfile | --records | --ocp) _kvx9306_dirs; return ;;
    --expect-image) _kvx9306_files; return ;;
    --expect-version | --jobs | -j | --slots | --retries | --expect-subsys | --station-id | --operator) COMPREPLY=(); return ;;
    --serial)
        local list a
        mapfile -t list < <(_kvx9306_device_addresses)
        for a in "${!list[@]}"; do list[a]+="="; done
        _kvx9306_reply "${list[@]}"
        compopt -o nospace 2>/dev/null
        return ;;
    esac
    # The command is the first word that is neither an option nor an
    # option's argument.
    local i command=""
    for ((i = 1; i < ${#words[@]}; i++)); do
        case ${words[i]} in
        --device | -d | --log | --state-dir | --parts) ((i++)) ;;
        -*) ;;
        *) command=${words[i]}; break ;;
        esac
    done
    local common=(--device --json --log --state-dir --parts --help)
    case $command in
    "") _kvx9306_reply "${common[@]}" --version list backup update verify check metrics resume restore history report station ;;
    list)
        if [[ $prev == --format ]]; then _kvx9306_reply fwupd; else _kvx9306_reply "${common[@]}" --format --metadata --trust --approved --blocked; fi ;;
    history) _kvx9306_reply "${common[@]}" ;;
    report) _kvx9306_reply "${common[@]}" --output --sign-cert --sign-key ;;
    backup) _kvx9306_reply "${common[@]}" --output --jobs --events ;;
    update | verify | restore | station)
        if [[ $cur == -* ]]; then
            case $command in
            update)
                _kvx9306_reply "${common[@]}" --config --yes --dry-run --force --full --backup-dir --no-backup --rollback-on-failure --allow-test-image \
                    --trust --jobs --events --metadata --allow-reinstall --allow-older --approved --blocked ;;
            verify) _kvx9306_reply "${common[@]}" --config --trust --jobs --events --metadata ;;
            restore) _kvx9306_reply "${common[@]}" --yes --force --events ;;
            station)
                _kvx9306_reply "${common[@]}" --config --slots --expect-subsys --station-id --operator --records --junit \
                    --ocp --retries --serial --serials --screen --no-screen --allow-test-image --jobs --events ;;
            esac
        else
            _kvx9306_files
        fi ;;
    check) _kvx9306_reply "${common[@]}" --config ;;
    metrics) _kvx9306_reply "${common[@]}" --expect-version --expect-image --textfile --approved --blocked ;;
    resume) _kvx9306_reply "${common[@]}" --yes --restore --rollback-on-failure --jobs --events ;;
    *) COMPREPLY=() ;;
    esac
}

complete -F _kvx9306fwdl KVX9306FWDL
complete -F _kvx9306_pcimatch pcimatch
complete -F _kvx9306img kvx9306img
complete -F _kvx9306sim kvx9306sim
complete -F _kvx9306 kvx9306
