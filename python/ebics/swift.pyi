"""This module defines functions to parse SWIFT messages."""

from typing import Any, overload

__all__ = [
    "parse_mt940",
    "SWIFTParserError",
]

@overload
def parse_mt940(data: str) -> list[dict[str, Any]]: ...
@overload
def parse_mt940(data: bytes | bytearray | memoryview) -> list[dict[str, Any]]:
    """Parses a SWIFT message of type MT940 or MT942.

    data: The SWIFT message (bytes or str).

    Returns a list of bank account statements as dictionaries, with
    all SEPA fields extracted. Texts are of the same kind as `data`.

    Statement keys: order_reference, reference, bankcode, account, number,
    balance_open, balance_close, balance_booked, balance_noted,
    transactions. Transaction keys: valuta, date, amount, reversal,
    booking_key, reference, bank_reference, amount_original, charges,
    gvcode, booking_text, primanota, bankcode, account, textkey, name,
    purpose, sepa (dictionary of SEPA fields, str keys). Amounts are
    decimal.Decimal, dates datetime.date.
    """

class SWIFTParserError(Exception):
    """SWIFT parser returned an error."""
