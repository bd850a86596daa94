#!/usr/bin/env bash
# rediss end to end under Wine: the real vesktx-NNNN.exe against TLS redis-servers whose
# certificates come from CAs made here. The test CA goes into the Wine prefix's root store
# (HKLM\Software\Microsoft\SystemCertificates\Root through `wine reg import`) and out again
# at the end. With that CA writes arrive, also for an address the certificate names; a
# name or address the certificate does not carry, a CA outside the store, and a server
# that speaks TLS 1.1 only are refused and nothing is written.
#
# Sourced by tests/windows/e2e.sh (its helpers and variables in scope), or on its own:
#   tests/windows/e2e.d/rediss.sh [WINDOWS_BUILD_DIR]   (default build-win)

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  cd "$(dirname "$0")/../../.."
  win=$(cd "${1:-build-win}" && pwd)
  # shellcheck source=tests/windows/lib.sh
  source tests/windows/lib.sh
  wine_env "$win"
  e2e_alone rediss
fi

tls=$work/tls
mkdir -p "$tls"

# A CA, and a server certificate signed by it for the given subjectAltName.
tls_ca() { # name
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=vesktx e2e $1" \
    -keyout "$tls/$1.key" -out "$tls/$1.crt" >/dev/null 2>&1 || fail "openssl: CA $1"
}
tls_cert() { # name ca san
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$1" -keyout "$tls/$1.key" \
    -out "$tls/$1.csr" >/dev/null 2>&1 || fail "openssl: key $1"
  echo "subjectAltName=$3" >"$tls/$1.ext"
  openssl x509 -req -in "$tls/$1.csr" -CA "$tls/$2.crt" -CAkey "$tls/$2.key" -CAcreateserial \
    -days 2 -extfile "$tls/$1.ext" -out "$tls/$1.crt" >/dev/null 2>&1 || fail "openssl: cert $1"
}
tls_ca trusted
tls_ca stranger
tls_cert good trusted "DNS:localhost,IP:127.0.0.2"
tls_cert othername trusted "DNS:vesktx.invalid"
tls_cert strangers stranger "DNS:localhost"

# A redis-server with TLS on port ${tls_port[name]} and plain TCP on ${plain_port[name]}
# (loopback only; the plain port lets the checks read the keys whatever TLS accepts).
declare -gA tls_port plain_port station_pid
# (Functions, so that `eventually` asks again each time.)
tls_pong() { test "$(redis-cli -p "$1" ping 2>/dev/null)" = PONG; }
tls_redis() { # name cert [redis-server args...]
  local name=$1 cert=$2 tport pport
  shift 2
  tport=$(free_port)
  pport=$(free_port)
  redis-server --port "$pport" --tls-port "$tport" --bind 127.0.0.1 127.0.0.2 --save '' \
    --appendonly no --tls-cert-file "$tls/$cert.crt" --tls-key-file "$tls/$cert.key" \
    --tls-ca-cert-file "$tls/trusted.crt" --tls-auth-clients no "$@" \
    >"$tls/redis-$name.log" 2>&1 </dev/null &
  pids+=($!)
  tls_port[$name]=$tport
  plain_port[$name]=$pport
  eventually 10 tls_pong "$pport" ||
    fail "redis-server $name did not start"
}
tls_redis good good
tls_redis othername othername
tls_redis strangers strangers
# TLS 1.1 only (security level 0, or OpenSSL would not offer it at all).
tls_redis old good --tls-protocols TLSv1.1 --tls-ciphers 'DEFAULT:@SECLEVEL=0'
# The number of the station's keys on a server (through its plain port).
keys_of() { # plain-port code
  redis-cli -p "$1" --raw keys "$2:*" 2>/dev/null | grep -c . || true
}
has_keys() { test "$(keys_of "$1" "$2")" -gt 0; }

# The test CA into the prefix's root store, in the registry form Windows keeps it in: a
# serialized certificate (property 0x20, the encoded certificate) under its SHA-1 hash.
openssl x509 -in "$tls/trusted.crt" -outform DER -out "$tls/trusted.der"
thumb=$(openssl x509 -in "$tls/trusted.crt" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
rootkey="HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$thumb"
le32() { printf '%02x,%02x,%02x,%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
{
  printf 'REGEDIT4\r\n\r\n[%s]\r\n"Blob"=hex:20,00,00,00,01,00,00,00,%s,' "$rootkey" \
    "$(le32 "$(stat -c %s "$tls/trusted.der")")"
  od -An -v -tx1 "$tls/trusted.der" | tr -s ' \n' ',,' | sed 's/^,//; s/,$//'
  printf '\r\n'
} >"$tls/trusted.reg"
wine reg import "$(winepath -w "$tls/trusted.reg" 2>/dev/null)" >/dev/null 2>&1 </dev/null ||
  fail "wine reg import of the test CA"
tls_ca_out() { wine reg delete "$rootkey" /f >/dev/null 2>&1 </dev/null || true; }

# vesktx-<code>.exe with the given Redis URL; no serial port, so every cycle writes its
# record and the "tx_open" error.
tls_station() { # code url
  local dir=$work/tls-$1
  mkdir -p "$dir"
  cp "$win/vesktx.exe" "$dir/vesktx-$1.exe"
  rm -f "$dos/com9"
  cat >"$dir/vesktx-$1.exe.ini" <<INI
com=COM9
timeout=200
jzs=1
jzkg=1,1
jzpl=0,5000
redis=$2
udp-port=$(free_port)
INI
  wine "$dir/vesktx-$1.exe" >"$dir/out.log" 2>"$dir/err.log" </dev/null &
  pids+=($!)
  station_pid[$1]=$!
}
tls_station 3001 "rediss://localhost:${tls_port[good]}"
tls_station 3002 "rediss://127.0.0.2:${tls_port[good]}"
tls_station 3003 "rediss://127.0.0.1:${tls_port[good]}"
tls_station 3004 "rediss://localhost:${tls_port[othername]}"
tls_station 3005 "rediss://localhost:${tls_port[strangers]}"
tls_station 3006 "rediss://localhost:${tls_port[old]}"

eventually 30 has_keys "${plain_port[good]}" 3001 ||
  { tls_ca_out; fail "rediss with the test CA: nothing written"; }
pass "rediss://localhost with the test CA in the Windows root store: written"
eventually 15 has_keys "${plain_port[good]}" 3002 ||
  { tls_ca_out; fail "rediss to 127.0.0.2 (an address the certificate names): nothing written"; }
pass "rediss://127.0.0.2, an address the certificate names: written"

# The refused ones have had as long as the accepted ones, plus two more cycles (5 s each).
sleep 11
for code in 3003 3004 3005 3006; do
  kill -0 "${station_pid[$code]}" 2>/dev/null || { tls_ca_out; fail "vesktx-$code.exe is not running"; }
  grep -q "$code" "$work/tls-$code/out.log" || { tls_ca_out; fail "vesktx-$code.exe printed no banner"; }
done
[ "$(keys_of "${plain_port[good]}" 3003)" = 0 ] ||
  { tls_ca_out; fail "rediss to 127.0.0.1, an address the certificate lacks: written"; }
pass "rediss://127.0.0.1, an address the certificate lacks: refused, nothing written"
[ "$(keys_of "${plain_port[othername]}" 3004)" = 0 ] ||
  { tls_ca_out; fail "rediss to a server certified for another name: written"; }
pass "rediss://localhost to a server certified for another name: refused, nothing written"
[ "$(keys_of "${plain_port[strangers]}" 3005)" = 0 ] ||
  { tls_ca_out; fail "rediss to a server of an untrusted CA: written"; }
pass "rediss://localhost to a server of a CA not in the store: refused, nothing written"
[ "$(keys_of "${plain_port[old]}" 3006)" = 0 ] ||
  { tls_ca_out; fail "rediss to a server that speaks TLS 1.1 only: written"; }
pass "rediss://localhost to a server that speaks TLS 1.1 only: refused, nothing written"

# The session alone, records cut at every byte, under Schannel (when the tests are built).
session_test=$win/tests/test_platform_tls_windows_test.exe
if [ -e "$session_test" ]; then
  VESKTX_TLS_TEST_PORT=${tls_port[good]} wine "$session_test" >"$tls/session.log" 2>&1 </dev/null ||
    { tls_ca_out; tail -n 30 "$tls/session.log" >&2; fail "TLS session test under Wine"; }
  if ! grep -q 'PASSED.* 2 tests' "$tls/session.log" || grep -q SKIPPED "$tls/session.log"; then
    tls_ca_out
    fail "TLS session test under Wine did not run both cases"
  fi
  pass "Schannel session: records cut at every byte, a tampered record refused"
fi

for code in "${!station_pid[@]}"; do
  kill "${station_pid[$code]}" 2>/dev/null || true
  wait "${station_pid[$code]}" 2>/dev/null || true
done
tls_ca_out
