# fish completion for grelworks-convert. Film, filter and field names come from the
# program's own --list, so they are always those of the installed version.

function __grelworks_convert_names --argument-names heading
    set -l program (commandline -opc)[1]
    set -l inside 0
    $program --list 2>/dev/null | while read -l line
        if not string match -q '  *' -- $line
            string match -q "$heading*" -- $line; and set inside 1; or set inside 0
        else if test $inside = 1; and not string match -q '  (*' -- $line
            set line (string replace -r '^  ' '' -- $line)
            if test $heading = Fields
                set line (string split -f1 ' ' -- $line)
                test $line = FIELD; and continue
                echo $line=
            else
                echo $line
            end
        end
    end
end

complete -c grelworks-convert -s o -l output -r -F -d 'Output file or folder'
complete -c grelworks-convert -s f -l format -x -a 'jpeg png tiff' -d 'Output format'
complete -c grelworks-convert -l settings -r -F -d 'Start from a .grelworks settings file'
complete -c grelworks-convert -l film -x -a '(__grelworks_convert_names Films; __grelworks_convert_names "Your presets")' -d 'Apply a film simulation or a preset of yours'
complete -c grelworks-convert -l filter -x -a '(__grelworks_convert_names Filters)' -d 'Apply a colour filter'
complete -c grelworks-convert -l set -x -a '(__grelworks_convert_names Fields)' -d 'Set one field, FIELD=VALUE'
complete -c grelworks-convert -s r -l recursive -d 'Convert every image in the folders given'
complete -c grelworks-convert -l allow-out-of-range -d 'Accept --set values outside the ranges'
complete -c grelworks-convert -l auto -d 'Set the black and white points from each photo'
complete -c grelworks-convert -l depth -x -a '8 16' -d 'Bits per component of PNG and TIFF'
complete -c grelworks-convert -l grey -d 'Write one grey channel'
complete -c grelworks-convert -s j -l jobs -x -d 'Files converted at once'
complete -c grelworks-convert -l overwrite -d 'Replace existing output files'
complete -c grelworks-convert -l convert-profiles -d 'Convert embedded colour profiles to sRGB first'
complete -c grelworks-convert -l allow-damaged -d 'Convert what can be read of damaged photos'
complete -c grelworks-convert -s q -l quiet -d 'Print only errors and warnings'
complete -c grelworks-convert -l verbose -d 'Show libvips warnings'
complete -c grelworks-convert -l list -d 'List the films, filters and fields'
complete -c grelworks-convert -s h -l help -d 'Show the help'
complete -c grelworks-convert -l version -d 'Show the version'
