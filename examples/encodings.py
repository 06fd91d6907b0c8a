"""What the foundation offers: checksums, base 36 and the key block layout."""
from ebics._utils import mod97_check_digit, b36encode, block_format, parse_iso8601

iban = "DE89370400440532013000"
print("IBAN", iban, "mod 97:", mod97_check_digit(iban[4:] + iban[:4]))
print("base 36 of 2**64:", b36encode(2 ** 64))
print("due date:", parse_iso8601("2026-12-24"))
print(block_format("c3a5f0" * 11, 2, " ", 48, "0"))
