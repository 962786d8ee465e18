#!/usr/bin/env bash
# Installs, with apt-get, every Debian package listed in the given files that is not installed yet.
set -euo pipefail
missing=()
for f in "$@"; do
    while read -r pkg _; do
        [[ -z "$pkg" || "$pkg" == \#* ]] && continue
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done <"$f"
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
echo "Installing: ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
    echo "Run as root (or install these packages first): ${missing[*]}" >&2
    exit 1
fi
# Postfix asks a question on install; the test servers run their own instance and need no set-up.
echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
