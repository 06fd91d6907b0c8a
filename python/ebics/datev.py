"""ebics.datev: DATEV data-exchange files (KNE, Postversanddateien)."""


def __init__(public):
    import logging
    from ebics import _core

    logger = logging.getLogger(__name__)
    logger.debug("load module %s", __name__)

    @public
    def __load__():
        public(_core.datev._DataFile)
        core = _core.datev.DatevKNE
        core_add = core.add

        @public
        class DatevKNE(core):
            # Signatures of our own: the host's argument errors then name the
            # arguments but never show their values (the password), and the
            # methods show their arguments to introspection.
            __doc__ = core.__doc__
            __slots__ = ()

            def __init__(self, adviserid, advisername, clientid, dfv="", kne=4, mediumid=1, password=""):
                core.__init__(self, adviserid, advisername, clientid, dfv, kne, mediumid, password)

            def add(self, inputinfo="", accountingno=None, **data):
                core_add(self, inputinfo, accountingno, data)

            def as_dict(self):
                return core.as_dict(self)

            def save(self, path):
                core.save(self, path)

        for name in ("add", "as_dict", "save"):
            getattr(DatevKNE, name).__doc__ = getattr(core, name).__doc__
