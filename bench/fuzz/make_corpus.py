#!/usr/bin/env python3
"""Writes the seed corpus of the link target: frames as the wire carries
them, each file one byte of options (see link_fuzz.cpp) and the line bytes.
The other targets' seeds are plain files kept as they are."""
import os
import zlib

CAN = 0x18
HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def escaped(b):
    return bytes([CAN, b ^ 0x40]) if (b & 0x7F) in (0x11, 0x13, 0x18) else bytes([b])


def hex_header(t, h):
    body = bytes([t]) + bytes(h)
    text = body.hex() + "%04x" % crc16(body)
    tail = b"\r" if t in (3, 8) else b"\r\x11"
    return b"**" + bytes([CAN]) + b"Z" + text.encode() + tail


def binary_header(t, h):
    body = bytes([t]) + bytes(h)
    crc = zlib.crc32(body).to_bytes(4, "little")
    return b"*" + bytes([CAN]) + b"Y" + b"".join(escaped(b) for b in body + crc)


def subpacket(data, end):
    crc = zlib.crc32(data + bytes([end])).to_bytes(4, "little")
    return (b"".join(escaped(b) for b in data) + bytes([CAN, end]) +
            b"".join(escaped(b) for b in crc))


def pos(n):
    return list(n.to_bytes(4, "little"))


def main():
    # The examples of the wire format, checked byte for byte.
    assert hex_header(1, [0, 0, 0, 0x23]) == b"**\x18Z0100000023be50\r\x11"
    assert binary_header(4, [0, 0, 0, 3]) == bytes.fromhex("2A185904000000036700ABAA")
    assert subpacket(b"abc", ord("k")) == bytes.fromhex("616263186B80D03D7D")

    info = b"a.zip\x0012345 05454010100"
    data = bytes(range(256)) * 2
    seeds = {
        "rinit": (3, hex_header(1, [0, 0, 0, 0x23])),
        "ack_fin": (3, hex_header(3, pos(1000)) + hex_header(8, pos(0))),
        "zrqinit": (1, b"AR" + hex_header(0, [0, 0, 0, 0])),
        "file_offer": (3, binary_header(4, [0, 0, 0, 3]) + subpacket(info, ord("k"))),
        "data_stream": (3, binary_header(10, pos(0)) + subpacket(data, ord("i")) +
                        subpacket(data, ord("j")) + subpacket(b"end", ord("h")) +
                        binary_header(11, pos(515))),
        "subpacket_abc": (7, subpacket(b"abc", ord("k"))),
        "subpacket_escapes": (7, subpacket(bytes([0x11, 0x13, 0x18, 0x91, 0x93, 0x98,
                                                  0x7F, 0xFF, 0x0D]), ord("h")) +
                              bytes([CAN, ord("l"), CAN, ord("m"), CAN, ord("A")]) +
                              bytes([CAN] * 4) + b"Q" + bytes([CAN, ord("k")]) + b"\0\0\0\0"),
        "subpacket_cancel": (6, b"xyz" + bytes([CAN] * 5)),
        "sinit_attention": (3, binary_header(2, [0, 0, 0, 0]) +
                            subpacket(b"\xdd\xdeATTN\0", ord("k"))),
        "command": (3, binary_header(18, [0, 0, 0, 0]) + subpacket(b"del *.*\0", ord("k"))),
        "cancel_hunt": (0, bytes([CAN] * 6)),
        "cancel_k": (3, bytes([CAN]) + b"k" + hex_header(9, pos(4096))),
        "garbage_then_header": (0, b"ATDT5551234\r\n" * 8 + hex_header(1, [0, 0, 0, 0x23])),
        "subpacket_4096": (7, subpacket(b"x" * 4096, ord("k"))),
        "subpacket_4097": (7, subpacket(b"x" * 4097, ord("k"))),
        "upper_hex": (3, b"**\x18Z0100000023BE50\r\x11"),
        "crlf_trailer": (3, hex_header(9, pos(77))[:-1] + b"\n" + hex_header(5, [0, 0, 0, 0x23])),
    }
    # Timed chunks (option bit 3): length, pause in 50 ms steps, bytes.
    def chunks(*parts):
        return b"".join(bytes([len(b), pause]) + b for pause, b in parts)
    seeds["paced_cancels"] = (8 | 3, chunks(*[(4, bytes([CAN]))] * 7))
    seeds["pause_in_subpacket"] = (8 | 4 | 3, chunks((0, b"abc"), (250, b"de")))
    seeds["pause_between_headers"] = (8 | 3, chunks((0, hex_header(9, pos(10))),
                                                    (3, bytes([CAN]) + b"x"),
                                                    (3, hex_header(1, [0, 0, 0, 0x23]))))
    # The line stays up after the last byte (option bit 4).
    seeds["line_stays_up"] = (16 | 3, hex_header(3, pos(0)) + b"ab")

    out = os.path.join(HERE, "corpus", "link")
    os.makedirs(out, exist_ok=True)
    for name, (options, line) in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([options]) + line)


if __name__ == "__main__":
    main()
