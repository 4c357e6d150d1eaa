"""Where the filter and rollup read models keep their parts: the catalog of
a model's part directory and the part files it lists; and the varints of
the text index's part files."""

import os
import struct


def catalog_parts(data_dir, model):
    """([(number, first LSN, last LSN, rows)], covered LSN) of the catalog of
    `model` ("filter" or "rollup")."""
    with open(os.path.join(data_dir, model, "catalog.dat"), "rb") as f:
        b = f.read()
    magic, version, _next, covered, _sig, count = struct.unpack_from("<IIQQQQ", b, 0)
    assert (magic, version) == (0x4350525A, 1)
    return [struct.unpack_from("<QQQQ", b, 40 + 32 * i) for i in range(count)], covered


def largest_part(data_dir, model):
    """The path, relative to the data directory, of the part of `model` that
    holds the most rows."""
    parts, _ = catalog_parts(data_dir, model)
    number = max(parts, key=lambda p: p[3])[0]
    return os.path.join(model, f"part-{number}.dat")


def varint(b, at):
    """An unsigned LEB128 varint at `at`: (value, offset after it)."""
    value = shift = 0
    while True:
        byte = b[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at
