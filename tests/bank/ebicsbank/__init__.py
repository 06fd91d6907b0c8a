"""The project's loopback EBICS H004 test bank (see tests/bank/README.md)."""

from . import fixtures
from .codes import Refusal
from .server import FAULTS, BankError, TestBank

__all__ = ["TestBank", "BankError", "FAULTS", "Refusal", "fixtures"]
