"""Shared helpers: encodings, the XML element layer, the lock file and the
PDF document class."""


def __init__(public):
    import os
    from ebics import _core

    _u = _core.utils

    @public
    def __load__():
        # -- encodings, dates and block formatting --------------------------

        @public
        def bytes_to_long(s):
            return _u.bytes_to_long(s)

        @public
        def long_to_bytes(n):
            return _u.long_to_bytes(n)

        @public
        def mod97_check_digit(value):
            return _u.mod97_check_digit(value)

        @public
        def b36encode(number):
            return _u.b36encode(number)

        @public
        def b36decode(number):
            return _u.b36decode(number)

        @public
        def iso_timestamp():
            return _u.iso_timestamp()

        @public
        def parse_iso8601(value):
            return _u.parse_iso8601(value)

        @public
        def block_format(text, blocksize, separator=" ", width=None, fill=None):
            return _u.block_format(text, blocksize, separator, width, fill)

        # -- XML element layer (prettify_xml, ElementBase, Element, XML,
        #    ElementMaker) -------------------------------------------------
        # The element-class lookup and the parser (no DTD loading, no entity
        # substitution, no network) live in the core: every element parsed
        # or made there is an ElementBase.

        _x = _core.xml

        @public
        def prettify_xml(elem, level=0):
            return _x.prettify_xml(elem, level)

        ElementBase = public(_x.ElementBase)

        @public
        def Element(_tag, attrib=None, nsmap=None, **extra):
            return _x.Element(_tag, attrib, nsmap, **extra)

        @public
        def XML(xml):
            return _x.XML(xml)

        ElementMaker = public(_x.ElementMaker)

        # -- lock file -------------------------------------------------------

        @public
        class LockFile(object):
            """Exclusive lock on an existing file, held as the directory
            "<absolute path>.lock" beside it."""

            def __init__(self, path, mode=None, timeout=0.5):
                # Any path that open() takes (text, bytes, path objects);
                # the lock directory's name is always text.
                try:
                    name = os.fsdecode(path)
                except TypeError:
                    name = None
                if name is None or not _u.is_regular_file(name):
                    raise ValueError("file does not exist")
                self.path = path
                self.lock_dir = "%s.lock" % _u.abspath(name)
                self.timeout = timeout
                self._mode = mode
                self._file = None
                self._locked = False

            def lock(self):
                if self._locked:
                    # Held already: one more attempt, never a wait.
                    _u.try_make_lock_dir(self.lock_dir)
                    return
                _u.acquire_lock_dir(self.lock_dir, float(self.timeout))
                self._locked = True

            def unlock(self):
                if not self._locked:
                    return
                self._locked = False
                _u.release_lock_dir(self.lock_dir)

            def __del__(self):
                if getattr(self, "_locked", False):
                    self.unlock()

            def __enter__(self):
                self.lock()
                if not self._mode:
                    return self
                try:
                    self._file = open(self.path, self._mode)
                except BaseException:
                    self.unlock()
                    raise
                return self._file

            def __exit__(self, *args):
                try:
                    if self._file is not None:
                        f, self._file = self._file, None
                        f.close()
                finally:
                    self.unlock()

        # -- PDF document class (FPDF) ------------------------------------


        _pdf = _core.pdf

        @public
        class FPDF(_pdf.Document):
            """PDF document of the library: portrait A4 pages measured in
            millimetres, the standard fonts Courier and Helvetica."""

            def set_sepa_info(self, data):
                """Sepa mandate data"""
                self.sepa_info = data

            def _out(self, s):
                return _pdf.Document._out(self, s)

            def append_text(self, text, font="Helvetica", size=12, style=""):
                return self._append_text(text, font, size, style)

            def _freadint(self, f):
                return _pdf.freadint(f)

            def image(self, name, x=None, y=None, w=0, h=0, type="", link="", stream=None):
                if not stream:
                    return _pdf.Document.image(self, name, x, y, w, h, type, link)
                return self._image_stream(name, stream, x, y, w, h, type, link)

            def code39(self, txt, x, y, w=1.5, h=5.0, iso=False):
                """Barcode 3of9"""
                return self._code39(txt, x, y, w, h, iso)
