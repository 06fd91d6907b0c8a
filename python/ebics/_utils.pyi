"""Shared helpers: encodings, the XML element layer, the lock file and the
PDF document class."""

import datetime
import os
from typing import IO, Any, Iterable, Iterator, Mapping

__all__ = [
    "bytes_to_long",
    "long_to_bytes",
    "mod97_check_digit",
    "b36encode",
    "b36decode",
    "iso_timestamp",
    "parse_iso8601",
    "block_format",
    "prettify_xml",
    "ElementBase",
    "Element",
    "XML",
    "ElementMaker",
    "LockFile",
    "FPDF",
]

_Text = str | bytes
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_Namespaces = Mapping[str | None, str] | None

# -- encodings, dates and block formatting ------------------------------------

def bytes_to_long(s: bytes | bytearray | memoryview) -> int:
    """The unsigned big-endian integer of a byte string (0 for an empty one)."""

def long_to_bytes(n: int) -> bytes:
    """The big-endian bytes of a positive integer, without leading zero
    bytes; the empty byte string for zero and negative numbers."""

def mod97_check_digit(value: _Text) -> str:
    """The two ISO 7064 MOD 97-10 check digits of `value` (letters count
    as 10 to 35), as an IBAN or creditor identifier carries them."""

def b36encode(number: int) -> str:
    """A non-negative integer in base 36 (digits and upper-case letters)."""

def b36decode(number: _Text) -> int:
    """The integer of a base-36 text, as int(number, 36) reads it."""

def iso_timestamp() -> str:
    """The current local time as ISO 8601 text with the UTC offset."""

def parse_iso8601(value: _Text | None) -> datetime.date | datetime.datetime | None:
    """The date (or naive date and time) of an ISO 8601 text; None for an
    empty value or a text that holds none."""

def block_format(text: str, blocksize: int, separator: str = " ", width: int | None = None,
                 fill: str | None = None) -> str:
    """`text` upper-cased in blocks of `blocksize` characters joined by
    `separator` (a negative size counts blocks from the end), the last
    block padded with `fill`, and wrapped into lines of `width`."""

# -- XML element layer ----------------------------------------------------------

def prettify_xml(elem: ElementBase, level: int = 0) -> None:
    """Indents the tree under `elem` in place (two blanks per level), as
    the documents the library sends are indented."""

class ElementBase:
    """An XML element of the library's element layer. Every element that
    XML, Element and ElementMaker make is one; the same node always gives
    the same object."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """Elements are made by XML, Element and ElementMaker, not here."""
    @property
    def tag(self) -> str:
        """The element's name, "{namespace}local" for a namespaced one."""
    @tag.setter
    def tag(self, value: _Text) -> None: ...
    @property
    def text(self) -> str | None:
        """The text before the first child, None for none."""
    @text.setter
    def text(self, value: _Text | None) -> None: ...
    @property
    def tail(self) -> str | None:
        """The text after the element's end tag, None for none."""
    @tail.setter
    def tail(self, value: _Text | None) -> None: ...
    @property
    def prefix(self) -> str | None:
        """The namespace prefix of the element's name, None for none."""
    @property
    def nsmap(self) -> dict[str | None, str]:
        """The namespace declarations in scope (prefix -> URI; None for
        the default namespace)."""
    @property
    def sourceline(self) -> int | None:
        """The line of the element in the parsed document, None for an
        element that was built."""
    @property
    def attrib(self) -> Any:
        """A live mapping view of the element's attributes."""
    def get(self, key: _Text, default: Any = None) -> Any:
        """The value of attribute `key`, `default` when it is not set."""
    def set(self, key: _Text, value: _Text) -> None:
        """Sets attribute `key` to `value`."""
    def keys(self) -> list[str]:
        """The attribute names, in document order."""
    def values(self) -> list[str]:
        """The attribute values, in document order."""
    def items(self) -> list[tuple[str, str]]:
        """The (name, value) pairs of the attributes, in document order."""
    def __len__(self) -> int:
        """The number of child nodes (elements, comments, processing
        instructions)."""
    def __iter__(self) -> Iterator[Any]:
        """The child nodes, in order."""
    def __reversed__(self) -> Iterator[Any]:
        """The child nodes, last first."""
    def __contains__(self, element: object) -> bool:
        """Whether `element` is a child of this element."""
    def __getitem__(self, name: Any) -> Any:
        """With a text: the value of that attribute (None when it is not
        set). With an index or slice: the child node(s) there."""
    def __setitem__(self, name: Any, value: Any) -> None:
        """With a text: sets that attribute. With an index or slice:
        replaces the child node(s) there."""
    def __delitem__(self, index: int | slice) -> None:
        """Removes the child node(s) at `index`."""
    def __copy__(self) -> ElementBase:
        """A deep copy of the element, outside any tree."""
    def __deepcopy__(self, memo: Any) -> ElementBase:
        """A deep copy of the element, outside any tree."""
    def getparent(self) -> ElementBase | None:
        """The parent element, None for a root."""
    def getnext(self) -> Any:
        """The next sibling node, None for the last."""
    def getprevious(self) -> Any:
        """The previous sibling node, None for the first."""
    def getchildren(self) -> list[Any]:
        """The child nodes as a list."""
    def iter(self, tag: Any = None, *tags: Any) -> Iterator[Any]:
        """This element and its descendants in document order, of the
        given tags only when tags are given ("{*}name" for any namespace)."""
    def iterchildren(self, tag: Any = None, *tags: Any, reversed: bool = False) -> Iterator[Any]:
        """The child nodes (of the given tags), last first with `reversed`."""
    def iterdescendants(self, tag: Any = None, *tags: Any) -> Iterator[Any]:
        """The descendants (of the given tags) in document order, without
        this element."""
    def itertext(self, tag: Any = None, *, with_tail: bool = True) -> Iterator[str]:
        """The texts of this subtree in document order (tails included
        unless `with_tail` is false)."""
    def iterfind(self, path: _Text, namespaces: _Namespaces = None) -> Iterator[ElementBase]:
        """The elements that the ElementPath `path` matches, in order."""
    def findtext(self, path: _Text, default: Any = None, namespaces: _Namespaces = None) -> Any:
        """The text of the first element `path` matches ("" when it has
        none), `default` when none matches."""
    def xpath(self, _path: _Text, namespaces: _Namespaces = None) -> Any:
        """The result of the XPath 1.0 expression over this element: a
        list of nodes or texts, a number, a text or a truth value."""
    def extend(self, elements: Iterable[Any]) -> None:
        """Appends the nodes of `elements`, moving them from any tree."""
    def remove(self, element: Any) -> None:
        """Removes the child node `element` (ValueError when it is none)."""
    def index(self, element: Any) -> int:
        """The position of the child node `element`."""
    def clear(self, keep_tail: bool = False) -> None:
        """Removes children, attributes and text (and the tail unless
        `keep_tail`)."""
    def makeelement(self, _tag: _Text, attrib: Mapping[Any, Any] | None = None,
                    nsmap: _Namespaces = None, **kwargs: Any) -> ElementBase:
        """A new element, as Element makes it."""
    def _prepare_path(self, path: _Text) -> str:
        """`path` with every step of a plain name made namespace-free
        ("{*}name"), so that searches ignore namespaces."""
    def find(self, path: _Text, namespaces: _Namespaces = None) -> ElementBase | None:
        """The first element that the namespace-free path `path` matches,
        None when none does."""
    def findall(self, path: _Text, namespaces: _Namespaces = None) -> list[ElementBase]:
        """Every element that the namespace-free path `path` matches, in
        document order."""
    def append(self, element: Any) -> ElementBase:
        """Appends `element` (moving it from any tree), or a new child of
        that tag for a text, in this element's namespace; returns the
        appended element."""
    def insert(self, index: int, element: Any) -> ElementBase:
        """Inserts `element`, or a new child of that tag for a text, at
        `index`; returns the inserted element."""
    def render(self, encoding: str | None = "utf-8", xml_declaration: bool = True, **kwargs: Any) -> Any:
        """The element as XML: bytes in `encoding`, with an XML declaration
        unless `xml_declaration` is false; text for the encoding "unicode"."""
    def c14n(self, exclusive: bool = False, with_comments: bool = False) -> bytes:
        """The canonical form (C14N 1.0; exclusive with `exclusive`) of the
        element's subtree, taken from its place in the document."""
    def to_dict(self, consistent: bool = False) -> dict[str, Any]:
        """The element as nested dictionaries {local name: value}: "@name"
        for attributes, "#text" for text, lists for repeated children; with
        `consistent` every value is a list and texts always dictionaries."""
    def objectify(self) -> Any:
        """An objectified copy of the element (needs python3-lxml), whose
        children are reached as attributes by local name."""

def Element(_tag: _Text, attrib: Mapping[Any, Any] | None = None, nsmap: _Namespaces = None,
            **extra: Any) -> ElementBase:
    """A new element `_tag` with attributes from `attrib` and `extra` and
    the namespace declarations `nsmap`."""

def XML(xml: _Text | bytearray | memoryview) -> ElementBase:
    """The root element of the XML document `xml`. No DTD is loaded, no
    entity substituted, no network reached; malformed input raises a
    SyntaxError subclass."""

class ElementMaker:
    """A builder of namespaced elements: maker.Tag(*children, **attrib)
    makes an element Tag in the maker's namespace; children may be texts,
    elements, lists and dictionaries ("@name" attributes, "#text" text)."""

    def __init__(self, nsmap_all: Mapping[str | None, str] | str | None = None, *names: str) -> None: ...
    def __call__(self, tag: _Text, *children: Any, **attrib: Any) -> ElementBase:
        """The element `tag` ("prefix:name" for another declared
        namespace) with `children` and `attrib`."""
    def __getattr__(self, name: str) -> Any:
        """A maker of elements of that name."""

# -- lock file ----------------------------------------------------------------

class LockFile:
    """Exclusive lock on an existing file, held as the directory
    "<absolute path>.lock" beside it."""

    path: _Path
    lock_dir: str
    timeout: float
    def __init__(self, path: _Path, mode: str | None = None, timeout: float = 0.5) -> None: ...
    def lock(self) -> None:
        """Takes the lock, waiting up to `timeout` seconds."""
    def unlock(self) -> None:
        """Releases the lock if it is held."""
    def __del__(self) -> None: ...
    def __enter__(self) -> Any:
        """Takes the lock; returns the file opened with `mode`, or the lock
        itself without one."""
    def __exit__(self, *args: Any) -> None:
        """Closes the file and releases the lock."""

# -- PDF document class -----------------------------------------------------------

class FPDF:
    """PDF document of the library: portrait A4 pages measured in
    millimetres, the standard fonts Courier and Helvetica."""

    sepa_info: Any
    x: float
    y: float
    @property
    def w(self) -> float:
        """The page width."""
    @property
    def h(self) -> float:
        """The page height."""
    def __init__(self) -> None: ...
    def set_margins(self, left: float, top: float, right: float | None = None) -> None:
        """Sets the left, top and right margins (right defaults to left)."""
    def set_left_margin(self, margin: float) -> None:
        """Sets the left margin."""
    def set_top_margin(self, margin: float) -> None:
        """Sets the top margin."""
    def set_right_margin(self, margin: float) -> None:
        """Sets the right margin."""
    def set_auto_page_break(self, auto: bool, margin: float = 0.0) -> None:
        """Starts a new page automatically `margin` above the bottom."""
    def add_page(self, orientation: _Text | None = "") -> None:
        """Starts a new page (portrait only)."""
    def page_no(self) -> int:
        """The current page number."""
    def set_font(self, family: _Text, style: _Text = "", size: float = 0) -> None:
        """Selects Courier or Helvetica, style "", "B", "I" or "BI"."""
    def set_font_size(self, size: float) -> None:
        """Sets the font size in points."""
    def get_string_width(self, s: _Text) -> float:
        """The width of `s` in the current font."""
    def set_draw_color(self, r: int, g: int = -1, b: int = -1) -> None:
        """Sets the colour of lines (a grey level with `r` alone)."""
    def set_fill_color(self, r: int, g: int = -1, b: int = -1) -> None:
        """Sets the fill colour (a grey level with `r` alone)."""
    def set_text_color(self, r: int, g: int = -1, b: int = -1) -> None:
        """Sets the text colour (a grey level with `r` alone)."""
    def set_line_width(self, width: float) -> None:
        """Sets the line width."""
    def line(self, x1: float, y1: float, x2: float, y2: float) -> None:
        """Draws a line."""
    def rect(self, x: float, y: float, w: float, h: float, style: _Text = "") -> None:
        """Draws a rectangle ("D" outline, "F" filled, "DF" both)."""
    def cell(self, w: float, h: float = 0.0, txt: _Text = "", border: Any = 0, ln: int = 0,
             align: _Text = "", fill: Any = 0, link: Any = "") -> None:
        """Prints a cell with optional borders, alignment and fill."""
    def ln(self, h: float | None = None) -> None:
        """Moves to the start of the next line."""
    def image(self, name: Any, x: float | None = None, y: float | None = None, w: float = 0, h: float = 0,
              type: _Text = "", link: Any = "", stream: IO[bytes] | None = None) -> None:
        """Places a PNG image, read from the file `name` or from `stream`."""
    def set_title(self, title: _Text) -> None:
        """Sets the document title."""
    def set_subject(self, subject: _Text) -> None:
        """Sets the document subject."""
    def set_author(self, author: _Text) -> None:
        """Sets the document author."""
    def set_creator(self, creator: _Text) -> None:
        """Sets the document creator."""
    def set_keywords(self, keywords: _Text) -> None:
        """Sets the document keywords."""
    def get_x(self) -> float:
        """The current x position."""
    def get_y(self) -> float:
        """The current y position."""
    def set_x(self, x: float) -> None:
        """Sets the x position (negative: from the right edge)."""
    def set_y(self, y: float) -> None:
        """Moves to the start of a line at y (negative: from the bottom)."""
    def set_xy(self, x: float, y: float) -> None:
        """Sets the position."""
    def output(self, name: Any = "", dest: _Text = "") -> bytes | None:
        """The document as bytes (dest "S"), or written to the file `name`
        (dest "F", the default with a name)."""
    def set_sepa_info(self, data: Any) -> None:
        """Sepa mandate data"""
    def append_text(self, text: _Text, font: _Text = "Helvetica", size: float = 12,
                    style: _Text = "") -> list[Any]:
        """Prints `text` at the current position, wrapped at the right
        margin; returns its lines."""
    def code39(self, txt: _Text, x: float, y: float, w: float = 1.5, h: float = 5.0, iso: bool = False) -> None:
        """Barcode 3of9"""
    def _out(self, s: Any) -> None: ...
    def _freadint(self, f: IO[bytes]) -> int: ...
    def _textstring(self, s: _Text) -> bytes: ...
    def _append_text(self, text: _Text, font: _Text = "Helvetica", size: float = 12,
                     style: _Text = "") -> list[Any]: ...
    def _code39(self, txt: _Text, x: float, y: float, w: float = 1.5, h: float = 5.0, iso: bool = False) -> None: ...
    def _image_stream(self, name: Any, stream: IO[bytes], x: float | None = None, y: float | None = None,
                      w: float = 0.0, h: float = 0.0, type: _Text = "", link: Any = "") -> None: ...
