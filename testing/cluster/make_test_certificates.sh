#!/bin/bash
# Makes the certificates of the test cluster into the directory given:
#   ca.pem               the test CA that clients trust
#   server.pem/.key      for "localhost" and 127.0.0.1, signed by the CA
#   wrong_host.pem/.key  signed by the CA for another host name only
#   expired.pem/.key     for localhost and 127.0.0.1, expired long ago
#   other_ca.pem         a CA nobody trusts, and
#   untrusted.pem/.key   for localhost and 127.0.0.1, signed by it
# Keys are P-256 and unencrypted; everything is for loopback tests only.
set -euo pipefail

out=${1:?usage: make_test_certificates.sh DIR}
mkdir -p "$out"
cd "$out"

cat > req.cnf <<'CNF'
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = varnelo test
[ ca_ext ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ localhost_ext ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
[ wrong_host_ext ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong-host.invalid
CNF

new_key() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

make_ca() {  # name, common name
  new_key "$1.key"
  openssl req -new -x509 -config req.cnf -key "$1.key" -subj "/CN=$2" \
    -extensions ca_ext -days 3650 -out "$1.pem"
}

make_leaf() {  # name, ca name, extensions, validity arguments of "openssl ca"
  local name=$1 ca=$2 ext=$3
  shift 3
  new_key "$name.key"
  openssl req -new -config req.cnf -key "$name.key" -subj "/CN=$name" \
    -out "$name.csr"
  # "openssl ca" rather than "x509 -req": only it can date a certificate
  # into the past.
  mkdir -p "$ca.db"
  : > "$ca.db/index.txt"
  [[ -f "$ca.db/serial" ]] || echo 1000 > "$ca.db/serial"
  cat > "$ca.db/ca.cnf" <<CNF
[ ca ]
default_ca = test_ca
[ test_ca ]
database = $PWD/$ca.db/index.txt
new_certs_dir = $PWD/$ca.db
serial = $PWD/$ca.db/serial
default_md = sha256
policy = any
unique_subject = no
[ any ]
commonName = supplied
CNF
  openssl ca -batch -notext -config "$ca.db/ca.cnf" -cert "$ca.pem" \
    -keyfile "$ca.key" -in "$name.csr" -out "$name.pem" \
    -extfile req.cnf -extensions "$ext" "$@" 2>/dev/null
  rm -f "$name.csr"
}

make_ca ca "varnelo test CA"
make_ca other_ca "varnelo untrusted CA"
make_leaf server ca localhost_ext -days 30
make_leaf wrong_host ca wrong_host_ext -days 30
make_leaf expired ca localhost_ext \
  -startdate 20200101000000Z -enddate 20200102000000Z
make_leaf untrusted other_ca localhost_ext -days 30
rm -rf ca.db other_ca.db req.cnf
