"""Run-time signatures against the type stubs.

Every public function, class and method of the published modules must have
a signature that inspect reads, with the stub's parameter names, kinds and
defaults, so that help(), IDEs and the stubs cannot drift apart."""

import ast
import importlib
import inspect
import os
import pydoc

import pytest

MODULES = ["ebics", "ebics._utils", "ebics.client", "ebics.iban", "ebics.swift",
           "ebics.sepa", "ebics.datev"]

_NO_DEFAULT = inspect.Parameter.empty
_SOME_DEFAULT = object()   # a stub default that is not a literal


def _stub_tree(module):
    path = os.path.join(os.path.dirname(module.__file__), "__init__.pyi"
                        if module.__name__ == "ebics" else
                        module.__name__.rpartition(".")[2] + ".pyi")
    with open(path, encoding="utf-8") as f:
        return ast.parse(f.read(), path)


def _decorators(node):
    return {d.id if isinstance(d, ast.Name) else getattr(d, "attr", None) for d in node.decorator_list}


def _stub_params(fn, drop_first=False):
    """The stub function's parameters as (name, kind, default) triples."""
    a = fn.args
    P = inspect.Parameter
    out = []
    positional = [(x, P.POSITIONAL_ONLY) for x in a.posonlyargs] + [(x, P.POSITIONAL_OR_KEYWORD) for x in a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for (arg, kind), default in zip(positional, defaults):
        out.append((arg.arg, kind, _literal(default)))
    if a.vararg:
        out.append((a.vararg.arg, P.VAR_POSITIONAL, _NO_DEFAULT))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, P.KEYWORD_ONLY, _literal(default)))
    if a.kwarg:
        out.append((a.kwarg.arg, P.VAR_KEYWORD, _NO_DEFAULT))
    return out[1:] if drop_first else out


def _literal(node):
    if node is None:
        return _NO_DEFAULT
    try:
        return ast.literal_eval(node)
    except ValueError:
        return _SOME_DEFAULT


def _runtime_params(obj):
    params = inspect.signature(obj).parameters.values()
    # The native callables' signatures name no binding types.
    if not isinstance(obj, (type(_runtime_params), type)) or isinstance(obj, type) and not _python_init(obj):
        assert all(p.annotation is inspect.Parameter.empty for p in params), inspect.signature(obj)
    return [(p.name, p.kind, p.default) for p in params]


def _python_init(cls):
    return any(isinstance(vars(k).get("__init__"), type(_python_init)) for k in cls.__mro__)


def _same(runtime, stub):
    if len(runtime) != len(stub):
        return False
    for (rn, rk, rd), (sn, sk, sd) in zip(runtime, stub):
        if rk != sk or rn != sn and rk not in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD):
            return False
        if sd is _SOME_DEFAULT:
            if rd is _NO_DEFAULT:
                return False
        elif not (rd is sd or (type(rd) is type(sd) and rd == sd)):
            return False
    return True


def _own_members(cls):
    """Members a class of the package defines, itself or through a base of
    the package (the native bases in ebics._core), not those of builtins."""
    names = {}
    for klass in reversed(cls.__mro__):
        if not (klass.__module__ or "").startswith("ebics"):
            continue
        for name, value in vars(klass).items():
            names[name] = value
    return names


def _stub_methods(cls, stubs):
    """The stub class's methods, with those of its bases in the same stub."""
    methods = {}
    for base in cls.bases:
        if isinstance(base, ast.Name) and base.id in stubs:
            methods.update(_stub_methods(stubs[base.id], stubs))
    methods.update((n.name, n) for n in cls.body if isinstance(n, ast.FunctionDef))
    return methods


def _cases():
    cases = []
    for modname in MODULES:
        module = importlib.import_module(modname)
        stubs = {n.name: n for n in _stub_tree(module).body
                 if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
        for name in module.__all__:
            stub = stubs.get(name)
            methods = _stub_methods(stub, stubs) if isinstance(stub, ast.ClassDef) else None
            cases.append((modname, name, stub, methods))
    return cases


CASES = _cases()


@pytest.mark.parametrize("modname,name,stub,methods", CASES, ids=["%s.%s" % c[:2] for c in CASES])
def test_signature_matches_stub(modname, name, stub, methods):
    obj = getattr(importlib.import_module(modname), name)
    if not callable(obj):
        return
    assert stub is not None, "%s.%s has no stub" % (modname, name)
    problems = []

    if isinstance(stub, ast.FunctionDef):
        if not _same(_runtime_params(obj), _stub_params(stub)):
            problems.append("%s%s, stub %s" % (name, inspect.signature(obj), _stub_params(stub)))
    else:
        init = methods.get("__init__") or methods.get("__new__")
        if init is not None:
            try:
                runtime = _runtime_params(obj)
            except ValueError as e:
                problems.append("%s: %s" % (name, e))
            else:
                if not _same(runtime, _stub_params(init, drop_first=True)):
                    problems.append("%s%s, stub %s" % (name, inspect.signature(obj), _stub_params(init, True)))
        members = _own_members(obj)
        for mname, fn in methods.items():
            decorators = _decorators(fn)
            if mname.startswith("_") or "property" in decorators \
                    or "setter" in decorators or "overload" in decorators:
                continue
            assert mname in members, "%s.%s is in the stub only" % (name, mname)
            value = getattr(obj, mname)
            try:
                runtime = _runtime_params(value)
            except ValueError as e:
                problems.append("%s.%s: %s" % (name, mname, e))
                continue
            stub_params = _stub_params(fn, drop_first="classmethod" in decorators)
            if not _same(runtime, stub_params):
                problems.append("%s.%s%s, stub %s" % (name, mname, inspect.signature(value), stub_params))
        # Nothing public at run time that the stub leaves out.
        for mname, value in members.items():
            if mname.startswith("_") or isinstance(value, property) or not callable(value) \
                    and not isinstance(value, (staticmethod, classmethod)):
                continue
            if isinstance(value, type):
                continue
            if mname not in methods:
                problems.append("%s.%s has no stub" % (name, mname))
    assert not problems, "\n".join(problems)


def test_help_shows_no_binding_types():
    # help() of the native classes and functions: the parameters as the
    # stubs name them, no "handle" and no pybind11 argument annotations.
    from ebics.sepa import Account, Mandate, MandateManager
    from ebics.iban import check_iban
    from ebics._utils import FPDF, ElementMaker
    for obj in (Account, Mandate, MandateManager, check_iban, FPDF, ElementMaker):
        text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
        assert "handle" not in text, text
        # Signature lines name no binding types (": ebics._core...", "-> ...").
        for line in text.splitlines():
            if "(self" in line or line.lstrip(" |").startswith(obj.__name__ + "("):
                assert ": " not in line and "->" not in line, line
    text = pydoc.render_doc(Account.set_mandate, renderer=pydoc.plaintext)
    assert "set_mandate(self, mref, signed, first, last)" in text, text
    assert str(inspect.signature(Account)) == "(iban, name, country=None, city=None, postcode=None, street=None)"
