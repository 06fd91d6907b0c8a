"""This module defines functions and classes to work with SEPA."""

import datetime
import os
from typing import Any, Iterator

__all__ = [
    "MandateManager",
    "Mandate",
    "Account",
    "SEPATransaction",
    "SEPACreditTransfer",
    "SEPADirectDebit",
]

_Text = str | bytes
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_Date = datetime.date | datetime.datetime
_DueDate = None | int | _Text | _Date

# Tables the host may read and change; the module reads them at each use.
CATEGORY_PURPOSE_CODES: dict[str, str]
EXTERNAL_PURPOSE_CODES: dict[str, str]
MANDATE_TEMPLATES: dict[str, dict[str, str]]

class MandateManager:
    """SEPA mandate manager (beta: not meant for production use yet)."""

    def __init__(self, path: _Path, account: Account) -> None:
        """Opens the store of a creditor, creating it when nothing is at path.

        :param path: The directory where all mandates are stored.
        :param account: The creditor account with its creditor identifier."""
    @property
    def path(self) -> str:
        """The path where all mandates are stored (read-only)."""
    @property
    def account(self) -> Account:
        """The creditor account (read-only)."""
    @property
    def scl_check(self) -> bool:
        """Whether a new mandate's debtor BIC is checked against the SEPA clearing directory."""
    @scl_check.setter
    def scl_check(self, value: object) -> None: ...
    def get_mandate(self, mref: _Text) -> Mandate:
        """Returns the stored mandate of a reference."""
    def get_account(self, mref: _Text) -> Account | None:
        """Returns the debtor account of a stored mandate, with the mandate."""
    def get_pdf(self, mref: _Text, save_as: _Path | None = None) -> bytes:
        """Returns the mandate's PDF without its metadata line."""
    def add_mandate(
        self,
        account: Account,
        mref: _Text | None = None,
        signature: _Text | None = None,
        recurrent: bool = True,
        b2b: bool = False,
    ) -> str:
        """Adds a new SEPA mandate and returns its reference."""
    def sign_mandate(
        self,
        document: _Path,
        mref: _Text | None = None,
        signed: datetime.date | str | None = None,
    ) -> str:
        """Updates a SEPA mandate with a signed document."""
    def update_mandate(
        self,
        mref: _Text,
        executed: datetime.date | str | bool | None = None,
        closed: object = None,
    ) -> None:
        """Records an execution or the closing of a mandate."""
    def archive_mandates(self, zipfile: _Path) -> None:
        """Archives all closed mandates into a ZIP file (not available)."""

class Mandate:
    """SEPA mandate class."""

    def __init__(self, path: _Path | dict[str, Any]) -> None:
        """Initializes the SEPA mandate instance.

        :param path: The path to a SEPA PDF file."""
    @property
    def mref(self) -> str:
        """The mandate reference (read-only)."""
    @property
    def signed(self) -> datetime.date | None:
        """The date of signature (read-only)."""
    @property
    def recurrent(self) -> bool | None:
        """Flag if it is a recurrent mandate (read-only)."""
    @property
    def b2b(self) -> bool | None:
        """Flag if it is a B2B mandate (read-only)."""
    @property
    def cid(self) -> str | None:
        """The creditor id (read-only)."""
    @property
    def created(self) -> datetime.date | None:
        """The creation date (read-only)."""
    @property
    def modified(self) -> datetime.date | None:
        """The last modification date (read-only)."""
    @property
    def executed(self) -> datetime.date | None:
        """The last execution date (read-only)."""
    @property
    def closed(self) -> bool | None:
        """Flag if the mandate is closed (read-only)."""
    @property
    def debtor(self) -> Account | None:
        """The debtor account (read-only)."""
    @property
    def creditor(self) -> Account | None:
        """The creditor account (read-only)."""
    @property
    def pdf_path(self) -> str | None:
        """The path to the PDF file (read-only)."""
    @property
    def first(self) -> bool:
        """Flag if the mandate is used the first time.
        A change adjusts the sequence type."""
    @first.setter
    def first(self, value: object) -> None: ...
    @property
    def last(self) -> bool:
        """Flag if the mandate is used the last time.
        A change adjusts the sequence type."""
    @last.setter
    def last(self, value: object) -> None: ...
    @property
    def sequence_type(self) -> str:
        """The sequence type: OOFF, FRST, FNAL or RCUR.
        A change adjusts first and last."""
    @sequence_type.setter
    def sequence_type(self, value: _Text) -> None: ...
    def is_valid(self) -> bool:
        """Checks if this SEPA mandate is still valid."""

class Account:
    """Account class"""

    def __init__(self, iban: _Text | tuple[_Text, _Text | None], name: _Text, country: _Text | None = None,
                 city: _Text | None = None, postcode: _Text | None = None, street: _Text | None = None) -> None:
        """Initializes the account instance."""
    @property
    def iban(self) -> str:
        """The IBAN of this account (read-only)."""
    @property
    def bic(self) -> str:
        """The BIC of this account (read-only)."""
    @property
    def name(self) -> str:
        """The name of the account holder (read-only)."""
    @property
    def country(self) -> str | None:
        """The country of the account holder (read-only)."""
    @property
    def city(self) -> str | None:
        """The city of the account holder (read-only)."""
    @property
    def postcode(self) -> str | None:
        """The postcode of the account holder (read-only)."""
    @property
    def street(self) -> str | None:
        """The street of the account holder (read-only)."""
    @property
    def ultimate_name(self) -> str | None:
        """The ultimate name used for SEPA transactions."""
    @ultimate_name.setter
    def ultimate_name(self, value: _Text | None) -> None: ...
    @property
    def cid(self) -> str | None:
        """The creditor id of the account holder."""
    @cid.setter
    def cid(self, value: _Text | None) -> None: ...
    @property
    def mandate(self) -> Mandate | None:
        """The assigned mandate (read-only)."""
    def set_ultimate_name(self, name: _Text | None) -> None:
        """Sets the ultimate name used for SEPA transactions and by
        the :class:`MandateManager`."""
    def set_creditor_id(self, cid: _Text | None) -> None:
        """Sets the creditor id of the account holder, required by
        SEPA direct debits and the :class:`MandateManager`."""
    def set_mandate(self, mref: _Text, signed: datetime.date | _Text, first: object, last: object) -> Mandate:
        """Sets the SEPA mandate of this account."""

class SEPATransaction:
    """The SEPATransaction class

    This class cannot be instantiated directly. An instance is returned
    by the method :func:`add_transaction` of a SEPA document instance."""

    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    @property
    def id(self) -> str:
        """The unique id of this transaction (read-only)."""
    @property
    def account(self) -> Account:
        """The remote account (read-only)."""
    @property
    def amount(self) -> float:
        """The transaction amount in EUR (read-only)."""
    @property
    def purpose(self) -> str:
        """The transaction purpose (read-only)."""
    @property
    def due_date(self) -> datetime.date:
        """The appointed due date (read-only)."""
    @property
    def kref(self) -> str:
        """The customer reference KREF (read-only)."""
    @property
    def eref(self) -> str | None:
        """The end-to-end reference EREF (read-only)."""
    @property
    def ext_purpose(self) -> str | None:
        """The external purpose code (read-only)."""
    @property
    def ultimate_name(self) -> str | None:
        """The ultimate name of the **local** account (read-only)."""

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
