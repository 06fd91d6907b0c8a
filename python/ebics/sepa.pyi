"""This module defines functions and classes to work with SEPA."""

import datetime
from typing import Any, Iterator

_Text = str | bytes
_Date = datetime.date | datetime.datetime
_DueDate = None | int | _Text | _Date

__all__ = [
    "MandateManager",
    "Mandate",
    "Account",
    "SEPATransaction",
    "SEPACreditTransfer",
    "SEPADirectDebit",
]

# The code tables; the host may change them, the checks read them at each use.
CATEGORY_PURPOSE_CODES: dict[str, str]
EXTERNAL_PURPOSE_CODES: dict[str, str]
MANDATE_TEMPLATES: dict[str, dict[str, str]]

class MandateManager:
    """SEPA mandate manager (not available yet)."""

    def __init__(self, *args: Any, **kwargs: Any) -> None: ...

class Mandate:
    """SEPA mandate class."""

    def __init__(self, path: Any) -> None: ...
    @property
    def mref(self) -> str: ...
    @property
    def signed(self) -> _Date | None: ...
    @property
    def recurrent(self) -> bool | None: ...
    @property
    def b2b(self) -> bool | None: ...
    @property
    def cid(self) -> str | None: ...
    @property
    def created(self) -> _Date | None: ...
    @property
    def modified(self) -> _Date | None: ...
    @property
    def executed(self) -> _Date | None: ...
    @property
    def closed(self) -> bool | None: ...
    @property
    def debtor(self) -> Account | None: ...
    @property
    def creditor(self) -> Account | None: ...
    @property
    def pdf_path(self) -> str | None: ...
    first: bool
    last: bool
    sequence_type: str
    def is_valid(self) -> bool: ...

class Account:
    """Account class"""

    def __init__(self, iban: Any, name: _Text, country: _Text | None = None, city: _Text | None = None,
                 postcode: _Text | None = None, street: _Text | None = None) -> None: ...
    @property
    def iban(self) -> str: ...
    @property
    def bic(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def country(self) -> str | None: ...
    @property
    def city(self) -> str | None: ...
    @property
    def postcode(self) -> str | None: ...
    @property
    def street(self) -> str | None: ...
    ultimate_name: str | None
    cid: str | None
    @property
    def mandate(self) -> Mandate | None: ...
    def set_ultimate_name(self, name: _Text | None) -> None: ...
    def set_creditor_id(self, cid: _Text | None) -> None: ...
    def set_mandate(self, mref: _Text, signed: _Text | _Date, first: object, last: object) -> Mandate: ...

class SEPATransaction:
    """The SEPATransaction class"""

    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    @property
    def id(self) -> str: ...
    @property
    def account(self) -> Account: ...
    @property
    def amount(self) -> float: ...
    @property
    def purpose(self) -> str: ...
    @property
    def due_date(self) -> datetime.date: ...
    @property
    def kref(self) -> str: ...
    @property
    def eref(self) -> Any: ...
    @property
    def ext_purpose(self) -> Any: ...
    @property
    def ultimate_name(self) -> Any: ...

# The payment-information block of one KREF (internal to the module; a
# document's iteration yields them).
class _SEPATransactionList:
    @property
    def kref(self) -> str: ...
    @property
    def due_date(self) -> datetime.date: ...
    @property
    def modality(self) -> str: ...
    def count(self) -> int: ...
    def total(self) -> float: ...
    def __iter__(self) -> Iterator[SEPATransaction]: ...
    def __len__(self) -> int: ...

# The common base of both documents (internal to the module).
class _SEPADocument:
    @property
    def type(self) -> str:
        """The document type (read-only)."""
    @property
    def message_id(self) -> str:
        """The message id of this document (read-only)."""
    @property
    def account(self) -> Account:
        """The local account (read-only)."""
    @property
    def cutoff(self) -> Any:
        """The cut-off time of the local bank (read-only)."""
    @property
    def batch(self) -> Any:
        """Flag if batch mode is enabled (read-only)."""
    @property
    def cat_purpose(self) -> str | None:
        """The category purpose (read-only)."""
    scl_check: bool
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[_SEPATransactionList]: ...
    def send(self, ebics: Any) -> str | None:
        """Sends the SEPA document using the passed EBICS instance."""

class SEPACreditTransfer(_SEPADocument):
    """SEPACreditTransfer class"""

    NAMESPACE: str
    def __init__(self, account: Account, cutoff: float | None = 14, batch: object = True,
                 cat_purpose: str | None = None, priority: _Text = "NORM") -> None: ...
    @property
    def priority(self) -> str:
        """The credit transfer priority (read-only)."""
    def add_transaction(self, account: Account, amount: float, purpose: _Text | None, eref: _Text | None = None,
                        ext_purpose: str | None = None, due_date: _DueDate = None) -> SEPATransaction: ...
    def render(self) -> bytes:
        """Renders the SEPACreditTransfer document and returns it as XML."""

class SEPADirectDebit(_SEPADocument):
    """SEPADirectDebit class"""

    NAMESPACE: str
    def __init__(self, type: _Text, account: Account, cutoff: float | None = 36, batch: object = True,
                 cat_purpose: str | None = None) -> None: ...
    def add_transaction(self, account: Account, amount: float, purpose: _Text | None, eref: _Text | None = None,
                        ext_purpose: str | None = None, due_date: _DueDate = None) -> SEPATransaction: ...
    def render(self) -> bytes:
        """Renders the SEPADirectDebit document and returns it as XML."""
