"""ebics.datev: DATEV data-exchange files (KNE, Postversanddateien)."""

import datetime
import os
from typing import Any, ClassVar

__all__ = [
    "DatevKNE",
]

_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

class DatevKNE:
    """The DatevKNE class (Postversanddateien)

    :param adviserid: DATEV number of the accountant (Beraternummer),
        a numeric value up to 7 digits.
    :param advisername: DATEV name of the accountant (Beratername),
        an alphanumeric value up to 9 characters.
    :param clientid: DATEV number of the client (Mandantennummer),
        a numeric value up to 5 digits.
    :param dfv: The DFV label (DFV-Kennzeichen). Usually the initials
        of the client name (2 characters).
    :param kne: Length of G/L account numbers (Sachkonten), 4 (default)
        to 8; subledger account numbers are one digit longer.
    :param mediumid: The medium id up to 3 digits.
    :param password: The password registered at DATEV, usually left empty.
    """

    def __init__(self, adviserid: Any, advisername: Any, clientid: Any, dfv: Any = "", kne: Any = 4,
                 mediumid: Any = 1, password: Any = "") -> None: ...
    @property
    def adviserid(self) -> str:
        """Datev adviser number (read-only)"""
    @property
    def advisername(self) -> str:
        """Datev adviser name (read-only)"""
    @property
    def clientid(self) -> str:
        """Datev client number (read-only)"""
    @property
    def dfv(self) -> str:
        """Datev DFV label (read-only)"""
    @property
    def kne(self) -> int:
        """Length of accounting numbers (read-only)"""
    @property
    def mediumid(self) -> str:
        """Data medium id (read-only)"""
    @property
    def password(self) -> str:
        """Datev password (read-only)"""
    def add(self, inputinfo: Any = "", accountingno: Any = None, **data: Any) -> None:
        """Adds a new accounting entry (an accounting record, or debtor and
        creditor core data with `account` and `name1`). Each entry goes to
        the data file of its inputinfo, accounting number, booking year and
        entry type."""
    def as_dict(self) -> dict[str, bytes]:
        """Generates the DATEV files and returns them as a dictionary of
        file names and file data."""
    def save(self, path: _Path) -> None:
        """Generates and saves all DATEV files: into a ZIP archive when the
        path ends with ".zip", into a folder otherwise. Nothing is written
        over anything that exists."""

class _DataFile:
    """One DATEV data file (ED000nn) of a DatevKNE delivery."""

    _PARAMS: ClassVar[dict[str, set[str]]]
    def __init__(self, datev: DatevKNE, year: Any, accountingno: Any, inputinfo: Any = "") -> None: ...
    @property
    def year(self) -> int:
        """Accounting year (read-only)."""
    @property
    def accountingno(self) -> int:
        """Accounting number (read-only)."""
    @property
    def inputinfo(self) -> bytes:
        """Inputinfo string (read-only)."""
    @property
    def date_min(self) -> datetime.date | None:
        """Date from (read-only)."""
    @property
    def date_max(self) -> datetime.date | None:
        """Date to (read-only)."""
    @property
    def total(self) -> float:
        """Total amount (read-only)."""
    def __len__(self) -> int:
        """The number of entries."""
    def _finalize_block(self, index: int = -1) -> None: ...
    def _write(self, *args: bytes) -> None: ...
    def _prepare_text(self, text: str | bytes, length: Any = None) -> bytes: ...
    def _text_field(self, tag: str | bytes, value: Any, length: Any = None) -> bytes: ...
    def _field(self, tag: str | bytes, value: Any, length: Any = None) -> bytes: ...
    def _numeric_field(self, tag: str | bytes, value: Any, factor: Any = 100) -> bytes: ...
    def add(self, **data: Any) -> None:
        """Adds one entry to this file."""
    def read(self) -> bytes:
        """The file's data."""
