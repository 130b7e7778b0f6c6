#!/usr/bin/env python3
"""An independent AES-GCM sealed box (nonce 12 | ciphertext | tag 16, no additional data).

usage: aesgcm_interop.py seal KEYHEX IN OUT   seal the bytes of IN into OUT
       aesgcm_interop.py open KEYHEX IN OUT   open the box IN, write its plaintext to OUT
"""
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main():
    mode, key_hex, source, target = sys.argv[1:5]
    aead = AESGCM(bytes.fromhex(key_hex))
    with open(source, "rb") as f:
        data = f.read()
    if mode == "seal":
        nonce = os.urandom(12)
        out = nonce + aead.encrypt(nonce, data, None)
    else:
        out = aead.decrypt(data[:12], data[12:], None)
    with open(target, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
