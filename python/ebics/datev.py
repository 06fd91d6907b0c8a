"""ebics.datev: DATEV data-exchange files (KNE, Postversanddateien)."""


def __init__(public):
    import logging
    from ebics import __version__, _core

    logger = logging.getLogger(__name__)
    logger.debug("load module %s", __name__)

    @public
    def __load__():
        _core.datev._set_version(__version__)
        public(_core.datev._DataFile)

        @public
        class DatevKNE(_core.datev.DatevKNE):
            # A signature of our own: the host's argument errors then name the
            # arguments but never show their values (the password).
            __doc__ = _core.datev.DatevKNE.__doc__
            __qualname__ = "DatevKNE"
            __slots__ = ()

            def __init__(self, adviserid, advisername, clientid, dfv="", kne=4, mediumid=1, password=""):
                _core.datev.DatevKNE.__init__(self, adviserid, advisername, clientid, dfv, kne, mediumid, password)

        DatevKNE.__init__.__qualname__ = "DatevKNE.__init__"
