#!/usr/bin/env bash
# The whole round trip signed in with OAuth 2.0 instead of passwords, through vostrel-cli against the
# local servers of scripts/mailservers.sh: both accounts sign in with the device flow at the test
# authorization server (this script approves the codes as the user would), the refresh tokens go to the
# keyring of tests/support/inkeyring.sh, then new, send, server batches, queue, fetch and save run
# without a password and the saved files are compared byte for byte. A revoked sign-in then stops send
# with a clear message and a non-zero status, its mail still queued.
#   inkeyring.sh oauth_roundtrip_test.sh PROGRAMFOLDER ENVFILE
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

home="$(cd "$1" && pwd)"
set -a
# shellcheck disable=SC1090
source "$2"
set +a
[[ -n "${VOSTREL_OAUTH_URL:-}" ]] || fail "no authorization server in $2"
[[ -n "${VOSTREL_TEST_KEYRING:-}" ]] || fail "run inside tests/support/inkeyring.sh"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
prog="$tmp/program"
mkdir -p "$prog/db" "$prog/bin" "$prog/working/outbox" "$prog/working/inbox" "$prog/export" "$tmp/files"
cp "$home/vostrel-cli" "$prog/"
cp "$home/db/vostrel.db" "$prog/db/"
[[ -e "$home/bin/7za" ]] && ln -s "$(readlink -f "$home/bin/7za")" "$prog/bin/7za"
cli="$prog/vostrel-cli"
head -c 700000 /dev/urandom >"$tmp/files/random.bin"
printf '你好, "oauth"\n' >"$tmp/files/说明.txt"

# Plays the user at the authorization server: once the CLI polls, every pending code is approved for $1.
approve() {
    python3 - "$VOSTREL_OAUTH_URL" "$1" <<'PY'
import json, sys, time, urllib.parse, urllib.request
url, user = sys.argv[1], sys.argv[2]
stats = lambda: json.load(urllib.request.urlopen(url + "/control/stats"))
start = stats()["device_polls"]
for _ in range(300):
    if stats()["device_polls"] > start:
        break
    time.sleep(0.1)
urllib.request.urlopen(url + "/control/approve", urllib.parse.urlencode({"user": user}).encode())
PY
}
refreshes() { python3 -c 'import json,sys,urllib.request; print(json.load(urllib.request.urlopen(sys.argv[1] + "/control/stats"))["refreshes"])' "$VOSTREL_OAUTH_URL"; }

login() {
    approve "$1" &
    local helper=$!
    "$cli" account login "$1" --provider custom "${@:2}" </dev/null >"$tmp/login.out" 2>&1 ||
        fail "login $1: $(cat "$tmp/login.out")"
    wait "$helper"
    grep -q "and enter the code " "$tmp/login.out" || fail "login printed no code: $(cat "$tmp/login.out")"
    grep -q "kept in the desktop keyring" "$tmp/login.out" || fail "login $1: $(cat "$tmp/login.out")"
}
# The provider's fields are given once; the second login finds them in the settings.
login "$VOSTREL_TEST_USER1" --client-id "$VOSTREL_OAUTH_CLIENT" --device-url "$VOSTREL_OAUTH_URL/device" \
    --token-url "$VOSTREL_OAUTH_URL/token" --scope mail
login "$VOSTREL_TEST_USER2"
"$cli" account list >"$tmp/list.out"
grep -qx "$VOSTREL_TEST_USER1	custom	keyring" "$tmp/list.out" || fail "account list: $(cat "$tmp/list.out")"

# No password anywhere from here on: standard input is empty and no variable names one.
unset VOSTREL_TEST_PASSWORD1 VOSTREL_TEST_PASSWORD2
before="$(refreshes)"
subject="oauth \"回环\" $RANDOM"
"$cli" new --from "$VOSTREL_TEST_USER1" --to "$VOSTREL_TEST_USER2" --subject "$subject" --volume 450K --verify \
    "$tmp/files" </dev/null >"$tmp/new.out" 2>"$tmp/new.err" || fail "new: $(cat "$tmp/new.err")"
grep -qx "batch [0-9]*" "$tmp/new.out" || fail "new printed: $(cat "$tmp/new.out")"
"$cli" send </dev/null 2>"$tmp/send.err" || fail "send: $(cat "$tmp/send.err")"
server=("$cli" server --user "$VOSTREL_TEST_USER2")
guid=""
for _ in $(seq 150); do
    guid="$("${server[@]}" batches INBOX --json 2>"$tmp/server.err" </dev/null | SUBJECT="$subject" python3 -c '
import json, os, sys
found = [b["batchguid"] for b in json.load(sys.stdin) if b["subject"] == os.environ["SUBJECT"] and b["complete"]]
print(found[0] if found else "")')"
    [[ -z "$guid" ]] || break
    sleep 0.2
done
[[ -n "$guid" ]] || fail "the batch never showed complete in INBOX: $(cat "$tmp/send.err" "$tmp/server.err")"
id="$("${server[@]}" queue INBOX "$guid" 2>"$tmp/queue.err" </dev/null | sed -n 's/^batch //p')"
[[ -n "$id" ]] || fail "queue printed no batch id: $(cat "$tmp/queue.err")"
"$cli" fetch </dev/null 2>"$tmp/fetch.err" || fail "fetch: $(cat "$tmp/fetch.err")"
"$cli" save "$id" "$tmp/saved" </dev/null 2>/dev/null || fail "save"
diff -r "$tmp/files" "$tmp/saved/files" || fail "the saved files differ"
(( $(refreshes) > before )) || fail "no access token was renewed"
# No token in the store, the logs or the program folder.
for f in "$prog"/db/* "$tmp"/*.err; do
    if grep -aq "[ar]t-[A-Za-z0-9_-]\{20\}" "$f"; then fail "a token in $f"; fi
done

# The provider revokes the sender's sign-in: send says so plainly, ends non-zero, keeps the mail queued.
python3 -c 'import sys,urllib.parse,urllib.request; urllib.request.urlopen(sys.argv[1] + "/control/revoke", urllib.parse.urlencode({"user": sys.argv[2]}).encode())' \
    "$VOSTREL_OAUTH_URL" "$VOSTREL_TEST_USER1"
"$cli" new --from "$VOSTREL_TEST_USER1" --to "$VOSTREL_TEST_USER2" --subject "after revoke $RANDOM" \
    "$tmp/files" </dev/null >/dev/null 2>"$tmp/new2.err" || fail "new after revoke: $(cat "$tmp/new2.err")"
status=0
timeout 60 "$cli" send </dev/null 2>"$tmp/send2.err" || status=$?
[[ $status -ne 0 ]] || fail "send succeeded with a revoked sign-in"
[[ $status -ne 124 ]] || fail "send kept trying with a revoked sign-in"
grep -q "no longer valid" "$tmp/send2.err" || fail "send said: $(cat "$tmp/send2.err")"
grep -q "account login $VOSTREL_TEST_USER1" "$tmp/send2.err" || fail "send said: $(cat "$tmp/send2.err")"
"$cli" batches list outbox | grep -q "after revoke" || fail "the mail left the outbox"
echo "oauth round trip: signed in by device flow, made, sent, listed, queued, fetched, saved the same bytes;"
echo "a revoked sign-in stopped send with the mail still queued"
