"""The server half of NTLM (NTLMv2 responses only) for the SMTP test
server: a challenge message, and the check of the client's answer. MD4 is
written out here, since Python's hashlib may lack it (OpenSSL 3 keeps it in
the legacy provider)."""

import hmac
import os
import struct

SIGNATURE = b"NTLMSSP\0"
FLAGS = 0x00000001 | 0x00000004 | 0x00000200 | 0x00010000 | 0x00080000 | 0x00800000


def md4(data: bytes) -> bytes:
    def rotl(v, s):
        return ((v << s) | (v >> (32 - s))) & 0xFFFFFFFF

    message = data + b"\x80" + b"\0" * ((55 - len(data)) % 64) + struct.pack("<Q", len(data) * 8)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for block in range(0, len(message), 64):
        x = struct.unpack("<16I", message[block:block + 64])
        aa, bb, cc, dd = a, b, c, d
        for i in range(16):
            k, s = i, (3, 7, 11, 19)[i % 4]
            f = (b & c) | (~b & d)
            a, b, c, d = d, rotl((a + f + x[k]) & 0xFFFFFFFF, s), b, c
        for i in range(16):
            k, s = (i % 4) * 4 + i // 4, (3, 5, 9, 13)[i % 4]
            g = (b & c) | (b & d) | (c & d)
            a, b, c, d = d, rotl((a + g + x[k] + 0x5A827999) & 0xFFFFFFFF, s), b, c
        for i in range(16):
            k = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)[i]
            s = (3, 9, 11, 15)[i % 4]
            h = b ^ c ^ d
            a, b, c, d = d, rotl((a + h + x[k] + 0x6ED9EBA1) & 0xFFFFFFFF, s), b, c
        a, b, c, d = [(v + w) & 0xFFFFFFFF for v, w in ((a, aa), (b, bb), (c, cc), (d, dd))]
    return struct.pack("<4I", a, b, c, d)


def challenge_message(server_challenge: bytes) -> bytes:
    target = "TEST".encode("utf-16-le")
    info = struct.pack("<HH", 2, len(target)) + target + struct.pack("<HH", 0, 0)
    header_size = 48
    return (SIGNATURE + struct.pack("<I", 2)
            + struct.pack("<HHI", len(target), len(target), header_size)
            + struct.pack("<I", FLAGS) + server_challenge + b"\0" * 8
            + struct.pack("<HHI", len(info), len(info), header_size + len(target))
            + target + info)


def _field(message: bytes, at: int) -> bytes:
    length, _, offset = struct.unpack_from("<HHI", message, at)
    return message[offset:offset + length]


def check_authenticate(message: bytes, server_challenge: bytes, user: str, password: str) -> bool:
    if len(message) < 64 or not message.startswith(SIGNATURE) or struct.unpack_from("<I", message, 8)[0] != 3:
        return False
    nt_response = _field(message, 20)
    domain = _field(message, 28).decode("utf-16-le", "replace")
    sent_user = _field(message, 36).decode("utf-16-le", "replace")
    if sent_user.lower() != user.lower() or len(nt_response) <= 24:
        return False
    nt_hash = md4(password.encode("utf-16-le"))
    key = hmac.new(nt_hash, (sent_user.upper() + domain).encode("utf-16-le"), "md5").digest()
    proof = hmac.new(key, server_challenge + nt_response[16:], "md5").digest()
    return hmac.compare_digest(proof, nt_response[:16])


def new_server_challenge() -> bytes:
    return os.urandom(8)
