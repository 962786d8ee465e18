#!/usr/bin/env bash
# The demo's whole round trip without the windows: scripts/demo.sh starts the local servers and lays out
# the demo folder as ./run.sh --demo does, then, in place of the program, this script drives vostrel-cli
# there with the demo accounts: new, send, server batches, queue, fetch, save, and the saved files are
# compared byte for byte. The servers must be gone once it ends.
#   demo_roundtrip_test.sh PROGRAMFOLDER
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

# The part that runs inside the demo folder, with the demo's settings in the environment.
if [[ ${1:-} == --inside ]]; then
    tmp="$2"
    echo "$VOSTREL_SMTP_PORT $VOSTREL_IMAP_PORT $VOSTREL_MAILSERVERS_DIR" >"$tmp/servers"
    subject="demo \"回环\" $RANDOM"
    ./vostrel-cli new --from "$VOSTREL_TEST_USER1" --to "$VOSTREL_TEST_USER2" --subject "$subject" \
        --volume 450K --password-env VOSTREL_TEST_PASSWORD1 "$tmp/files" </dev/null >"$tmp/new.out" ||
        fail "new"
    grep -qx "batch [0-9]*" "$tmp/new.out" || fail "new printed: $(cat "$tmp/new.out")"
    ./vostrel-cli send >/dev/null || fail "send"
    server=(./vostrel-cli server --user "$VOSTREL_TEST_USER2" --password-env VOSTREL_TEST_PASSWORD2)
    # Delivery takes a moment; the listing names the batch once all its mails are there.
    guid=""
    for _ in $(seq 150); do
        guid="$("${server[@]}" batches INBOX --json 2>/dev/null | SUBJECT="$subject" python3 -c '
import json, os, sys
found = [b["batchguid"] for b in json.load(sys.stdin) if b["subject"] == os.environ["SUBJECT"] and b["complete"]]
print(found[0] if found else "")')"
        [[ -z "$guid" ]] || break
        sleep 0.2
    done
    [[ -n "$guid" ]] || fail "the batch never showed complete in INBOX"
    id="$("${server[@]}" queue INBOX "$guid" 2>/dev/null | sed -n 's/^batch //p')"
    [[ -n "$id" ]] || fail "queue printed no batch id"
    ./vostrel-cli fetch 2>/dev/null || fail "fetch"
    ./vostrel-cli save "$id" "$tmp/saved" 2>/dev/null || fail "save"
    diff -r "$tmp/files" "$tmp/saved/files" || fail "the saved files differ"
    exit 0
fi

src="$(cd "$1" && pwd)"
root="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/files/子目录"
head -c 1200000 /dev/urandom >"$tmp/files/random.bin"
printf '你好, "demo"\n' >"$tmp/files/子目录/说明 1.txt"

"$root/scripts/demo.sh" "$src" "$tmp/demo" --run "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" --inside "$tmp" \
    >"$tmp/out" 2>"$tmp/err" || fail "round trip: $(cat "$tmp/out" "$tmp/err")"
read -r smtp imap dir <"$tmp/servers"
for port in "$smtp" "$imap"; do
    ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "a server still answers on $port"
done
[[ ! -e "$dir" && ! -e "$tmp/demo/mailservers.env" ]] || fail "the servers' files are still there"
echo "demo round trip: made, sent, listed, queued, fetched, saved the same bytes; servers stopped"
