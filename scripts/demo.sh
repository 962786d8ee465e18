#!/usr/bin/env bash
# The demo: the program against the project's local Postfix and Dovecot (scripts/mailservers.sh), in a
# program folder of its own, so the user's store is never touched.
#
#   scripts/demo.sh [PROGRAMFOLDER [DEMOFOLDER]] [-- program arguments]
#   scripts/demo.sh [PROGRAMFOLDER [DEMOFOLDER]] --run COMMAND [ARGUMENTS]
#
# PROGRAMFOLDER is the built program folder (build/vostrel), DEMOFOLDER the demo's (build/demo). The
# servers' settings and the demo accounts' passwords go to DEMOFOLDER/mailservers.env (mode 600), which
# the program reads when started with --demo. Servers that already run for DEMOFOLDER are used again;
# when the program ends, the run that holds the demo folder's lock stops them (also on Ctrl-C).
# --run starts COMMAND in the demo folder instead of the program, with the servers' settings and the
# demo accounts in its environment (VOSTREL_SMTP_PORT, VOSTREL_TEST_USER1, VOSTREL_TEST_PASSWORD1, ...),
# for scripts that drive the demo with vostrel-cli; the servers stop when it ends, as after the program.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
src="$root/build/vostrel"
demo="$root/build/demo"
if [[ $# -gt 0 && $1 != -- ]]; then src="$1"; shift; fi
if [[ $# -gt 0 && $1 != -- ]]; then demo="$1"; shift; fi
run=()
if [[ $# -gt 0 && $1 == --run ]]; then
    shift
    [[ $# -gt 0 ]] || { echo "demo: --run needs a command" >&2; exit 2; }
    run=("$@")
    set --
fi
[[ $# -gt 0 && $1 == -- ]] && shift

die() { echo "demo: $*" >&2; exit 1; }
[[ -x "$src/vostrel" && -x "$src/vostrel-cli" ]] || die "no built program in $src"
schema="$root/db/schema.sql"
[[ -f "$schema" ]] || die "no $schema"

mkdir -p "$demo"
demo="$(cd "$demo" && pwd)"
envfile="$demo/mailservers.env"

# One run owns the servers; a second run beside it uses them and leaves them alone.
exec 9>"$demo/.lock"
owner=0
if flock -n 9; then owner=1; fi

servers_answer() {
    [[ -f "$envfile" ]] || return 1
    local port
    for key in VOSTREL_SMTP_PORT VOSTREL_IMAP_PORT; do
        port="$(sed -n "s/^$key='\([0-9]*\)'$/\1/p" "$envfile")"
        [[ -n "$port" ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || return 1
    done
}

stop_servers() {
    if [[ $owner -eq 1 ]]; then
        "$here/mailservers.sh" stop "$envfile" || true
        echo "demo: the local mail servers are stopped" >&2
    fi
}

fresh=0
if servers_answer; then
    echo "demo: using the local mail servers that already run" >&2
else
    [[ $owner -eq 1 ]] || die "another demo is starting; try again in a moment"
    echo "demo: starting the local mail servers" >&2
    "$here/mailservers.sh" start "$envfile" >/dev/null
    fresh=1
fi
trap stop_servers EXIT
trap 'exit 130' INT TERM

# The demo's program folder: copies of the programs (they find their folder from their own path), the
# archiver link, the working folders, and a store of its own made from the schema. New servers start
# with empty mailboxes, so they get a new store too.
cp -f "$src/vostrel" "$src/vostrel-cli" "$demo/"
mkdir -p "$demo/db" "$demo/bin" "$demo/working/outbox" "$demo/working/inbox" "$demo/export"
if archiver="$(readlink -f "$src/bin/7za" 2>/dev/null)" && [[ -x "$archiver" ]] ||
    archiver="$(command -v 7za)"; then
    ln -sfn "$archiver" "$demo/bin/7za"
fi
if [[ $fresh -eq 1 || ! -f "$demo/db/vostrel.db" ]]; then
    rm -rf "$demo/db/vostrel.db" "$demo/db/vostrel.db-wal" "$demo/db/vostrel.db-shm" "$demo/working/outbox"/* \
        "$demo/working/inbox"/*
    sqlite3 "$demo/db/vostrel.db.new" ".read $schema" >/dev/null
    mv "$demo/db/vostrel.db.new" "$demo/db/vostrel.db"
fi

# The servers' own settings hold; the user's environment must not move the demo elsewhere.
unset VOSTREL_SMTP_HOST VOSTREL_SMTP_PORT VOSTREL_IMAP_HOST VOSTREL_IMAP_PORT VOSTREL_MAIL_DOMAIN VOSTREL_CA_FILE
status=0
if [[ ${#run[@]} -gt 0 ]]; then
    # The file is the one mailservers.sh wrote for this folder (mode 600): KEY='value' lines.
    (cd "$demo" && set -a && source "$envfile" && set +a && exec "${run[@]}") || status=$?
else
    "$demo/vostrel" --demo "$@" || status=$?
fi
exit "$status"
