#!/usr/bin/env bash
# Local mail servers for the tests, the benchmark and a demo: Dovecot (IMAP with implicit TLS, and IMAP
# with STARTTLS on a second port; LMTP delivery) and Postfix (submission with STARTTLS, and with implicit
# TLS on a second port; SASL through Dovecot), all on loopback high ports, with a CA made at start and
# two test accounts. Everything lives in one temporary folder; the machine's
# own Postfix and Dovecot are not touched.
#
#   scripts/mailservers.sh start [ENVFILE]   start (stopping an older set first), write the settings
#   scripts/mailservers.sh stop  [ENVFILE]   stop and remove the temporary folder
#   scripts/mailservers.sh env   [ENVFILE]   print the settings
#
# ENVFILE defaults to build/mailservers.env; it holds shell assignments (VOSTREL_SMTP_HOST, ...).
# A second submission port, VOSTREL_SMTP_SMALL_PORT, takes mails up to VOSTREL_SMTP_SMALL_LIMIT bytes
# only (3000000 unless VOSTREL_SMTP_SMALL_LIMIT is set when starting), for tests of the SIZE limit; the
# main port keeps its large limit. VOSTREL_IMAP_STARTTLS_PORT is Dovecot's plain IMAP listener (STARTTLS,
# no login before it) and VOSTREL_SMTPS_PORT Postfix's submission with implicit TLS.
# The tests' OAuth 2.0 authorization server (tests/support/authserver.py) runs beside them at
# VOSTREL_OAUTH_URL (client ID VOSTREL_OAUTH_CLIENT); Dovecot takes XOAUTH2 and OAUTHBEARER with the
# tokens it issues, checked at its introspection endpoint, and Postfix through Dovecot's SASL.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
cmd="${1:-}"
envfile="${2:-$root/build/mailservers.env}"
domain="vostrel.test"

die() { echo "mailservers: $*" >&2; exit 1; }

# A loopback port nobody listens on, outside the range the kernel hands out itself (to port-0 binds and
# to the source ports of outgoing connections): a port from that range may be taken by another test
# between this look and the server's bind, and the server then fails with "Address already in use".
free_port() {
    if command -v python3 >/dev/null 2>&1; then
        python3 - <<'PY'
import random, socket
lo, hi = (int(x) for x in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
ports = [p for p in range(10000, 65536) if p < lo or p > hi] or list(range(10000, 65536))
while True:
    p = random.choice(ports)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", p))
        except OSError:
            continue
    print(p)
    break
PY
        return
    fi
    local p
    while :; do
        p=$((20000 + RANDOM % 12000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
    done
}

stop_servers() {
    [[ -f "$envfile" ]] || return 0
    local dir
    dir="$(sed -n "s/^VOSTREL_MAILSERVERS_DIR='\(.*\)'$/\1/p" "$envfile")"
    rm -f "$envfile"
    [[ -n "$dir" && -d "$dir" && "$dir" == /tmp/vostrel-mail.* ]] || return 0
    if [[ -f "$dir/oauth.pid" ]]; then
        kill -TERM "$(cat "$dir/oauth.pid")" 2>/dev/null || true
    fi
    if [[ -f "$dir/dovecot/dovecot.conf" ]]; then
        dovecot -c "$dir/dovecot/dovecot.conf" stop >/dev/null 2>&1 || true
    fi
    local pidfile="$dir/postfix/queue/pid/master.pid" pid
    if [[ -f "$pidfile" ]]; then
        pid="$(tr -d ' \n' <"$pidfile")"
        if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null || true
            for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        fi
    fi
    # Give Dovecot a moment to let go of its folder.
    for _ in $(seq 30); do [[ -e "$dir/dovecot/run/master.pid" ]] || break; sleep 0.1; done
    rm -rf "$dir"
}

make_certificates() {
    local ca="$1"
    mkdir -p "$ca"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=Vostrel Test CA" \
        -keyout "$ca/ca.key" -out "$ca/ca.pem" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    # The server's own certificate, and one for another host name (for the verification test).
    local name san
    for name in server other; do
        if [[ $name == server ]]; then san="DNS:localhost,IP:127.0.0.1"; else san="DNS:other.invalid"; fi
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=${san%%,*}" -keyout "$ca/$name.key" \
            -out "$ca/$name.csr" 2>/dev/null
        printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$ca/$name.ext"
        openssl x509 -req -in "$ca/$name.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial -days 2 \
            -extfile "$ca/$name.ext" -out "$ca/$name.pem" 2>/dev/null
    done
    chmod 600 "$ca"/*.key
}

write_dovecot() {
    local dir="$1" imaps="$2" oauth="$3" imap="$4"
    local dc="$dir/dovecot"
    mkdir -p "$dc" "$dir/mail"
    chown dovenull:dovenull "$dir/mail"
    local uid
    uid="$(id -u dovenull)"
    {
        printf '%s:{PLAIN}%s::::::\n' "$user1" "$pass1"
        printf '%s:{PLAIN}%s::::::\n' "$user2" "$pass2"
    } >"$dc/users"
    # Tokens are checked at the test authorization server (RFC 7662 introspection); the user it names
    # must be the one logging in.
    cat >"$dc/oauth2.conf.ext" <<EOF
introspection_mode = post
introspection_url = $oauth/introspect
force_introspection = yes
username_attribute = username
active_attribute = active
active_value = true
EOF
    cat >"$dc/dovecot.conf" <<EOF
base_dir = $dc/run
state_dir = $dc/state
log_path = $dc/dovecot.log
info_log_path = $dc/dovecot.log
protocols = imap lmtp
listen = 127.0.0.1
ssl = yes
ssl_cert = <$dir/ca/server.pem
ssl_key = <$dir/ca/server.key
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain login cram-md5 xoauth2 oauthbearer
auth_failure_delay = 0
first_valid_uid = $uid
mail_location = maildir:$dir/mail/%d/%n
passdb {
  driver = passwd-file
  # "none": the lookups of LMTP delivery, which have no mechanism.
  mechanisms = plain login cram-md5 none
  args = scheme=PLAIN username_format=%u $dc/users
}
passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $dc/oauth2.conf.ext
}
userdb {
  driver = static
  args = uid=dovenull gid=dovenull home=$dir/mail/%d/%n
}
namespace inbox {
  inbox = yes
  separator = /
  mailbox Trash {
    special_use = \Trash
    auto = create
  }
  mailbox Sent {
    special_use = \Sent
    auto = create
  }
  mailbox Junk {
    special_use = \Junk
    auto = create
  }
  mailbox Drafts {
    special_use = \Drafts
    auto = create
  }
}
service imap-login {
  # Plain text until STARTTLS; Dovecot takes no login before it (disable_plaintext_auth).
  inet_listener imap {
    address = 127.0.0.1
    port = $imap
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $imaps
    ssl = yes
  }
}
service lmtp {
  unix_listener lmtp {
    mode = 0666
  }
}
service auth {
  unix_listener auth-postfix {
    mode = 0666
  }
}
protocol imap {
  mail_max_userip_connections = 100
  # COMPRESS=DEFLATE, as large providers offer it.
  mail_plugins = \$mail_plugins imap_zlib
}
# The tests log in wrongly on purpose; later logins must not be slowed down for it.
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
EOF
}

write_postfix() {
    local dir="$1" smtp="$2" badcert="$3" small="$4" smtps="$5"
    local pf="$dir/postfix"
    mkdir -p "$pf/etc" "$pf/data"
    chown postfix "$pf/data"
    # The queue as the Postfix tools would lay it out.
    local q="$pf/queue" d
    mkdir -p "$q"
    for d in active bounce corrupt defer deferred flush hold incoming private saved trace; do
        mkdir -p "$q/$d"; chown postfix "$q/$d"; chmod 700 "$q/$d"
    done
    mkdir -p "$q/maildrop" "$q/public" "$q/pid"
    chown postfix:postdrop "$q/maildrop" "$q/public"
    chmod 730 "$q/maildrop"; chmod 710 "$q/public"
    cat >"$pf/etc/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $q
data_directory = $pf/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
meta_directory = /etc/postfix
mail_owner = postfix
setgid_group = postdrop
myhostname = localhost
mydomain = $domain
myorigin = $domain
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
maillog_file = $pf/maillog
maillog_file_prefixes = $pf
alias_maps =
alias_database =
local_recipient_maps =
biff = no
smtputf8_enable = no
message_size_limit = 104857600
mailbox_size_limit = 0
virtual_mailbox_limit = 0
virtual_mailbox_domains = $domain
virtual_transport = lmtp:unix:$dir/dovecot/run/lmtp
smtpd_tls_cert_file = $dir/ca/server.pem
smtpd_tls_key_file = $dir/ca/server.key
smtpd_tls_security_level = may
smtpd_tls_auth_only = yes
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = $dir/dovecot/run/auth-postfix
smtpd_relay_restrictions = permit_sasl_authenticated, reject_unauth_destination
# One address of the test domain is refused at RCPT TO, even for a logged-in sender.
smtpd_recipient_restrictions = check_recipient_access inline:{ refused@$domain=REJECT },
    permit_sasl_authenticated, reject_unauth_destination
smtpd_error_sleep_time = 0
EOF
    cat >"$pf/etc/master.cf" <<EOF
127.0.0.1:$smtp inet n - n - - smtpd
127.0.0.1:$badcert inet n - n - - smtpd
  -o smtpd_tls_cert_file=$dir/ca/other.pem
  -o smtpd_tls_key_file=$dir/ca/other.key
127.0.0.1:$small inet n - n - - smtpd
  -o message_size_limit=$small_limit
127.0.0.1:$smtps inet n - n - - smtpd
  -o smtpd_tls_wrappermode=yes
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
virtual   unix  -       n       n       -       -       virtual
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
EOF
}

wait_port() {
    local port="$1"
    for _ in $(seq 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    return 1
}

write_env() {
    local dir="$1"
    mkdir -p "$(dirname "$envfile")"
    cat >"$envfile.tmp" <<EOF
VOSTREL_SMTP_HOST='localhost'
VOSTREL_SMTP_PORT='$smtp_port'
VOSTREL_SMTP_BADCERT_PORT='$badcert_port'
VOSTREL_SMTP_SMALL_PORT='$small_port'
VOSTREL_SMTP_SMALL_LIMIT='$small_limit'
VOSTREL_SMTPS_PORT='$smtps_port'
VOSTREL_IMAP_HOST='localhost'
VOSTREL_IMAP_PORT='$imaps_port'
VOSTREL_IMAP_STARTTLS_PORT='$imap_port'
VOSTREL_MAIL_DOMAIN='$domain'
VOSTREL_CA_FILE='$dir/ca/ca.pem'
VOSTREL_TEST_USER1='$user1'
VOSTREL_TEST_PASSWORD1='$pass1'
VOSTREL_TEST_USER2='$user2'
VOSTREL_TEST_PASSWORD2='$pass2'
VOSTREL_TEST_REFUSED='refused@$domain'
VOSTREL_OAUTH_URL='$oauth_url'
VOSTREL_OAUTH_CLIENT='vostrel-test'
VOSTREL_MAILSERVERS_DIR='$dir'
EOF
    chmod 600 "$envfile.tmp"
    mv "$envfile.tmp" "$envfile"
}

start_servers() {
    [[ $(id -u) -eq 0 ]] || die "run as root (Postfix and Dovecot need it)"
    "$here/install-deps.sh" "$here/deps/test-mailservers.txt"
    stop_servers
    local dir
    dir="$(mktemp -d /tmp/vostrel-mail.XXXXXX)"
    chmod 755 "$dir"
    user1="user1@$domain"
    user2="user2@$domain"
    # Fresh passwords at every start; the second holds a quote and a backslash, as users' passwords may.
    pass1="$(openssl rand -hex 12)"
    pass2="$(openssl rand -hex 8)\"x\\y"
    local taken=" " name port
    for name in imaps_port smtp_port badcert_port small_port imap_port smtps_port; do
        port="$(free_port)"
        while [[ $taken == *" $port "* ]]; do port="$(free_port)"; done
        taken+="$port "
        printf -v "$name" '%s' "$port"
    done
    small_limit="${VOSTREL_SMTP_SMALL_LIMIT:-3000000}"
    [[ $small_limit =~ ^[0-9]+$ ]] || die "VOSTREL_SMTP_SMALL_LIMIT must be a number of bytes"

    make_certificates "$dir/ca"
    start_oauth "$dir"
    write_dovecot "$dir" "$imaps_port" "$oauth_url" "$imap_port"
    write_postfix "$dir" "$smtp_port" "$badcert_port" "$small_port" "$smtps_port"
    write_env "$dir"

    # The daemons must not hold on to our output: a caller such as CTest waits for it to close.
    if ! dovecot -c "$dir/dovecot/dovecot.conf" </dev/null >"$dir/dovecot-start.log" 2>&1; then
        cat "$dir/dovecot-start.log" "$dir/dovecot/dovecot.log" >&2 2>/dev/null || true
        stop_servers
        die "Dovecot did not start"
    fi
    if ! MAIL_CONFIG="$dir/postfix/etc" /usr/lib/postfix/sbin/master -c "$dir/postfix/etc" -w \
        </dev/null >"$dir/postfix-start.log" 2>&1; then
        cat "$dir/postfix-start.log" "$dir/postfix/maillog" >&2 2>/dev/null || true
        stop_servers
        die "Postfix did not start"
    fi
    if ! wait_port "$imaps_port" || ! wait_port "$smtp_port" || ! wait_port "$small_port" ||
        ! wait_port "$imap_port" || ! wait_port "$smtps_port"; then
        cat "$dir/dovecot/dovecot.log" "$dir/postfix/maillog" >&2 2>/dev/null || true
        stop_servers
        die "the servers did not open their ports"
    fi
    print_env
}

# The test authorization server; it prints its port once it listens.
start_oauth() {
    local dir="$1" port=""
    oauth_url=""
    python3 "$root/tests/support/authserver.py" --client vostrel-test </dev/null >"$dir/oauth.port" \
        2>"$dir/oauth.log" &
    echo $! >"$dir/oauth.pid"
    for _ in $(seq 100); do
        port="$(head -n1 "$dir/oauth.port" 2>/dev/null || true)"
        [[ -n "$port" ]] && break
        sleep 0.1
    done
    if [[ -z "$port" ]]; then
        cat "$dir/oauth.log" >&2 2>/dev/null || true
        write_env "$dir"
        stop_servers
        die "the test authorization server did not start"
    fi
    oauth_url="http://127.0.0.1:$port"
}

print_env() {
    [[ -f "$envfile" ]] || die "not running (no $envfile)"
    cat "$envfile"
}

case "$cmd" in
    start) start_servers ;;
    stop) stop_servers ;;
    env) print_env ;;
    *) echo "usage: $0 start|stop|env [ENVFILE]" >&2; exit 2 ;;
esac
