#!/usr/bin/env bash
# Makes a throw-away code-signing certificate for the Windows tests in <folder>: a root
# (root.pem, root.key) and a code-signing certificate it issued (sign.pem, sign.key), the chain
# the scripts take (chain.pem), and the same as a PKCS#12 (sign.p12) locked by the password in
# the file `password`. They live two days and sign nothing but test builds.
# Usage: desktop/tests/windows/test-certificates.sh <folder>
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 <folder>" >&2; exit 2; }
mkdir -p "$1"
cd "$1"
umask 077
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 2 \
  -subj "/CN=Trailvex Test Root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout sign.key -out sign.csr \
  -subj "/CN=Trailvex Test Signing" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >ext.cnf
openssl x509 -req -in sign.csr -CA root.pem -CAkey root.key -CAcreateserial -out sign.pem \
  -days 2 -extfile ext.cnf 2>/dev/null
cat sign.pem root.pem >chain.pem
printf 'throw-away password\n' >password
openssl pkcs12 -export -out sign.p12 -inkey sign.key -in sign.pem -certfile root.pem \
  -passout file:password
