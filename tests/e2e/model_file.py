"""Opens a sealed model file with the Python `cryptography` module, as an
independent reader of what the driver wrote: "#" header lines, then base64 of
(little-endian 32-bit k, the AES-256 session key wrapped by RSA-OAEP with
SHA-256 in k bytes, a 16-byte nonce, the AES-GCM ciphertext of the
zlib-compressed payload, a 16-byte tag), the bytes before the ciphertext being
its associated data."""
import base64
import functools
import os
import re
import struct
import zlib

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


@functools.lru_cache(maxsize=None)
def _private_key(pem):
    # Loading checks the RSA key, some 40 ms: sweeps seal hundreds of models.
    return serialization.load_pem_private_key(pem, password=None)


def _key_at(key_pem_path):
    with open(key_pem_path, "rb") as f:
        return _private_key(f.read())


def open_model_file(path, key_pem_path):
    """(header text, payload text) of the model file at path."""
    with open(path, "rb") as f:
        data = f.read()
    header = b""
    while data.startswith(b"#"):
        end = data.index(b"\n") + 1
        header, data = header + data[:end], data[end:]
    env = base64.b64decode(b"".join(data.split()))
    (k,) = struct.unpack("<i", env[:4])
    session = _key_at(key_pem_path).decrypt(env[4:4 + k], padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(),
                                                      label=None))
    aad_len = 4 + k + 16
    nonce = env[4 + k:aad_len]
    compressed = AESGCM(session).decrypt(nonce, env[aad_len:], env[:aad_len])
    return header.decode(), zlib.decompress(compressed).decode()


KEY_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "variant", "src", "readdata", "io",
                          "BuiltinModelKey.cpp")


def builtin_key(tmp):
    """The built-in private key, from the program's source, as a PEM file."""
    with open(KEY_SOURCE) as f:
        pem = re.search(r"-----BEGIN PRIVATE KEY-----.*?-----END PRIVATE KEY-----", f.read(), re.S).group(0)
    path = os.path.join(tmp, "builtin.pem")
    with open(path, "w") as f:
        f.write(pem + "\n")
    return path


def seal_model_file(path, payload, key_pem_path, header="", compressed=None, level=-1):
    """Writes a model file as the driver's writer does, sealed for the public
    half of the private key at key_pem_path: the payload text, compressed at
    zlib level level, or the zlib-compressed bytes given as compressed (for
    payloads too large to hold, made as a stream)."""
    public = _key_at(key_pem_path).public_key()
    session = os.urandom(32)
    wrapped = public.encrypt(session, padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(),
                                                   label=None))
    nonce = os.urandom(16)
    aad = struct.pack("<i", len(wrapped)) + wrapped + nonce
    if compressed is None:
        compressed = zlib.compress(payload.encode(), level)
    sealed = AESGCM(session).encrypt(nonce, compressed, aad)
    with open(path, "wb") as f:
        f.write(header.encode())
        f.write(base64.encodebytes(aad + sealed))
    return path


def zeros_compressed(size):
    """zlib of size zero bytes (whole mebibytes of them). Compressed once: a
    mebibyte of zeros after a full flush deflates to the same bytes each
    time, so the stream is its header, that block repeated, the last empty
    block and the Adler-32 of the zeros (a 1, b the count mod 65521)."""
    blocks = size >> 20
    z = zlib.compressobj()
    block = bytes(1 << 20)
    first = z.compress(block) + z.flush(zlib.Z_FULL_FLUSH)
    if blocks < 2:
        return first + z.flush() if blocks else zlib.compress(b"")
    again = z.compress(block) + z.flush(zlib.Z_FULL_FLUSH)
    assert first[2:] == again, "a full flush left the block's deflate dependent on what came before"
    return first[:2] + again * blocks + b"\x03\x00" + struct.pack(">I", ((blocks << 20) % 65521) << 16 | 1)
