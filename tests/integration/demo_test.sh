#!/usr/bin/env bash
# The demo (scripts/demo.sh, behind ./run.sh --demo), offscreen: the servers come up for the demo
# folder, its program folder is laid out with a store of its own, the demo account logs in to both
# servers from the settings view, and the servers are gone once the program ends. Servers that already
# run for the demo folder are used again.
#   demo_test.sh PROGRAMFOLDER
set -euo pipefail
src="$(cd "$1" && pwd)"
root="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
demo="$tmp/demo"
fail() { echo "FAIL: $*" >&2; exit 1; }
# A runtime folder of its own: no other copy of the program on this machine can hold the demo back.
mkdir -m 700 "$tmp/run"
export QT_QPA_PLATFORM=offscreen VOSTREL_DEMO_SELFTEST=1 XDG_RUNTIME_DIR="$tmp/run"
setting() { sqlite3 "$1" "select coalesce(cfgstr, cfgint) from vrconfig where cfgid = $2"; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

check_run() {
    local out="$1" err="$2"
    [[ $(grep -cx "登录成功" "$out") -eq 2 ]] || fail "both logins should work: $(cat "$out" "$err")"
    for path in vostrel vostrel-cli db/vostrel.db bin/7za working/outbox working/inbox export; do
        [[ -e "$demo/$path" ]] || fail "$path missing in the demo folder"
    done
    [[ ! -e "$demo/mailservers.env" ]] || fail "the servers' settings are still there"
    local port ca
    port="$(setting "$demo/db/vostrel.db" 1013)"
    ca="$(setting "$demo/db/vostrel.db" 1015)"
    [[ "$port" =~ ^[0-9]+$ && "$ca" == /tmp/vostrel-mail.*/ca/ca.pem ]] || fail "endpoints not stored: $port $ca"
    ! port_open "$port" || fail "IMAP still answers on $port"
    [[ ! -e "${ca%/ca/ca.pem}" ]] || fail "the servers' folder is still there"
    [[ $(sqlite3 "$src/db/vostrel.db" "select count(*) from vrconfig where cfgid = 1013 and cfgint = $port") == 0 ]] ||
        fail "the user's store was changed"
}

# A fresh start: the demo starts its servers and stops them at the end.
"$root/scripts/demo.sh" "$src" "$demo" >"$tmp/out1" 2>"$tmp/err1" || fail "demo: $(cat "$tmp/out1" "$tmp/err1")"
grep -q "starting the local mail servers" "$tmp/err1" || fail "servers not started: $(cat "$tmp/err1")"
check_run "$tmp/out1" "$tmp/err1"

# Servers already running for the demo folder are used again; the passwords never reach the store.
"$root/scripts/mailservers.sh" start "$demo/mailservers.env" >/dev/null
running="$(sed -n "s/^VOSTREL_MAILSERVERS_DIR='\(.*\)'$/\1/p" "$demo/mailservers.env")"
password="$(sed -n "s/^VOSTREL_TEST_PASSWORD1='\(.*\)'$/\1/p" "$demo/mailservers.env")"
"$root/scripts/demo.sh" "$src" "$demo" >"$tmp/out2" 2>"$tmp/err2" || fail "demo again: $(cat "$tmp/out2" "$tmp/err2")"
grep -q "already run" "$tmp/err2" || fail "servers not reused: $(cat "$tmp/err2")"
[[ "$(setting "$demo/db/vostrel.db" 1015)" == "$running/ca/ca.pem" ]] || fail "not the running servers"
check_run "$tmp/out2" "$tmp/err2"
! grep -qaF "$password" "$demo/db/vostrel.db" || fail "a password is in the demo store"
echo "demo: started, laid out, logged in, stopped; reused running servers"
