#!/usr/bin/env python3
"""Writes the seed corpora of the structured fuzz targets (the inputs are
programs for their harnesses; see each *_fuzz.cpp for the operations).
Run from the project root: python3 fuzz/make_seeds.py"""
import base64
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    d = os.path.join(ROOT, "fuzz_" + target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


def u16(v):
    return list(struct.pack(">H", v))


def u32(v):
    return list(struct.pack(">I", v))


def leb(v):
    out = []
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return out


# ---- quic_connection: op byte (low nibble the operation, 0x80 the server acts)
DELIVER = [0x03, 0, 0, 0, 0]           # client -> server, unaltered
DELIVER_S = [0x83, 0, 0, 0, 0]         # server -> client
EXCHANGE = [0x08]
stream_frame = [0x01, 6, 0x00, 0x01, 0, 0, 0, 0x00, 0x10, 0x01]          # STREAM 0, 16 bytes, FIN
ack_frame = [0x81, 1, 0x00, 0x05, 0x00, 0x03, 0x02, 0x01, 0x01, 0x00]     # server ACKs client packets
write("quic_connection", "stream", [0x09, 0x00, 0x01, 0x00, 0x01] + EXCHANGE + [0x07, 0x00, 0x64] + EXCHANGE)
write("quic_connection", "described_frames", stream_frame + [0x02, 8, 0x00, 0x40, 0x00] + DELIVER + ack_frame + DELIVER_S + EXCHANGE)
write("quic_connection", "raw_frames", [0x00, 0x03, 0x01, 0x1e, 0x01] + DELIVER + [0x80, 0x02, 0x10, 0x05] + DELIVER_S + EXCHANGE)
# The extensions' frames as raw bytes: the server advertises and withdraws an
# address and acknowledges on path 0; the client reaches out.
add_address = [0x80, 0x3d, 0x7f, 0x90, 0x00, 0xc0, 0x00, 0x02, 0x01, 0x13, 0x88]
remove_address = [0x80, 0x3d, 0x7f, 0x94, 0x00]
reach_out = [0x80, 0x3d, 0x7f, 0x92, 0x01, 0xc6, 0x33, 0x64, 0x07, 0x0f, 0xa0]
observed = [0x80, 0x9f, 0x81, 0xa6, 0x00, 0xcb, 0x00, 0x71, 0x09, 0x1e, 0xa2]
write("quic_connection", "extension_frames",
      [0x80, len(add_address + observed)] + add_address + observed + DELIVER_S + EXCHANGE +
      [0x00, len(reach_out)] + reach_out + DELIVER + EXCHANGE +
      [0x80, len(remove_address)] + remove_address + DELIVER_S + EXCHANGE)
write("quic_connection", "damage_replay",
      [0x09, 0x00, 0x00, 0x80, 0x00] + [0x03, 0x04, 0, 0, 0] + [0x05, 0x00] + [0x03, 0x01, 0x00, 0x20, 0x55] +
      [0x83, 0x02, 0x00, 0x10, 0x00] + [0x06, 0x01, 0x00, 0x01, 0x00, 0x00, 0x20] + list(range(32)) + EXCHANGE)
write("quic_connection", "key_update_close", [0x0b] + EXCHANGE + [0x8b, 0x0c, 0x0d] + EXCHANGE + [0x0e, 0xc1, 0x05] + EXCHANGE)
write("quic_connection", "new_cid", [0x81, 14, 0x05, 0x01, 0x08] + [0x11] * 8 + [0x22] * 16 + DELIVER_S +
      [0x01, 15, 0x00] + DELIVER + [0x07, 0x03, 0xe8] + EXCHANGE)

# ---- quic_endpoint_core: op byte % 8
ADD_CLIENT = [3, 0]
CLIENT_DG = [4, 0, 0, 0, 0]
ACCEPT = [0, 0]
write("quic_endpoint_core", "accept", ADD_CLIENT + CLIENT_DG + ACCEPT + [5] + CLIENT_DG + [5, 6, 0x00, 0x10, 7])
write("quic_endpoint_core", "retry", ADD_CLIENT + CLIENT_DG + [2, 0] + [5] + CLIENT_DG + ACCEPT + [5])
write("quic_endpoint_core", "refuse_two", ADD_CLIENT + [3, 1] + CLIENT_DG + [3, 0] + [4, 1, 0, 0, 0] + ACCEPT + [5])
write("quic_endpoint_core", "version_negotiation",
      [1, 0, 2, 0, 8] + [0xaa] * 8 + [4] + [0xbb] * 4 + [0, 0, 0, 0x00, 0x10, 0, 1])
write("quic_endpoint_core", "retry_token_initial",
      [1, 1, 0, 0, 8] + [0xcc] * 8 + [4] + [0xdd] * 4 + [1, 1, 2, 1, 8] + [0xee] * 8 + [1, 0x04, 0x00, 0x10] + [0] * 16 + [1] + ACCEPT)
write("quic_endpoint_core", "reset", [2, 2, 0] + [0x12] * 8 + [0, 0, 0x00, 0x28] + list(range(40)))
write("quic_endpoint_core", "garbage_initial", [0, 3, 0x04, 0xb0] + [0xc3, 0, 0, 0, 1, 8] + [0x31] * 8 + [0] + [0x44] * 1190 + ACCEPT)

# ---- quic_client_packets: op byte % 4
token = list(b"retry-token-0123")
write("quic_client_packets", "retry", [0, 1, 8] + [0x5a] * 8 + [1, len(token)] + token + [0x0f, 1] + [3, 0x00, 0x64])
write("quic_client_packets", "retry_bad_tag", [0, 1, 8] + [0x5a] * 8 + [0, 4, 1, 2, 3, 4, len(token)] + token + [0, 1])
write("quic_client_packets", "version_negotiation", [1, 1, 1, 1, 1, 0x03])
write("quic_client_packets", "version_negotiation_ours", [1, 1, 1, 2, 0, 1, 0x03])
write("quic_client_packets", "retry_then_vn", [0, 1, 8] + [0x5a] * 8 + [1, 4, 9, 9, 9, 9, 0, 1] + [1, 1, 1, 1, 2, 0])
write("quic_client_packets", "raw", [2, 0x00, 0x20] + [0xc0, 0, 0, 0, 1] + list(range(27)))

# ---- quic_address_token: first byte the mode
base_ms = 100000 * 3600 * 1000
body_new = [1, 4, 10, 0, 0, 1] + list(struct.pack(">Q", (0b11 << 62) | (base_ms + 5)))
write("quic_address_token", "sealed_new_token", [0, 0, 1, 0] + u32(1000) + [7] * 12 + body_new)
body_retry = [0, 4, 10, 0, 0, 1] + u16(4000) + list(struct.pack(">Q", (0b11 << 62) | (base_ms + 5))) + [4, 1, 2, 3, 4, 2, 9, 9]
write("quic_address_token", "sealed_retry", [0, 0, 1, 0] + u32(1000) + [7] * 12 + body_retry)
write("quic_address_token", "unsealed", [1, 0, 1, 0] + list(range(40)))
write("quic_address_token", "made_retry", [2, 1, 0, 1, 0, 0, 1, 0, 8] + [3] * 8 + [8] + [4] * 8 + u32(77) + [1] + u16(500))
write("quic_address_token", "made_new_expired", [2, 0, 0, 1, 0, 0, 1, 1] + u32(77) + [0] + [0x05, 0x26, 0x5c, 0x00, 0x01])

# ---- quic_server_name: the name itself
key = bytes(range(32))
label = base64.b32hexencode(key).decode().rstrip("=").lower()
write("quic_server_name", "name", (label + ".ruvo.invalid").encode())
write("quic_server_name", "upper", (label.upper() + ".ruvo.invalid").encode())
write("quic_server_name", "other_suffix", (label + ".ruvo.example").encode())

# ---- hash_seq: the bytes
write("hash_seq", "three", bytes(range(96)))
write("hash_seq", "hash_and_format", bytes([0x42] * 32 + [1]))
write("hash_seq", "ragged", bytes(range(33)) + b"\x81\x00")


# ---- collection: metadata blob, then the number of files
def meta(names):
    out = list(b"CollectionV0.") + leb(len(names))
    for n in names:
        out += leb(len(n)) + list(n)
    return out


write("collection", "two", meta([b"a.txt", "dir/\u00e9.bin".encode()]) + [2])
write("collection", "mismatch", meta([b"only"]) + [3])
write("collection", "not_utf8", meta([b"\xff\xfe"]) + [1])

# ---- collection_names: names, each after a length byte
def names(*ns):
    out = []
    for n in ns:
        out += [len(n)] + list(n)
    return out


write("collection_names", "plain", names(b"dir/file.txt", b"dir/other.txt", b"top"))
write("collection_names", "climb", names(b"../../etc/passwd", b"a\\..\\..\\b", b"/abs/path", b"./x/./y"))
write("collection_names", "reserved", names(b"CON.txt", b"dir/lpt3", b"aux", b"COM1.tar.gz", b" nul"))
write("collection_names", "odd", names(b"trail. ", b"\xc2\xa0lead", b"ctl\x01\x7f\xc2\x85", b"a:b*c?", b"x" * 250, b"\xff\xfe"))
write("collection_names", "same", names(b"same", b"same", b"Same", b"same/", b"same\\"))
