#!/usr/bin/env bash
# Installs what LumoVex's build and tests need on Debian 12 (bookworm), as root.
# Idempotent: when everything is already present it only checks and exits.
#
#   Debian packages : compiler, Armadillo, OpenBLAS, LAPACK, SLEEF (vector exp), GoogleTest/GoogleMock,
#                     pkg-config, clang-format (the formatter the test command checks the C++ with)
#   ensmallen       : libensmallen-dev is not in Debian 12; it alone is taken from trixie
#                     through an apt source derived from this machine's own Debian entry,
#                     pinned low so that nothing else ever comes from trixie
#   Python packages : installed with pip into the project's virtual environment .venv (created
#                     here with the machine's python3; one pip call, skipped when all are present).
#                     The test and demo commands activate it; so can you: source .venv/bin/activate
set -euo pipefail
cd "$(dirname "$0")/.."

# ---------------------------------------------------------------- configuration
APT_PACKAGES=(g++ libarmadillo-dev libopenblas-dev liblapack-dev libsleef-dev libgtest-dev libgmock-dev
              pkg-config clang-format)
PIP_PACKAGES=(numpy scipy pybind11 scikit-build-core cmake ninja pytest scikit-learn
              hypothesis mpmath matplotlib joblib "dask[distributed]" psutil pandas "ruff==0.17.5")

ENSMALLEN_HEADER=/usr/include/ensmallen.hpp
TRIXIE_SOURCE=/etc/apt/sources.list.d/lumovex-trixie.sources
TRIXIE_PIN=/etc/apt/preferences.d/lumovex-trixie
SYSTEM_DEB822=/etc/apt/sources.list.d/debian.sources
SYSTEM_LIST=/etc/apt/sources.list

export DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes
APT_INSTALL=(apt-get install -y --no-install-recommends)

START=$(date +%s)
say() { echo "setup: $*"; }
die() { echo "setup: ERROR: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || die "must run as root"

is_installed() {
    [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true) == "install ok installed" ]]
}

# ------------------------------------------------------- trixie source for ensmallen
# Prints a deb822 stanza: the first entry of the machine's Debian sources with its
# suite changed to trixie (comments dropped, every other field kept as it is).
derive_trixie_stanza() {
    if [[ -r $SYSTEM_DEB822 ]]; then
        awk '
            /^[[:space:]]*#/ { next }
            /^[[:space:]]*$/ { if (seen) exit; next }
            /^[ \t]/ { if (field != "suites") print; next }   # continuation line
            {
                seen = 1
                field = tolower($0); sub(/:.*/, "", field)
                if (field == "suites") print "Suites: trixie"; else print
            }
        ' "$SYSTEM_DEB822"
    elif [[ -r $SYSTEM_LIST ]]; then
        # One-line format: deb [opt=val ...] URI SUITE COMPONENT...
        local line opts="" rest uri comps
        line=$(grep -m1 -E '^[[:space:]]*deb[[:space:]]' "$SYSTEM_LIST" || true)
        [[ -n $line ]] || return 0
        rest=$(sed -E 's/^[[:space:]]*deb[[:space:]]+//' <<<"$line")
        if [[ $rest == \[* ]]; then
            opts=${rest#[}; opts=${opts%%]*}
            rest=${rest#*]}
        fi
        read -r uri _suite comps <<<"$rest"
        echo "Types: deb"
        echo "URIs: $uri"
        echo "Suites: trixie"
        echo "Components: $comps"
        local opt key val
        for opt in $opts; do
            key=${opt%%=*}; val=${opt#*=}
            case $key in
                signed-by) echo "Signed-By: $val" ;;
                arch)      echo "Architectures: ${val//,/ }" ;;
                trusted)   echo "Trusted: $val" ;;
            esac
        done
    fi
}

write_trixie_source() {
    local stanza
    stanza=$(derive_trixie_stanza)
    grep -q '^URIs:' <<<"$stanza" && grep -q '^Components:' <<<"$stanza" \
        || die "could not derive a Debian entry from $SYSTEM_DEB822 or $SYSTEM_LIST"
    printf '%s\n' "$stanza" >"$TRIXIE_SOURCE"
    printf '%s\n' \
        "# LumoVex: only libensmallen-dev is installed from trixie (explicitly, pkg/trixie)." \
        "# The low priority keeps every other package on Debian 12." \
        "Package: *" \
        "Pin: release n=trixie" \
        "Pin-Priority: 100" >"$TRIXIE_PIN"
    say "wrote $TRIXIE_SOURCE (suite trixie) and pin $TRIXIE_PIN (priority 100)"
}

# ------------------------------------------------------------------ what is missing
missing_apt=()
for pkg in "${APT_PACKAGES[@]}"; do
    is_installed "$pkg" || missing_apt+=("$pkg")
done
if ! command -v cmake >/dev/null 2>&1 && ! is_installed cmake; then
    missing_apt+=(cmake)
fi
need_ensmallen=0
[[ -f $ENSMALLEN_HEADER ]] || need_ensmallen=1

summary=()

# -------------------------------------------------------------------- apt packages
if (( ${#missing_apt[@]} > 0 || need_ensmallen )); then
    if (( need_ensmallen )); then write_trixie_source; fi
    say "apt-get update"
    apt-get update -qq
fi

if (( ${#missing_apt[@]} > 0 )); then
    say "installing Debian packages: ${missing_apt[*]}"
    "${APT_INSTALL[@]}" -qq "${missing_apt[@]}" >/dev/null
    summary+=("apt: installed ${missing_apt[*]}")
else
    say "Debian packages already present"
fi

# ---------------------------------------------------------------------- ensmallen
if (( need_ensmallen )); then
    # Dry run first: apt must plan to install libensmallen-dev and nothing else.
    plan=$("${APT_INSTALL[@]}" -s libensmallen-dev/trixie)
    planned=$(awk '$1 == "Inst" { print $2 }' <<<"$plan" | sort -u | tr '\n' ' ')
    [[ $planned == "libensmallen-dev " ]] \
        || die "installing libensmallen-dev from trixie would also bring: $planned"

    before=$(dpkg-query -W -f='${Package}=${Version}\n' | sort)
    say "installing libensmallen-dev from trixie (alone)"
    "${APT_INSTALL[@]}" -qq libensmallen-dev/trixie >/dev/null
    after=$(dpkg-query -W -f='${Package}=${Version}\n' | sort)

    changed=$(comm -3 <(echo "$before") <(echo "$after") | tr -d '\t' | cut -d= -f1 | sort -u | tr '\n' ' ')
    [[ $changed == "libensmallen-dev " ]] \
        || die "apt changed more than libensmallen-dev: $changed"
    [[ -f $ENSMALLEN_HEADER ]] || die "$ENSMALLEN_HEADER still missing"

    # Armadillo must still be Debian 12's.
    arma=$(dpkg-query -W -f='${Version}' libarmadillo-dev)
    apt-cache policy libarmadillo-dev | awk -v v="$arma" '
        /^ \*\*\* / { inv = ($2 == v); next }      # installed version line
        /^     [^ ]/ { inv = 0; next }            # another version line
        inv && / bookworm[\/ ]/ { ok = 1 }       # one of its sources is bookworm
        END { exit !ok }
    ' || die "libarmadillo-dev $arma is not the bookworm version"
    summary+=("ensmallen: installed $(dpkg-query -W -f='${Version}' libensmallen-dev) from trixie")
else
    say "ensmallen already present ($ENSMALLEN_HEADER)"
fi

# ---------------------------------------------------------------- python packages
VENV=.venv
if [[ ! -x $VENV/bin/python ]]; then
    say "creating the virtual environment $VENV"
    python3 -m venv "$VENV" || die "python3 -m venv failed: this needs Python's venv module"
    summary+=("venv: created $VENV")
fi
PYTHON=$VENV/bin/python

# Every requirement (and what its extras pull in) must be installed, by name;
# otherwise one pip call for the whole list. The check prints what is missing.
if pip_missing=$("$PYTHON" - "${PIP_PACKAGES[@]}" <<'PY'
import sys
from importlib import metadata
from pip._vendor.packaging.requirements import Requirement

def present(req_text):
    req = Requirement(req_text)
    try:
        dist = metadata.distribution(req.name)
    except metadata.PackageNotFoundError:
        return False
    if not req.specifier.contains(dist.version, prereleases=True):
        return False
    for extra in req.extras:
        for dep in dist.requires or []:
            dep_req = Requirement(dep)
            marker = dep_req.marker
            if marker is None or "extra" not in str(marker) or not marker.evaluate({"extra": extra}):
                continue
            if not present(str(dep_req).split(";")[0]):
                return False
    return True

missing = [r for r in sys.argv[1:] if not present(r)]
print(" ".join(missing))
sys.exit(1 if missing else 0)
PY
); then
    say "Python packages already present"
else
    say "pip install (missing: ${pip_missing:-?})"
    # Unreachable local index folders of the machine's pip configuration only produce noise.
    "$PYTHON" -m pip install --quiet --disable-pip-version-check --root-user-action=ignore \
        "${PIP_PACKAGES[@]}" 2> >(grep -v "^WARNING: Location 'file:" >&2)
    summary+=("pip: installed ${pip_missing:-requirements}")
fi

# ------------------------------------------------------------------------- summary
elapsed=$(( $(date +%s) - START ))
if (( ${#summary[@]} == 0 )); then
    say "done in ${elapsed}s: everything already present, nothing changed"
else
    say "done in ${elapsed}s: $(IFS=';'; echo "${summary[*]}" | sed 's/;/; /g')"
fi
