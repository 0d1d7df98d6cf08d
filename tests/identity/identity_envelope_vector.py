# Computes the identity envelope test vector independently of the C++ code, with python3, hashlib and
# the `cryptography` package. Reference only: the build and the tests never run it.
import hashlib, struct
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization as S

def rotl(v, c): return ((v << c) & 0xffffffff) | (v >> (32 - c))
def qr(s, a, b, c, d):
    s[a]=(s[a]+s[b])&0xffffffff; s[d]=rotl(s[d]^s[a],16)
    s[c]=(s[c]+s[d])&0xffffffff; s[b]=rotl(s[b]^s[c],12)
    s[a]=(s[a]+s[b])&0xffffffff; s[d]=rotl(s[d]^s[a],8)
    s[c]=(s[c]+s[d])&0xffffffff; s[b]=rotl(s[b]^s[c],7)
def hchacha20(key, nonce16):
    s = [0x61707865,0x3320646e,0x79622d32,0x6b206574] + list(struct.unpack('<8I', key)) + list(struct.unpack('<4I', nonce16))
    for _ in range(10):
        qr(s,0,4,8,12); qr(s,1,5,9,13); qr(s,2,6,10,14); qr(s,3,7,11,15)
        qr(s,0,5,10,15); qr(s,1,6,11,12); qr(s,2,7,8,13); qr(s,3,4,9,14)
    return struct.pack('<8I', *(s[0:4] + s[12:16]))
def xchacha_seal(key, nonce24, pt, aad):
    sub = hchacha20(key, nonce24[:16])
    return ChaCha20Poly1305(sub).encrypt(b'\0'*4 + nonce24[16:], pt, aad)

# HChaCha20 self-check (draft-irtf-cfrg-xchacha section 2.2.1)
assert hchacha20(bytes(range(32)), bytes.fromhex('000000090000004a0000000031415927')).hex() == \
    '82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc'

KEY_LABEL = b'qel-idenv-seal-key-v1'; NONCE_LABEL = b'qel-idenv-nonce-v1'
assert len(KEY_LABEL) == 21 and len(NONCE_LABEL) == 18
raw = lambda k: k.public_bytes(S.Encoding.Raw, S.PublicFormat.Raw)

seed = bytes([0x11]) * 32                         # daemon's Ed25519 seed
target_secret = bytes([0x22]) * 32                # recipient's X25519 secret
eph_secret = bytes(range(0x40, 0x60))             # what the random source yields
binding = bytes(range(0xa0, 0xc0))                # the snapshot's head link

target_pub = raw(X25519PrivateKey.from_private_bytes(target_secret).public_key())
eph = X25519PrivateKey.from_private_bytes(eph_secret)
eph_pub = raw(eph.public_key())
shared = eph.exchange(X25519PrivateKey.from_private_bytes(target_secret).public_key())
key = hashlib.blake2s(shared, key=KEY_LABEL).digest()
nonce = hashlib.blake2s(eph_pub + target_pub, key=NONCE_LABEL).digest()[:24]
ct = xchacha_seal(key, nonce, seed, binding)
sk = Ed25519PrivateKey.from_private_bytes(seed)
signer = raw(sk.public_key())
sig = sk.sign(target_pub + binding)
env = bytes([1]) + target_pub + eph_pub + ct + signer + sig
assert len(env) == 209
print('target_pub', target_pub.hex()); print('eph_pub', eph_pub.hex()); print('shared', shared.hex())
print('key', key.hex()); print('nonce', nonce.hex())
for i in range(0, 209, 32): print('"%s"' % env[i:i+32].hex())
