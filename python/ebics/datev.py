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
        public(_core.datev.DatevKNE)
