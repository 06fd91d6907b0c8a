"""ebics.swift"""


def __init__(public):
    import logging

    logger = logging.getLogger(__name__)
    logger.debug("load module %s", __name__)

    @public
    def __load__():
        @public
        def parse_mt940(data): raise NotImplementedError("parse_mt940 is not available yet")
