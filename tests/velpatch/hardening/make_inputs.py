#!/usr/bin/env python3
"""Writes the hostile inputs of the hardening tests into tests/velpatch/hardening/inputs, and fuzzer
seeds of the same shapes into tests/fuzz/corpus. Each input is a few hundred bytes to a few
kilobytes that once cost the engine far more memory than the files involved could justify. Not
run by the build: the outputs are checked in. Deterministic.

  many_transformations.patch  ensemble patch for tests/data/executable_pairs/old_elf64_x64.so naming the
                              whole file as an element 10000 times
  relocation_flood.lzma       disassemble-and-diff container whose one program is an ELF
                              relocation table op followed by 8 Mi absolute-address ops, and
                              whose diff makes an empty file (the checksum matches it)
  relocation_flood_sized.lzma the same with 512 Ki ops, and a diff making 1 MiB of zeros
  lying_checksum.lzma         plain container of 64 MiB of zeros whose checksum is wrong
"""
import lzma
import os
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..")
OLD_FILE = os.path.join(TESTS, "data", "executable_pairs", "old_elf64_x64.so")
EXECUTABLES = os.path.join(TESTS, "data", "executables")
CORPUS = os.path.join(TESTS, "fuzz", "corpus")

CONTAINER_MAGIC = 132781929
PATCH_MAGIC = 7696195
PATCH_VERSION = 20110216
STREAM_SET_VERSION = bytes([0xEA, 0x9A, 0xCA, 0x09])


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def signed_varint(value):
    return varint(2 * value if value >= 0 else -2 * value - 1)


def checksum(data):
    return zlib.crc32(data) ^ 0xFFFFFFFF


def lzma2_block(data):
    """Property byte, unpacked size, raw LZMA2 stream with its end marker."""
    dict_size = 1 << 20
    prop = 16  # (2 | (16 & 1)) << (16 // 2 + 11) == 1 MiB
    raw = lzma.compress(data, format=lzma.FORMAT_RAW,
                        filters=[{"id": lzma.FILTER_LZMA2, "preset": 9, "dict_size": dict_size}])
    return bytes([prop]) + varint(len(data)) + raw


def stream_set(streams):
    out = bytearray(STREAM_SET_VERSION) + varint(len(streams))
    for s in streams:
        out += varint(len(s))
    for s in streams:
        out += s
    return bytes(out)


def raw_diff(new_size, triples, diff_bytes, extra_bytes):
    """A method-0 binary diff without header."""
    control = b"".join(signed_varint(x) + signed_varint(y) + signed_varint(z)
                       for x, y, z in triples)
    return (bytes([0]) + varint(new_size) + varint(len(control)) + varint(len(diff_bytes)) +
            varint(len(extra_bytes)) + control + diff_bytes + extra_bytes)


def repeated_element_body(old, count, kind):
    """An ensemble patch body naming the whole old file `count` times."""
    parameters = varint(count) + bytes([kind]) * count + (varint(0) + varint(len(old))) * count
    # The patchers predict empty parameters: the correction is the identity on the predicted
    # set (version, ten streams, stream 0 holding one empty nested set per transformation).
    predicted = stream_set([bytes(count)] + [b""] * 9)
    correction = raw_diff(len(predicted), [(len(predicted), 0, 0)], bytes(len(predicted)), b"")
    return stream_set([parameters, correction, b"", b""])


def ensemble_patch(old, body):
    header = (varint(PATCH_MAGIC) + varint(PATCH_VERSION) + varint(checksum(old)) +
              varint(checksum(b"")) + varint(0))
    return header + lzma2_block(body)


def many_transformations():
    old = open(OLD_FILE, "rb").read()
    return ensemble_patch(old, repeated_element_body(old, 10000, 5))  # ELF_64_X64


def relocation_flood_program(count):
    """An ELF relocation table op, then `count` absolute-address ops all naming label 0: two
    bytes each that assemble to twelve (the address and its table entry)."""
    op_abs32, op_make_elf_relocs = 4, 6
    return stream_set([
        varint(0) + varint(0),                                          # image base, no origins
        varint(count + 1) + bytes([op_make_elf_relocs]) + bytes([op_abs32]) * count,  # ops
        varint(0),                                                      # no copy bytes
        varint(count) + bytes(count),                                   # abs32 indexes: all 0
        varint(0),                                                      # no rel32 indexes
        varint(1) + varint(0),                                          # one abs32 label
        varint(0),                                                      # no rel32 labels
        varint(0),                                                      # no copy counts
        b"", b"",
    ])


def relocation_flood():
    """Its diff makes an empty file: the program is refused before it is read."""
    payload = stream_set([relocation_flood_program(8 << 20), raw_diff(0, [], b"", b"")])
    return varint(CONTAINER_MAGIC) + varint(checksum(b"")) + varint(2) + lzma2_block(payload)


def relocation_flood_sized():
    """Its diff makes 1 MiB of zeros, enough room for the program's 512 Ki addresses but not for
    their relocation entries: assembly stops at the limit."""
    size = 1 << 20
    payload = stream_set([relocation_flood_program(512 << 10),
                          raw_diff(size, [(0, size, 0)], b"", bytes(size))])
    return (varint(CONTAINER_MAGIC) + varint(checksum(bytes(size))) + varint(2) +
            lzma2_block(payload))


def lying_checksum(size=64 << 20):
    data = bytes(size)
    return varint(CONTAINER_MAGIC) + varint(checksum(data) ^ 1) + varint(1) + lzma2_block(data)


def malformed_pe():
    """The PE fixture with its base relocation directory at an address no section holds."""
    pe = bytearray(open(os.path.join(EXECUTABLES, "pe32.dll"), "rb").read())
    relocs = int.from_bytes(pe[60:64], "little") + 24 + 96 + 5 * 8
    pe[relocs:relocs + 4] = (0x7FFF0000).to_bytes(4, "little")
    return bytes(pe)


def fuzz_seeds():
    """Seeds in each fuzzer's input format (see the comment at the top of each fuzz_*.cpp)."""
    arm = open(os.path.join(EXECUTABLES, "elf32_arm.so"), "rb").read()
    small_flood = stream_set([relocation_flood_program(4096), raw_diff(0, [], b"", b"")])
    eight = b"ABCDEFGH"
    return {
        # ensemble_patch: mode (even: a patch, odd: a body), old length, old file, the rest.
        "ensemble_patch/many_transformations":
            bytes([0]) + len(arm).to_bytes(4, "little") + arm +
            ensemble_patch(arm, repeated_element_body(arm, 500, 3)),  # ELF_32_ARM
        "ensemble_patch/many_transformations_body":
            bytes([1]) + len(arm).to_bytes(4, "little") + arm + repeated_element_body(arm, 50, 3),
        # lzma2_container: even, the container; odd, a payload with directive (byte >> 1) & 3.
        "lzma2_container/relocation_flood": bytes([0]) + relocation_flood_sized(),
        "lzma2_container/relocation_flood_payload": bytes([1 | 2 << 1]) + small_flood,
        "lzma2_container/lying_checksum": bytes([0]) + lying_checksum(1 << 20),
        "executable/malformed_pe.dll": malformed_pe(),
        # binary_diff: flags (bit 0: header), old length (2 bytes), old data, the diff.
        "binary_diff/seek_outside_old":
            bytes([0]) + len(eight).to_bytes(2, "little") + eight +
            raw_diff(3, [(0, 0, 6), (3, 0, 0)], bytes(3), b""),
        "binary_diff/runs_past_end":
            bytes([0]) + len(eight).to_bytes(2, "little") + eight +
            raw_diff(1, [(1, 0, 0)], bytes(1), b"")[:-1],
    }


def main():
    out_dir = os.path.join(HERE, "inputs")
    os.makedirs(out_dir, exist_ok=True)
    for name, make in [("many_transformations.patch", many_transformations),
                       ("relocation_flood.lzma", relocation_flood),
                       ("relocation_flood_sized.lzma", relocation_flood_sized),
                       ("lying_checksum.lzma", lying_checksum)]:
        data = make()
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")
    for name, data in fuzz_seeds().items():
        with open(os.path.join(CORPUS, name), "wb") as f:
            f.write(data)
        print(f"fuzz/corpus/{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
