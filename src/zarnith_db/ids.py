"""The store's id rule, for ids given as text.

Trace, span and session ids are unsigned 64-bit numbers. A text id that is
an unsigned decimal is that number; any other text is its 64-bit FNV-1a
hash. OTLP ids are hexadecimal: their last 16 digits are the id.
"""

from __future__ import annotations

from typing import Union

__all__ = ["MAX_ID", "fnv1a64", "id_of", "hex_id"]

MAX_ID = (1 << 64) - 1
_FNV_OFFSET = 0xCBF29CE484222325
_FNV_PRIME = 0x100000001B3


def fnv1a64(data: Union[str, bytes]) -> int:
    """The 64-bit FNV-1a hash of ``data`` (text is hashed as UTF-8)."""
    h = _FNV_OFFSET
    for byte in data.encode() if isinstance(data, str) else data:
        h = ((h ^ byte) * _FNV_PRIME) & MAX_ID
    return h


def _decimal(text: str) -> Union[int, None]:
    digits = text[1:] if text.startswith("+") else text
    if not digits or not all("0" <= c <= "9" for c in digits):
        return None
    value = int(digits)
    return value if value <= MAX_ID else None


def id_of(value: Union[int, str]) -> int:
    """The numeric id the store uses for ``value``, an id as it was ingested:
    a number, decimal text, or any other text (hashed)."""
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError(f"an id is an int or a str, not {type(value).__name__}")
    if isinstance(value, int):
        if not 0 <= value <= MAX_ID:
            raise ValueError(f"id out of the unsigned 64-bit range: {value}")
        return value
    number = _decimal(value)
    return number if number is not None else fnv1a64(value)


def hex_id(text: str) -> int:
    """The id of an OTLP hexadecimal trace or span id (its low 64 bits)."""
    return int(text.strip()[-16:] or "0", 16)
