"""ebics.sepa"""


def __init__(public):
    import logging

    logger = logging.getLogger(__name__)
    logger.debug("load module %s", __name__)

    @public
    def __load__():
        # The payment documents are not available yet: the names exist so that
        # the EBICS client can refer to them, and using them says so.
        def _not_available(name):
            def __init__(self, *args, **kwargs):
                raise NotImplementedError("%s is not available yet" % name)

            return __init__

        @public
        class SEPACreditTransfer(object):
            """SEPA credit transfer document (not available yet)."""

            __init__ = _not_available("SEPACreditTransfer")

        @public
        class SEPADirectDebit(object):
            """SEPA direct debit document (not available yet)."""

            __init__ = _not_available("SEPADirectDebit")
