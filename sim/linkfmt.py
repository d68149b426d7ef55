"""The link formats' check values, for the test equipment written in Python:
the zrlink header CRC (16 bits) and payload CRC (32 bits, over 32-bit
little-endian words, zero-padded)."""


def crc16(data):
    crc = 0xFFFF
    for b in data:
        t = (b ^ crc) & 0xFF
        t = (t ^ (t << 4)) & 0xFF
        crc = ((crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4)) & 0xFFFF
    return crc


def crc32(data):
    data = bytes(data) + b"\0" * (-len(data) % 4)
    crc = 0xFFFFFFFF
    for i in range(0, len(data), 4):
        word = int.from_bytes(data[i:i + 4], "little")
        for bit in range(31, -1, -1):
            top = (crc >> 31) & 1
            crc = (crc << 1) & 0xFFFFFFFF
            if top != (word >> bit) & 1:
                crc ^= 0x04C11DB7
    return crc
