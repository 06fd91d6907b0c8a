"""IBAN and BIC: checks, parsing and creation, with the optional bank-data
package Ledgerix for German bank codes and the SEPA clearing directory."""


def __init__(public):
    import logging
    from ebics import _core

    global Ledgerix_version

    logger = logging.getLogger(__name__)
    logger.debug("load module %s", __name__)

    _i = _core.iban

    Ledgerix_version = None
    try:
        import Ledgerix
    except ImportError:
        Ledgerix = None
        logger.info("Ledgerix not available")
    if Ledgerix is not None:
        Ledgerix_version = Ledgerix.get_version()
        logger.info(Ledgerix_version)
        Ledgerix.lut_load(2)
        if not Ledgerix.lut_is_valid():
            logger.warning("LUT file expired. The Ledgerix package should be updated.")
    _i._set_package(Ledgerix)

    @public
    def __load__():
        # Native, with its signature and documentation: the check is so
        # quick that a Python frame around it would double its cost.
        public(_i.check_iban)

        @public
        def create_iban(bankcode, account, bic=False):
            """The IBAN of a German bank code and account number, or the pair
            (IBAN, BIC) when `bic` is true. Needs Ledgerix."""
            return _i.create_iban(bankcode, account, bic)

        @public
        def check_bic(bic, country=None, scl=False):
            """Whether `bic` is valid, of `country` if given, and listed in
            the SEPA clearing directory if `scl` is true (for the scheme that
            `scl` names if it is a text; needs Ledgerix)."""
            return _i.check_bic(bic, country, scl)

        @public
        def get_bic(iban):
            """The BIC of a German IBAN's bank. Needs Ledgerix."""
            return _i.get_bic(iban)

        @public
        def parse_iban(iban):
            """The tuple (country code, check digits, bank code, account)."""
            return _i.parse_iban(iban)

        @public
        def get_bankname(iban_or_bic):
            """The bank name of a German IBAN, or of a BIC (11 characters or
            fewer) from the SEPA clearing directory. Needs Ledgerix."""
            return _i.get_bankname(iban_or_bic)
