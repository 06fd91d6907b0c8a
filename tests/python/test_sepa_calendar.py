"""Bank holidays and due dates of ebics.sepa, checked against independent
calendars (python3-dateutil, python3-holidays) and the system clock under
faketime."""

import datetime
import os
import shutil
import subprocess
import sys
import threading

import pytest

import ebics.sepa  # noqa: F401  (loads the module and its tables)
from ebics import _core

S = _core.sepa
D = datetime.date


@pytest.fixture
def clock():
    def set_now(*args):
        S._set_clock(datetime.datetime(*args))

    yield set_now
    S._set_clock(None)


def test_easter_and_its_feasts_equal_dateutil():
    from dateutil.easter import easter

    for year in range(1583, 5000):
        e = easter(year)
        hol = S.get_bank_holidays(year)
        for offset in (-2, 0, 1, 39, 49, 50, 60):
            assert e + datetime.timedelta(days=offset) in hol, (year, offset)


def test_target2_closing_days_are_holidays():
    import holidays

    for year in range(1995, 2100):
        ours = set(S.get_bank_holidays(year))
        missing = set(holidays.ECB(years=year)) - ours
        assert not missing, (year, sorted(missing))


def test_equals_german_state_holidays_up_to_2018():
    import holidays

    for year in range(1995, 2019):
        union = {D(year, 12, 24), D(year, 12, 31)}
        for prov in holidays.Germany.PROVINCES:
            union |= set(holidays.Germany(prov=prov, years=year))
        assert set(S.get_bank_holidays(year)) == union, year


def test_list_shape_and_cache():
    hol = S.get_bank_holidays(2014)
    assert hol == [D(2014, 1, 1), D(2014, 1, 6), D(2014, 4, 18), D(2014, 4, 20), D(2014, 4, 21), D(2014, 5, 1),
                   D(2014, 5, 29), D(2014, 6, 8), D(2014, 6, 9), D(2014, 6, 19), D(2014, 8, 15), D(2014, 10, 3),
                   D(2014, 10, 31), D(2014, 11, 1), D(2014, 11, 19), D(2014, 12, 24), D(2014, 12, 25),
                   D(2014, 12, 26), D(2014, 12, 31)]
    assert S.get_bank_holidays("2014") is hol
    assert S.get_bank_holidays(2014.9) is hol
    assert S.get_bank_holidays(year=2014) is hol
    assert 2014 in S.holiday_cache and "2014" not in S.holiday_cache
    y2008 = S.get_bank_holidays(2008)
    assert len(y2008) == 19 and y2008.count(D(2008, 5, 1)) == 2
    for bad, exc in (("20x4", ValueError), (None, TypeError), (D(2014, 1, 1), TypeError), (0, ValueError),
                     (10000, ValueError)):
        with pytest.raises(exc):
            S.get_bank_holidays(bad)
    assert 10000 not in S.holiday_cache


def test_cache_under_threads():
    years = list(range(6000, 6200))
    results = [None] * 8

    def worker(i):
        results[i] = [S.get_bank_holidays(y) for y in years]

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results[1:]:
        assert all(a is b for a, b in zip(r, results[0]))


DUE_DATES = [
    # now, lead_days, cutoff, expected
    ((2014, 6, 3, 9, 0), 0, None, D(2014, 6, 3)),
    ((2014, 6, 7, 9, 0), 0, None, D(2014, 6, 10)),
    ((2014, 12, 23, 9, 0), 1, None, D(2014, 12, 29)),
    ((2014, 12, 30, 9, 0), 1, None, D(2015, 1, 2)),
    ((2014, 4, 17, 9, 0), 1, None, D(2014, 4, 22)),
    ((2014, 6, 3, 13, 59, 59), 0, 14, D(2014, 6, 3)),
    ((2014, 6, 3, 14, 0), 0, 14, D(2014, 6, 4)),
    ((2014, 6, 3, 5, 59), 0, 30, D(2014, 6, 4)),
    ((2014, 6, 3, 6, 0), 0, 30, D(2014, 6, 5)),
    ((2014, 6, 3, 0, 0), 0, 24, D(2014, 6, 5)),
    ((2014, 6, 3, 13, 29), 2, 13.5, D(2014, 6, 5)),
    ((2014, 6, 3, 13, 30), 2, 13.5, D(2014, 6, 6)),
    ((2014, 6, 3, 11, 59), 0, 36, D(2014, 6, 4)),
    ((2014, 6, 3, 12, 0), 0, 36, D(2014, 6, 5)),
    ((2014, 6, 3, 23, 0), 0, 0, D(2014, 6, 3)),
    ((2014, 6, 3, 23, 0), 0, None, D(2014, 6, 3)),
    ((2014, 6, 3, 9, 0), -1, None, None),
]


@pytest.mark.parametrize("now,lead,cutoff,expected", DUE_DATES)
def test_due_dates(clock, now, lead, cutoff, expected):
    clock(*now)
    assert S.get_due_date(lead, cutoff) == expected
    assert S.get_due_date(lead_days=lead, cutoff=cutoff) == expected


def test_due_date_errors(clock):
    clock(2014, 6, 3, 9, 0)
    with pytest.raises(TypeError):
        S.get_due_date(0, "14")
    with pytest.raises(TypeError):
        S.get_due_date("1")
    # A fractional lead time counts past 0 and ends without a date.
    assert S.get_due_date(0.5) is None and S.get_due_date(float("nan")) is None
    assert S.get_due_date(2.0) == D(2014, 6, 5)
    with pytest.raises(OverflowError):
        S.get_due_date(float("inf"))
    clock(9999, 12, 31, 9, 0)
    with pytest.raises(OverflowError):
        S.get_due_date(1)


@pytest.mark.skipif(shutil.which("faketime") is None, reason="faketime is installed by scripts/setup")
@pytest.mark.not_sanitized(reason="libfaketime and ASan's interceptors deadlock at start-up")
@pytest.mark.parametrize("now,lead,cutoff,expected", [DUE_DATES[i] for i in (3, 6, 11, 13)])
def test_due_dates_on_the_system_clock(now, lead, cutoff, expected):
    stamp = "%04d-%02d-%02d %02d:%02d:%02d" % (tuple(now) + (0,) * (6 - len(now)))
    code = ("import ebics.sepa; from ebics import _core; "
            "print(_core.sepa.get_due_date(%r, %r))" % (lead, cutoff))
    env = dict(os.environ, TZ="Europe/Berlin")
    # The stamp is Berlin time; faketime reads it in the process's zone.
    proc = subprocess.run(["faketime", "-f", "@" + stamp, sys.executable, "-c", code], capture_output=True,
                          text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str(expected)
