#!/usr/bin/env bash
# Makes a distribution that runs where nothing but the C library is installed (and X's own
# libraries, where there is a display): run inside the build root, on the distribution built
# there, it copies the distribution, adds the plugins named, puts every library the programs and
# plugins need into lib/ (the libraries those need too, down to the C library), gives every
# program and library a run path relative to itself, and lays the licence terms of everything it
# carried under third-party/, with the full texts of the common licences they refer to.
#
#   carry-libraries.sh [--plugin TYPE=FILE]... DISTRIBUTION OUTPUT
#
# OUTPUT is made beside its place and renamed, so an interrupted run leaves no half distribution.
#
# Not carried, on purpose:
# - the C library (libc, libm, libpthread, libdl, librt, the loader): a C library cannot be
#   carried, which is why we build where the oldest supported release is;
# - X's own libraries, GL and the fonts' libraries (libX11, libxcb, libGL, fontconfig, freetype
#   and the like): every system with a display has them, matched to its X server and its GL
#   driver, and a second copy of them beside the system's would be loaded with the system's GL
#   driver. The xcb helper libraries that not every desktop has are carried.
#
# Run paths are written as DT_RPATH, not DT_RUNPATH: the loader looks at an object's DT_RPATH
# before LD_LIBRARY_PATH (and at DT_RUNPATH after it), so a user's LD_LIBRARY_PATH that names
# another Qt cannot take the place of the one carried here. Every carried library gets one of
# its own ($ORIGIN), so that it finds its own dependencies in lib/ whoever loads it.
set -euo pipefail

plugins=()
while [ $# -gt 0 ]; do
    case $1 in
    --plugin) plugins+=("$2"); shift 2 ;;
    -*) echo "carry-libraries.sh: unknown option \"$1\"" >&2; exit 2 ;;
    *) break ;;
    esac
done
[ $# -eq 2 ] || { echo "usage: carry-libraries.sh [--plugin TYPE=FILE]... DISTRIBUTION OUTPUT" >&2; exit 2; }
source=$(cd "$1" && pwd)
output=$2

not_carried() { # not_carried SONAME: what a system brings itself, or nothing
    case $1 in
    ld-linux-x86-64.so.2 | libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | librt.so.1 | \
        libresolv.so.2 | libutil.so.1 | libanl.so.1)
        echo "the C library"
        ;;
    libX11.so.6 | libX11-xcb.so.1 | libxcb.so.1 | libXau.so.6 | libXdmcp.so.6 | libSM.so.6 | \
        libICE.so.6 | libxkbcommon.so.0 | libGL.so.1 | libGLX.so.0 | libGLdispatch.so.0 | \
        libEGL.so.1 | libOpenGL.so.0 | libfontconfig.so.1 | libfreetype.so.6)
        echo "X's own"
        ;;
    esac
}

# The file the loader of this system would take for a name, from the loader's cache.
loaderCache=$(ldconfig -p)
located() { # located SONAME
    awk -v name="$1" '$1 == name && /x86-64/ { print $NF; exit }' <<<"$loaderCache"
}
package_of() { # package_of FILE: the Debian package that installed FILE, without its architecture
    local file=$1 real
    real=$(dirname "$file")/$(basename "$(readlink -f "$file")")
    for candidate in "$real" "${real#/usr}" "/usr$real"; do
        if owner=$(dpkg -S "$candidate" 2>/dev/null); then
            echo "${owner%%:*}"
            return 0
        fi
    done
    echo "carry-libraries.sh: no package owns $file" >&2
    return 1
}
elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }

staged=$output.new
rm -rf "$staged"
cp -a "$source" "$staged"
mkdir -p "$staged/lib" "$staged/third-party"
declare -A origin=() # a file of the distribution -> the system's file it was taken from
for plugin in ${plugins[@]+"${plugins[@]}"}; do
    file=${plugin%%=*}/$(basename "${plugin#*=}")
    install -D -m 0644 "${plugin#*=}" "$staged/$file"
    origin[$file]=${plugin#*=}
done

# The programs at the top and the plugins in the directories beside them; the payload archive is
# the suite, which is not ours to change.
mapfile -t programs < <(find "$staged" -maxdepth 1 -type f -perm -u+x | sort)
mapfile -t pluginFiles < <(cd "$staged" && find . -mindepth 2 -maxdepth 2 -type f -name '*.so' \
    -not -path './lib/*' -printf '%P\n' | sort)
for file in ${pluginFiles[@]+"${pluginFiles[@]}"}; do
    if [ -z "${origin[$file]+set}" ]; then
        echo "carry-libraries.sh: $file is not named by --plugin, so its origin and terms are unknown" >&2
        exit 1
    fi
done
declare -A carried=()  # soname -> the file it was taken from
queue=()
for file in "${programs[@]}"; do
    elf "$file" && queue+=("$file")
done
for file in ${pluginFiles[@]+"${pluginFiles[@]}"}; do
    queue+=("$staged/$file")
done
[ ${#queue[@]} -gt 0 ] || { echo "carry-libraries.sh: no program in $source" >&2; exit 1; }
while [ ${#queue[@]} -gt 0 ]; do
    object=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r name; do
        [ -n "$(not_carried "$name")" ] && continue
        [ -n "${carried[$name]+set}" ] && continue
        from=$(located "$name")
        if [ -z "$from" ]; then
            echo "carry-libraries.sh: $(basename "$object") needs $name, which this system lacks" >&2
            exit 1
        fi
        install -m 0644 "$(readlink -f "$from")" "$staged/lib/$name"
        carried[$name]=$from
        queue+=("$staged/lib/$name")
    done < <(readelf -d "$object" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
done

for file in "${programs[@]}"; do
    elf "$file" || continue
    # The debugging information stays in the build tree, where a crash report is read.
    strip --strip-unneeded "$file"
    patchelf --force-rpath --set-rpath '$ORIGIN/lib' "$file"
done
for file in ${pluginFiles[@]+"${pluginFiles[@]}"}; do
    strip --strip-unneeded "$staged/$file"
    patchelf --force-rpath --set-rpath '$ORIGIN/../lib' "$staged/$file"
done
for name in "${!carried[@]}"; do
    strip --strip-unneeded "$staged/lib/$name"
    patchelf --force-rpath --set-rpath '$ORIGIN' "$staged/lib/$name"
done

# The licence terms, as the packages we took the files from state them, one directory per package,
# and a list of which file came from which package and version.
{
    echo "# Libraries and plugins this distribution carries, and where they came from:"
    echo "# the file, the Debian 11 package, its version, and its terms in third-party/<package>/."
    for name in "${!carried[@]}"; do
        origin[lib/$name]=${carried[$name]}
    done
    for file in $(printf '%s\n' "${!origin[@]}" | sort); do
        from=${origin[$file]}
        package=$(package_of "$from")
        version=$(dpkg-query -W -f '${Version}' "$package")
        if [ ! -d "$staged/third-party/$package" ]; then
            mkdir "$staged/third-party/$package"
            cp -L "/usr/share/doc/$package/copyright" "$staged/third-party/$package/copyright"
        fi
        echo "$file $package $version"
    done
} >"$staged/third-party/LIBRARIES"

# Debian's terms name the full texts of the common licences by their place on a Debian system,
# which a node of another system lacks: those texts go along, in third-party/common-licenses/.
mkdir "$staged/third-party/common-licenses"
grep -ho '/usr/share/common-licenses/[A-Za-z0-9._+-]*' "$staged"/third-party/*/copyright |
    sed 's/[.,]*$//' | sort -u | while read -r text; do
    if [ ! -f "$text" ]; then
        echo "carry-libraries.sh: the terms name $text, which this system lacks" >&2
        exit 1
    fi
    cp -L "$text" "$staged/third-party/common-licenses/"
done

rm -rf "$output"
mv "$staged" "$output"
