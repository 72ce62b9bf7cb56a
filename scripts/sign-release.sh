#!/usr/bin/env bash
# Signs a release file for the update check: writes FILE.sig, base64 of the
# 64-byte Ed25519 signature over FILE's exact bytes, the form the program
# fetches from the installer's address followed by ".sig".
#
#   scripts/sign-release.sh --new-key KEY.pem    make a signing key (mode 600)
#   scripts/sign-release.sh --public KEY.pem     print the public key for update.json's "public_key"
#   scripts/sign-release.sh KEY.pem FILE         write FILE.sig
#
# The private key never leaves the signing machine and is never printed.
set -euo pipefail

usage() {
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

need_key() {
  [ -f "$1" ] || { echo "sign-release: no key file $1" >&2; exit 1; }
}

case "${1:-}" in
  --new-key)
    [ $# -eq 2 ] || usage
    [ -e "$2" ] && { echo "sign-release: $2 exists; not overwritten" >&2; exit 1; }
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$2")
    echo "sign-release: new key in $2; public key for update.json:"
    "$0" --public "$2"
    ;;
  --public)
    [ $# -eq 2 ] || usage
    need_key "$2"
    # The DER form of an Ed25519 public key ends with its 32 raw bytes.
    openssl pkey -in "$2" -pubout -outform DER | tail -c 32 | base64 -w0
    echo
    ;;
  -*|"")
    usage
    ;;
  *)
    [ $# -eq 2 ] || usage
    need_key "$1"
    [ -f "$2" ] || { echo "sign-release: no file $2" >&2; exit 1; }
    signature=$(mktemp)
    trap 'rm -f "$signature"' EXIT
    # Ed25519 signs the message itself (no digest first): -rawin.
    openssl pkeyutl -sign -rawin -inkey "$1" -in "$2" -out "$signature"
    [ "$(stat -c %s "$signature")" -eq 64 ] || { echo "sign-release: $1 is not an Ed25519 key" >&2; exit 1; }
    base64 -w0 "$signature" > "$2.sig"
    echo "sign-release: $2.sig"
    ;;
esac
