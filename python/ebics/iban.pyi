"""IBAN and BIC: checks, parsing and creation, with the optional bank-data
package Ledgerix for German bank codes and the SEPA clearing directory."""

from typing import Literal, overload

_Text = str | bytes

__all__ = [
    "check_iban",
    "create_iban",
    "check_bic",
    "get_bic",
    "parse_iban",
    "get_bankname",
]

# The bank-data package's version text, None without the package.
Ledgerix_version: str | None

def check_iban(iban: _Text | None, bic: _Text | None = None, country: _Text | None = None,
               sepa: object = False) -> bool:
    """Whether `iban` is valid; with `bic` and `country` also whether
    they fit it, and with `sepa` whether the holder's or the BIC's
    country takes part in SEPA (which needs a BIC or a country)."""

@overload
def create_iban(bankcode: _Text | int, account: _Text | int, bic: Literal[False] = False) -> str: ...
@overload
def create_iban(bankcode: _Text | int, account: _Text | int, bic: Literal[True]) -> tuple[str, str]: ...
@overload
def create_iban(bankcode: _Text | int, account: _Text | int, bic: object = False) -> str | tuple[str, str]:
    """The IBAN of a German bank code and account number, or the pair
    (IBAN, BIC) when `bic` is true. Needs Ledgerix."""

def check_bic(bic: _Text | None, country: _Text | None = None, scl: object = False) -> bool:
    """Whether `bic` is valid, of `country` if given, and listed in
    the SEPA clearing directory if `scl` is true (for the scheme that
    `scl` names if it is a text; needs Ledgerix)."""

def get_bic(iban: _Text) -> str:
    """The BIC of a German IBAN's bank. Needs Ledgerix."""

def parse_iban(iban: _Text) -> tuple[str, str, str, str]:
    """The tuple (country code, check digits, bank code, account)."""

def get_bankname(iban_or_bic: _Text) -> str:
    """The bank name of a German IBAN, or of a BIC (11 characters or
    fewer) from the SEPA clearing directory. Needs Ledgerix."""
