"""Package loading: log records, the module registry and the export rule."""
import json
import types

import pytest

from conftest import run_python

MODULES = ["ebics._utils", "ebics.client", "ebics.iban", "ebics.swift", "ebics.sepa", "ebics.datev"]

CAPTURE = r"""
import json, logging
records = []
class H(logging.Handler):
    def emit(self, r):
        records.append([r.name, r.levelno, r.msg, list(r.args) if isinstance(r.args, tuple) else r.args])
root = logging.getLogger()
root.addHandler(H())
root.setLevel(logging.DEBUG)
"""


def test_import_logs_version_package_and_modules_once():
    code = CAPTURE + r"""
import ebics
import ebics.datev, ebics._utils, ebics.swift
import ebics, ebics.datev
import importlib; importlib.import_module("ebics.datev")
print(json.dumps([r for r in records if r[0].startswith("ebics")]))
"""
    recs = json.loads(run_python(code).stdout)
    assert recs[0] == ["ebics", 20, "Norvane version %s", ["2.1.2"]]
    assert recs[1] == ["ebics", 10, "load package %s", ["ebics"]]
    loads = [r for r in recs if r[2] == "load module %s"]
    assert ["ebics.datev", 10, "load module %s", ["ebics.datev"]] in loads
    assert ["ebics.swift", 10, "load module %s", ["ebics.swift"]] in loads
    # _utils logs nothing, and nothing is logged twice.
    assert not any(r[0] == "ebics._utils" for r in recs)
    assert len(recs) == len({json.dumps(r) for r in recs})


def test_every_module_loads_and_logs_its_name():
    code = CAPTURE + r"""
import importlib
for name in %r:
    importlib.import_module(name)
print(json.dumps([r for r in records if r[2] == "load module %%s"]))
""" % (MODULES,)
    recs = json.loads(run_python(code).stdout)
    assert sorted(r[0] for r in recs) == sorted(m for m in MODULES if m != "ebics._utils")
    for name, level, msg, args in recs:
        assert level == 10 and args == [name]


def test_registry_starts_with_the_root_and_grows():
    code = r"""
import json, ebics
first = sorted(ebics.ebics_modules)
import ebics._utils
print(json.dumps([first, sorted(ebics.ebics_modules),
                  ebics.ebics_modules["ebics"] is ebics,
                  ebics.ebics_modules["ebics._utils"] is ebics._utils]))
"""
    first, later, root_ok, utils_ok = json.loads(run_python(code).stdout)
    assert first == ["ebics"]
    assert later == ["ebics", "ebics._utils"]
    assert root_ok and utils_ok


def test_root_namespace():
    import ebics
    assert ebics.__version__ == "2.1.2"
    assert ebics.__all__ == []
    # The root's initialisation function removed itself.
    assert "__init__" not in vars(ebics)
    assert callable(ebics.public) and ebics.logger.name == "ebics"


@pytest.fixture
def fake_module():
    import ebics
    mod = types.ModuleType("ebics.fake")
    mod.__all__ = []
    ebics.ebics_modules["ebics.fake"] = mod
    yield mod
    del ebics.ebics_modules["ebics.fake"]


def _function(name, module):
    def f():
        return name
    f.__name__ = name
    f.__module__ = module
    return f


def test_public_rules(fake_module):
    from ebics import public

    f = _function("visible", "ebics.fake")
    assert public(f) is f
    assert fake_module.visible is f and fake_module.__all__ == ["visible"]

    hidden = _function("_hidden", "ebics.fake")
    assert public(hidden) is hidden
    assert fake_module._hidden is hidden and "_hidden" not in fake_module.__all__

    # The same name twice is listed twice.
    assert public(f) is f
    assert fake_module.__all__ == ["visible", "visible"]

    class Klass(object):
        pass
    Klass.__module__ = "ebics.fake"
    assert public(Klass) is Klass and fake_module.__all__[-1] == "Klass"


@pytest.mark.parametrize("obj", [
    _function("foreign", "json"),           # a module that is not registered
    _function("nowhere", "ebics.nothing"),  # unregistered module of the package
    json.dumps,                             # a real foreign function
    42,                                     # no __name__ but a __module__? ints have neither
])
def test_public_refuses_foreign_objects(obj, fake_module):
    from ebics import public
    assert public(obj) is None
    assert fake_module.__all__ == []


def test_public_refuses_registered_module_outside_the_package():
    import ebics
    from ebics import public
    other = types.ModuleType("other.mod")
    other.__all__ = []
    ebics.ebics_modules["other.mod"] = other
    try:
        assert public(_function("x", "other.mod")) is None
        assert other.__all__ == [] and not hasattr(other, "x")
    finally:
        del ebics.ebics_modules["other.mod"]


def test_public_lets_a_missing_name_propagate(fake_module):
    from ebics import public

    class NoName(object):
        __module__ = "ebics.fake"

    with pytest.raises(AttributeError):
        public(NoName())

    # Only a missing module attribute or an unknown module name means "not ours".
    class OddModule(object):
        __module__ = ["ebics.fake"]
        __name__ = "odd"

    with pytest.raises(TypeError):
        public(OddModule())
    assert fake_module.__all__ == []


def test_utils_publishes_only_its_names():
    import ebics._utils as u
    expected = ["bytes_to_long", "long_to_bytes", "mod97_check_digit", "b36encode", "b36decode",
                "iso_timestamp", "parse_iso8601", "block_format", "prettify_xml", "ElementBase",
                "Element", "XML", "ElementMaker", "LockFile", "FPDF"]
    # Published in the fixed order (subsystems not built yet leave gaps).
    assert u.__all__ == [n for n in expected if n in u.__all__]
    for name in ("bytes_to_long", "mod97_check_digit", "block_format", "LockFile"):
        assert name in u.__all__
    for name in ("ASCII_CHARS", "lookup", "parser", "os", "time", "json", "base64", "textwrap",
                 "etree", "_core", "_u"):
        assert not hasattr(u, name), name
    assert u.__load__.__module__ == "ebics._utils"
    plain = {n for n in vars(u) if not n.startswith("__")}
    assert plain == set(u.__all__)


def test_every_published_name_belongs_to_its_module():
    import importlib
    for name in MODULES:
        mod = importlib.import_module(name)
        for attr in mod.__all__:
            assert getattr(mod, attr).__module__ == name, (name, attr)


def test_published_names_carry_their_module_and_plain_qualified_names():
    import importlib
    import types
    for name in ("_utils", "client", "iban", "swift", "sepa", "datev"):
        module = importlib.import_module("ebics." + name)
        for attr in module.__all__:
            obj = getattr(module, attr)
            if not hasattr(obj, "__qualname__"):
                continue
            assert (obj.__module__, obj.__qualname__) == (module.__name__, attr)
            if isinstance(obj, type) and obj.__module__ == module.__name__:
                for key, value in vars(obj).items():
                    if not (isinstance(value, types.FunctionType) and value.__name__ == key):
                        continue
                    # Methods of a class body are named after the class (a
                    # method shared from another class keeps that class's
                    # name); functions a factory made keep their own.
                    owner, _, method = value.__qualname__.rpartition(".")
                    if "<locals>" in owner:
                        assert not owner.endswith("." + attr), value.__qualname__
                    else:
                        assert method == key and getattr(module, owner).__dict__[key] is value
