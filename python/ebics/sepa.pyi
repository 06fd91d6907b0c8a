"""ebics.sepa"""

from typing import Any

__all__ = [
    "SEPACreditTransfer",
    "SEPADirectDebit",
]

class SEPACreditTransfer:
    """SEPA credit transfer document (not available yet)."""

    def __init__(self, *args: Any, **kwargs: Any) -> None: ...

class SEPADirectDebit:
    """SEPA direct debit document (not available yet)."""

    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
