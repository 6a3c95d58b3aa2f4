#!/bin/bash
# Makes the TLS material of the network tests in the directory $1: a CA, a
# second CA nobody trusts, server certificates for localhost and 127.0.0.1
# (good, wrong host, expired, from the unknown CA) and a client identity
# with a tenant domain, as PEM files, an encrypted key and PKCS#12.
set -euo pipefail
out=$1
cd "$out"

ossl() { openssl "$@" 2>/dev/null; }

make_ca() {  # name subject
  ossl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" \
    -days 30 -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
}

make_csr() {  # name subject san
  ossl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "$2" -addext "subjectAltName=$3"
}

sign() {  # name ca extensions
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$3" > "$1.ext"
  ossl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "$RANDOM$RANDOM" \
    -days 30 -sha256 -extfile "$1.ext" -out "$1.pem"
}

make_ca ca "/CN=Varnelo Test CA"
make_ca other_ca "/CN=Unknown Test CA"

san="DNS:localhost,IP:127.0.0.1"
make_csr server "/CN=localhost" "$san"
sign server ca "$san"
make_csr wrong_host "/CN=elsewhere.example" "DNS:elsewhere.example"
sign wrong_host ca "DNS:elsewhere.example"
make_csr unknown_ca_server "/CN=localhost" "$san"
sign unknown_ca_server other_ca "$san"

# Expired: the CA tool is the one that takes explicit validity dates.
make_csr expired "/CN=localhost" "$san"
mkdir -p newcerts && : > index.txt && echo 01 > serial
cat > ca.cnf <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = $out/index.txt
new_certs_dir = $out/newcerts
serial = $out/serial
default_md = sha256
policy = any
copy_extensions = copy
[any]
commonName = supplied
CNF
ossl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr \
  -out expired.pem -startdate 20200101000000Z -enddate 20200102000000Z -notext

make_csr client "/OU=D;tenant.example/CN=C;client-7" "DNS:client-7"
sign client ca "DNS:client-7"
ossl pkey -in client.key -aes256 -passout pass:client-pass -out client_encrypted.key
ossl pkcs12 -export -inkey client.key -in client.pem -certfile ca.pem \
  -passout pass:bundle-pass -out client.p12
base64 -w0 client.p12 > client.p12.b64
