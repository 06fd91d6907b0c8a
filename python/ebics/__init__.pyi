"""Business banking for Germany and the SEPA area: EBICS H004, SEPA payments
and mandates, IBAN/BIC, MT940/MT942 and DATEV KNE, on a native core."""

import logging
import types
from typing import Callable, TypeVar

_T = TypeVar("_T")

__version__: str
__all__: list[str]

logger: logging.Logger
# The package's modules by name, as the loading steps registered them.
ebics_modules: dict[str, types.ModuleType]

def public(obj: _T) -> _T | None:
    """Publishes `obj` in the package module that its ``__module__`` names:
    sets it as the module attribute of its name, names it (and the methods
    of a class body) after that attribute, and lists a name without a
    leading underscore in the module's ``__all__``. Returns `obj`, or None
    for an object of another package."""
