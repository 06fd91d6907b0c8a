"""pytest fixtures: `bank` (HTTP) and `tls_bank` (HTTPS), each a started TestBank."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ebicsbank import TestBank  # noqa: E402


@pytest.fixture
def bank():
    with TestBank() as b:
        yield b


@pytest.fixture
def tls_bank():
    with TestBank(tls=True) as b:
        yield b
