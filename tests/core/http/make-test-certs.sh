#!/bin/sh
# Makes the certificates of the HTTPS tests in the folder given:
#   ca.pem                          the test CA (the tests' only trust anchor)
#   localhost.{pem,key}             for localhost and 127.0.0.1, issued by the CA
#   other-host.{pem,key}            for other-host.test, issued by the CA
#   self-signed.{pem,key}           for localhost and 127.0.0.1, issued by itself
set -eu
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj "/CN=Korvalinth Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

issue() {  # name subject-alt-names
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile "$1.ext" \
    -out "$1.pem" 2>/dev/null
}
issue localhost "DNS:localhost,IP:127.0.0.1"
issue other-host "DNS:other-host.test"

key self-signed.key
openssl req -x509 -new -key self-signed.key -out self-signed.pem -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
