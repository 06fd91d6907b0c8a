"""Business banking for Germany and the SEPA area: EBICS H004, SEPA payments
and mandates, IBAN/BIC, MT940/MT942 and DATEV KNE, on a native core."""

from ebics._core import __version__

__all__ = []


def __init__():
    del globals()["__init__"]

    import sys
    import logging
    import importlib.abc
    import importlib.machinery
    import types

    global logger, ebics_modules, public

    logger = logging.getLogger(__name__)
    logger.info("Norvane version %s", __version__)
    logger.debug("load package %s", __name__)

    ebics_modules = {__name__: sys.modules[__name__]}
    package = __name__

    def public(obj):
        try:
            module = ebics_modules[obj.__module__]
        except (AttributeError, KeyError):
            return None
        if module.__name__.split(".")[0] != package:
            return None
        name = obj.__name__
        # Named as a module attribute (reprs, tracebacks and pickle read
        # ebics.module.Name), and so are the methods of a class body.
        try:
            inner = obj.__qualname__
            obj.__qualname__ = name
        except (AttributeError, TypeError):
            inner = None
        if inner and isinstance(obj, type):
            for attr, value in vars(obj).items():
                if isinstance(value, (staticmethod, classmethod)):
                    value = value.__func__
                if (isinstance(value, types.FunctionType)
                        and value.__qualname__ == "%s.%s" % (inner, attr)):
                    value.__qualname__ = "%s.%s" % (name, attr)
        if not name.startswith("_"):
            module.__all__.append(name)
        setattr(module, name, obj)
        return obj

    # Submodules load in two steps: the import step __init__(public), then
    # the definition step __load__ that the import step published.
    submodules = ("_utils", "client", "iban", "swift", "sepa", "datev")

    class _Loader(importlib.abc.Loader):
        def __init__(self, source_loader):
            self._source = source_loader

        def create_module(self, spec):
            return None

        def exec_module(self, module):
            name = module.__name__
            code = self._source.get_code(name)
            module.__all__ = []
            exec(code, module.__dict__)
            ebics_modules[name] = module
            try:
                module.__init__(public)
                module.__load__()
            except BaseException:
                ebics_modules.pop(name, None)
                raise

    class _Finder(importlib.abc.MetaPathFinder):
        def find_spec(self, fullname, path=None, target=None):
            prefix, _, rest = fullname.partition(".")
            if prefix != package or rest not in submodules:
                return None
            spec = importlib.machinery.PathFinder.find_spec(fullname, sys.modules[package].__path__)
            if spec is None:
                return None
            spec.loader = _Loader(spec.loader)
            return spec

    sys.meta_path.insert(0, _Finder())


__init__()
