"""FPDF of ebics._utils, checked with independent tools: qpdf, pdfinfo,
pdftotext, pdftoppm and zbarimg."""
import base64
import datetime
import io
import json
import re
import shutil
import struct
import subprocess
import zlib

import pytest

from ebics._utils import FPDF

TOOLS = ("qpdf", "pdfinfo", "pdftotext", "pdftoppm")
needs_tools = pytest.mark.skipif(not all(shutil.which(t) for t in TOOLS),
                                 reason="qpdf and poppler-utils are needed")
needs_zbar = pytest.mark.skipif(not shutil.which("zbarimg"), reason="zbar-tools is needed")

MANDATE = """SEPA-Lastschriftmandat
======================

Gläubiger: Müller & Söhne GmbH, Großstraße 1, 80331 München
Gläubiger-Identifikationsnummer: DE98ZZZ09999999999
Mandatsreferenz: ABC-123

Ich ermächtige den Zahlungsempfänger, Zahlungen von meinem Konto mittels
Lastschrift einzuziehen. Zugleich weise ich mein Kreditinstitut an, die
auf mein Konto gezogenen Lastschriften einzulösen.

Kontoinhaber: Jürgen Weiß
IBAN: DE89370400440532013000

München, 01.02.2024
_________________________________________________________
Ort, Datum und Unterschrift des Kontoinhabers
"""


def check(path):
    """qpdf finds no fault; the pdfinfo fields as a dict."""
    r = subprocess.run(["qpdf", "--check", str(path)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    out = subprocess.run(["pdfinfo", str(path)], capture_output=True, text=True, check=True).stdout
    return dict(re.findall(r"^([^:]+):\s*(.*)$", out, re.M))


def text_of(path, page=None):
    args = ["pdftotext", "-layout"]
    if page:
        args += ["-f", str(page), "-l", str(page)]
    return subprocess.run(args + [str(path), "-"], capture_output=True, text=True, check=True).stdout


def render(path, dpi=72, gray=False):
    """The first page as (width, height, channels, pixel bytes) from pdftoppm."""
    args = ["pdftoppm", "-r", str(dpi), "-f", "1", "-l", "1"] + (["-gray"] if gray else [])
    data = subprocess.run(args + [str(path)], capture_output=True, check=True).stdout
    m = re.match(rb"P([56])\s+(\d+)\s+(\d+)\s+255\s", data)
    w, h = int(m.group(2)), int(m.group(3))
    ch = 1 if m.group(1) == b"5" else 3
    return w, h, ch, data[m.end():]


def pixel(img, fx, fy):
    w, h, ch, px = img
    i = (int(fy * h) * w + int(fx * w)) * ch
    return tuple(px[i:i + ch])


def mandate(tmp_path, info=True, ref="ABC-123"):
    p = FPDF()
    lines = p.append_text(MANDATE, "Helvetica", 12, "")
    p.code39(ref, 20, p.y + 20, 1.5, 12.0, True)
    p.set_title(lines[0])
    p.set_subject(ref)
    p.set_creator("Norvane 2.1.2")
    p.set_author("Müller & Söhne GmbH")
    if info:
        p.set_sepa_info(dict(RECORD, mref=ref))
    path = tmp_path / ("%s.pdf" % ref)
    p.output(str(path), "F")
    return path


RECORD = {
    "mref": "ABC-123", "signed": None, "recurrent": True, "b2b": False,
    "cid": "DE98ZZZ09999999999", "created": "2024-02-01T10:11:12.123456",
    "modified": "2024-02-01T10:11:12.123456", "executed": None, "closed": False,
    "creditor": {"iban": "DE89370400440532013000", "bic": "COBADEFFXXX", "name": "Müller & Söhne GmbH",
                 "country": "DE", "city": "München", "postcode": "80331", "street": "Großstraße 1",
                 "ultimate_name": None},
    "debtor": {"iban": "DE02120300000000202051", "bic": None, "name": "Jürgen Weiß", "country": "DE",
               "city": "Berlin", "postcode": "10115", "street": "Chausseestraße 5", "ultimate_name": None},
}


def metadata_line(data):
    lines = data.split(b"\n")
    i = len(lines) - 1 - lines[::-1].index(b"startxref")
    return lines[i - 1]


def content_streams(data):
    return [zlib.decompress(m.group(1)) for m in
            re.finditer(rb"<</Filter /FlateDecode /Length \d+>>\nstream\n(.*?)\nendstream", data, re.S)]


# ------------------------------------------------------------ documents

@needs_tools
def test_mandate_information_text_and_size(tmp_path):
    path = mandate(tmp_path)
    info = check(path)
    assert info["Title"] == "SEPA-Lastschriftmandat"
    assert info["Subject"] == "ABC-123"
    assert info["Creator"] == "Norvane 2.1.2"
    assert info["Author"] == "Müller & Söhne GmbH"
    assert info["Producer"] == "libebics 2.1.2"
    assert info["Pages"] == "1"
    assert "(A4)" in info["Page size"]
    got = [line.strip() for line in text_of(path).splitlines() if line.strip()]
    want = [line.strip() for line in MANDATE.splitlines() if line.strip() and not line.startswith(("===", "___"))]
    assert got == want


@needs_tools
def test_three_headings_give_three_pages(tmp_path):
    heads = ["INI-Brief", "HIA-Brief (Authentifikation)", "HIA-Brief (Verschlüsselung)"]
    text = "\n".join("%s\n%s\n\nSchlüssel %d\n-------- ---\n____ ____ ____" % (h, "=" * len(h), i)
                     for i, h in enumerate(heads))
    p = FPDF()
    lines = p.append_text(text, "Courier", 10, "I")
    assert lines[0] == heads[0] and lines[1] == "=" * len(heads[0])
    p.set_title("EBICS-Initialisierungsbrief")
    data = p.output(dest="S")
    assert isinstance(data, bytes)
    path = tmp_path / "letter.pdf"
    path.write_bytes(data)
    assert check(path)["Pages"] == "3"
    for page, head in enumerate(heads, 1):
        assert text_of(path, page).split("\n")[0].strip() == head


@needs_tools
def test_unprintable_characters_are_replaced_visibly(tmp_path):
    p = FPDF()
    p.append_text("Schnee \u2603 und \U0001f600 \udc80 Ende\nTab\there")
    path = tmp_path / "x.pdf"
    p.output(str(path))
    check(path)
    assert text_of(path).split("\n")[0].strip() == "Schnee ? und ? ? Ende"
    # Caller text never becomes PDF syntax.
    p = FPDF()
    p.append_text("a) Tj ET 0 0 1 rg (b\\")
    streams = content_streams(p.output(dest="S"))
    assert b"(a\\) Tj ET 0 0 1 rg \\(b\\\\) Tj ET" in streams[0]


def test_title_line_and_escapes():
    p = FPDF()
    p.add_page()
    p.set_title("Mandat (neu) \\ Kopie")
    lines = p.output(dest="S").split(b"\n")
    assert b"/Title (Mandat \\(neu\\) \\\\ Kopie)" in lines


# ---------------------------------------------------------- text layout

def test_append_text_result_and_position():
    p = FPDF()
    lines = p.append_text(MANDATE)
    assert lines == MANDATE.strip().splitlines()
    # Every line but the underscores is one 5 mm cell below the 15 mm margin.
    assert p.y == pytest.approx(15 + 5 * (len(lines) - 1))
    assert p.page_no() == 1
    b = FPDF().append_text(b"Kopf\n====\nText\r\nmehr\rEnde  ")
    assert b == [b"Kopf", b"====", b"Text", b"mehr", b"Ende"]
    # The lines come back as given, whatever the fonts can show.
    for text in ["a\udc80b\n\ud83d\ude00 x", "\U0001f600\u2028\u00fc\x85z", "M\u00fcller\u3000"]:
        assert FPDF().append_text(text) == text.strip().splitlines()
    empty = FPDF()
    assert empty.append_text("   \n ") == []
    assert empty.page_no() == 1
    with pytest.raises(AttributeError):
        FPDF().append_text(42)


# -------------------------------------------------------------- barcodes

REFERENCES = ["ABC-123", "abc", "MREF-2024-0001", "0123456789", "KLMNOPQRSTUVWXYZ", "A.B C$D/E+F%G", "Z3", ""]


def check_char(text):
    cs = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%"
    return cs[sum(cs.index(c) for c in text.upper()) % 43]


@needs_tools
@needs_zbar
@pytest.mark.parametrize("ref", REFERENCES)
def test_barcode_decodes(tmp_path, ref):
    p = FPDF()
    p.add_page()
    p.code39(ref, 20, 40, 1.5, 12.0, True)
    path = tmp_path / "bar.pdf"
    p.output(str(path), "F")
    check(path)
    png = tmp_path / "bar"
    subprocess.run(["pdftoppm", "-r", "200", "-gray", "-png", "-singlefile", str(path), str(png)], check=True)
    r = subprocess.run(["zbarimg", "-q", "--raw", "-Scode39.enable", str(png) + ".png"],
                       capture_output=True, text=True)
    assert r.stdout.rstrip("\n") == ref.upper() + check_char(ref)


@needs_tools
def test_barcode_width_and_fill_colour(tmp_path):
    p = FPDF()
    p.set_margins(0, 0, 0)
    p.add_page()
    p.set_fill_color(255)
    p.code39("ABC", 20, 40, 1.5, 12.0, True)
    p.rect(100, 100, 50, 50, "F")  # black: code39 left the fill colour so
    path = tmp_path / "w.pdf"
    p.output(str(path))
    img = render(path, dpi=254, gray=True)  # 10 pixels a millimetre
    w, h, ch, px = img
    row = px[int(46 * 10) * w:int(46 * 10) * w + w]
    dark = [i for i, v in enumerate(row) if v < 128]
    assert dark[0] == pytest.approx(200, abs=2)
    assert dark[-1] - dark[0] + 1 == pytest.approx(475, abs=3)  # 47.5 mm
    assert pixel(img, 125 / 210, 125 / 297) == (0,)


def test_barcode_refusals_draw_nothing():
    for txt, iso, exc, arg in [("AB*C", True, ValueError, None), ("ä", True, ValueError, None),
                               ("AB_C", False, KeyError, "_"), ("ab/c~", False, KeyError, "~"),
                               ("A\x00B", False, KeyError, "\x00"), ("A\udcffB", False, KeyError, "\udcff"),
                               ("A\x00B", True, ValueError, "character '\x00' is not in the Code 39 character set"),
                               ("A\ud800", True, ValueError, "character '\ud800' is not in the Code 39 character set"),
                               (123, True, AttributeError, None)]:
        p = FPDF()
        p.add_page()
        with pytest.raises(exc) as e:
            p.code39(txt, 20, 40, 1.5, 12.0, iso)
        if arg is not None:
            assert e.value.args == (arg,)  # the character itself, as a table lookup gives it
        assert b" re f" not in content_streams(p.output(dest="S"))[0]


# --------------------------------------------------------- metadata line

def test_metadata_line_decodes_to_the_record(tmp_path):
    data = mandate(tmp_path).read_bytes()
    line = metadata_line(data)
    assert line.startswith(b"%%SEPA ")
    text = base64.b64decode(line[7:]).decode("ascii")
    assert json.loads(text) == RECORD
    assert text == json.dumps(RECORD)
    assert "\\u00fc" in text
    assert data.endswith(b">>\n" + line + b"\nstartxref\n" + data.split(b"startxref\n")[-1])


def test_metadata_line_only_when_set(tmp_path):
    assert b"%%SEPA" not in mandate(tmp_path, info=False).read_bytes()
    p = FPDF()
    p.set_sepa_info(None)
    assert base64.b64decode(metadata_line(p.output(dest="S"))[7:]) == b"null"
    # The document keeps the caller's mapping: later changes are written.
    p = FPDF()
    rec = {"mref": "X"}
    p.set_sepa_info(rec)
    rec["signed"] = "2024-02-01"
    assert json.loads(base64.b64decode(metadata_line(p.output(dest="S"))[7:])) == {"mref": "X", "signed": "2024-02-01"}


def test_metadata_that_cannot_be_serialised_writes_nothing(tmp_path):
    p = FPDF()
    p.append_text("Text")
    p.set_sepa_info({"signed": datetime.date(2024, 1, 1)})
    path = tmp_path / "m.pdf"
    with pytest.raises(TypeError):
        p.output(str(path), "F")
    assert not path.exists()
    p.set_sepa_info({"signed": "2024-01-01"})
    p.output(str(path), "F")
    assert b"%%SEPA " in path.read_bytes()


def test_members_take_their_arguments_by_keyword():
    assert [n for n in FPDF.__dict__ if not n.startswith("__")] == [
        "set_sepa_info", "_out", "append_text", "_freadint", "image", "code39"]
    p = FPDF()
    assert p.append_text(text="Kopf\n===\nText", font="Courier", size=10, style="I") == ["Kopf", "===", "Text"]
    assert p.code39(txt="ab", x=20, y=p.y + 20, w=1.5, h=12.0, iso=True) is None
    p.image(name="document.png", x=0, y=100, w=10, h=10, type="png", link="", stream=io.BytesIO(IMAGES["grey8"][0]))
    assert p._freadint(f=io.BytesIO(b"\0\0\0\x2a")) == 42
    p._out(s="% a comment")
    p.set_sepa_info(data={"mref": "AB"})
    data = p.output(dest="S")
    assert json.loads(base64.b64decode(metadata_line(data)[7:])) == {"mref": "AB"}
    assert b"% a comment" in content_streams(data)[0]


def test_line_output_hook():
    p = FPDF()
    p.add_page()
    p._out("/Producer (someone else)")
    p._out("/Producer")
    p._out(12345)
    p.set_sepa_info({"a": 1})
    p._out("startxref ")
    stream = content_streams(p.output(dest="S"))[0].split(b"\n")
    assert b"/Producer (libebics 2.1.2)" in stream
    assert b"/Producer" in stream and b"12345" in stream and b"startxref " in stream
    assert not any(l.startswith(b"%%SEPA") for l in stream)


# ---------------------------------------------------------------- images

def png(width, height, color_type, depth, rows, palette=None, trns=None, interlace=0):
    """A PNG file; with interlace, rows are the Adam7 passes' rows."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + r for r in rows)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0,
                                                             interlace))
    if palette:
        out += chunk(b"PLTE", bytes(palette))
    if trns is not None:
        out += chunk(b"tRNS", trns)
    return out + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


RED, GREEN, BLUE, WHITE, BLACK = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (0, 0, 0)

# 2 x 2 images: top left, top right, bottom left, bottom right as rendered.
IMAGES = {
    "rgb8": (png(2, 2, 2, 8, [bytes(RED + GREEN), bytes(BLUE + WHITE)]), [RED, GREEN, BLUE, WHITE]),
    "rgb16": (png(2, 2, 2, 16, [bytes([255, 9, 0, 0, 0, 0, 0, 0, 255, 9, 0, 0]),
                                bytes([0, 0, 0, 0, 255, 1, 255, 1, 255, 1, 255, 1])]), [RED, GREEN, BLUE, WHITE]),
    # Adam7 of 2 x 2: pass 1 the top left, pass 6 the top right, pass 7 the bottom row.
    "rgb8_interlaced": (png(2, 2, 2, 8, [bytes(RED), bytes(GREEN), bytes(BLUE + WHITE)], interlace=1),
                        [RED, GREEN, BLUE, WHITE]),
    "grey8": (png(2, 2, 0, 8, [b"\x00\xff", b"\xff\x00"]), [BLACK, WHITE, WHITE, BLACK]),
    "grey1": (png(2, 2, 0, 1, [b"\x40", b"\x80"]), [BLACK, WHITE, WHITE, BLACK]),
    "palette2": (png(2, 2, 3, 2, [b"\x10", b"\x80"], palette=RED + GREEN + BLUE), [RED, GREEN, BLUE, RED]),
    "rgba": (png(2, 2, 6, 8, [bytes(RED + (0,) + GREEN + (255,)), bytes(BLUE + (255,) + BLACK + (0,))]),
             [WHITE, GREEN, BLUE, WHITE]),
    "grey_alpha": (png(2, 2, 4, 8, [b"\x00\x00\x00\xff", b"\x00\xff\xff\xff"]), [WHITE, BLACK, BLACK, WHITE]),
    "palette_trns": (png(2, 2, 3, 8, [b"\x00\x01", b"\x02\x00"], palette=RED + GREEN + BLUE, trns=b"\x00"),
                     [WHITE, GREEN, BLUE, WHITE]),
}


@needs_tools
@pytest.mark.parametrize("kind", sorted(IMAGES))
def test_png_kinds_render(tmp_path, kind):
    data, want = IMAGES[kind]
    p = FPDF()
    p.set_margins(0, 0, 0)
    p.add_page()
    p.image("document.png", 0, 0, 210.0, 297.0, "png", "", io.BytesIO(data))
    path = tmp_path / "img.pdf"
    p.output(str(path), "F")
    check(path)
    img = render(path, dpi=20)
    got = [pixel(img, fx, fy) for fy in (0.25, 0.75) for fx in (0.25, 0.75)]
    assert got == want


@needs_tools
def test_image_stream_wins_over_a_file_of_that_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "document.png").write_bytes(IMAGES["rgb8"][0])
    stream = io.BytesIO(IMAGES["grey8"][0])
    stream.read()  # a stream that was read before is taken from its start
    p = FPDF()
    p.set_margins(0, 0, 0)
    p.add_page()
    p.image("document.png", 0, 0, 210.0, 297.0, "png", "", stream)
    p.output("a.pdf", "F")
    assert [pixel(render("a.pdf", dpi=20), fx, 0.25) for fx in (0.25, 0.75)] == [BLACK, WHITE]
    # Without a stream the file is read; one size given keeps the aspect.
    q = FPDF()
    q.add_page()
    q.image("document.png", 10, 10, 100)
    q.image(str(tmp_path / "document.png"), y=150, h=20)
    q.output("b.pdf", "F")
    check("b.pdf")
    with pytest.raises(FileNotFoundError):
        q = FPDF()
        q.add_page()
        q.image("missing.png")


def test_damaged_images_are_refused():
    good = IMAGES["rgb8"][0]
    bad_crc = good[:-20] + bytes([good[-20] ^ 1]) + good[-19:]
    p = FPDF()
    p.add_page()
    for data in (b"GIF89a", good[:40], bad_crc):
        with pytest.raises(RuntimeError):
            p.image("x.png", 0, 0, 10, 10, stream=io.BytesIO(data))
    with pytest.raises(RuntimeError):
        p.image("x.jpg", 0, 0, 10, 10, stream=io.BytesIO(good))


@pytest.mark.parametrize("x, y, w, h", [
    (float("nan"), 0, 10, 10), (0, float("inf"), 10, 10), (float("-inf"), 0, 10, 10),
    (0, 0, float("nan"), 10), (0, 0, 10, float("inf")), (0, 0, -1, 10),
])
def test_image_positions_and_sizes_must_be_finite(x, y, w, h):
    p = FPDF()
    p.add_page()
    with pytest.raises(ValueError):
        p.image("x.png", x, y, w, h, stream=io.BytesIO(IMAGES["rgb8"][0]))
    assert b" Do Q" not in content_streams(p.output(dest="S"))[0]


def test_image_file_is_checked_before_it_is_read(tmp_path):
    p = FPDF()
    p.add_page()
    # Larger than any scan: refused by its size alone (a sparse file).
    huge = tmp_path / "huge.png"
    with open(huge, "wb") as f:
        f.truncate(65 << 20)
    with pytest.raises(OSError) as info:
        p.image(str(huge), 0, 0, 10, 10)
    assert info.value.filename == str(huge)
    # A file that does not start like a PNG stops at its first bytes.
    other = tmp_path / "other.png"
    other.write_bytes(b"GIF89a" + bytes(1000))
    with pytest.raises(RuntimeError, match="^not a PNG image$"):
        p.image(str(other), 0, 0, 10, 10)
    good = tmp_path / "good.png"
    good.write_bytes(IMAGES["rgb8"][0])
    p.image(str(good), 0, 0, 10, 10)


def test_freadint():
    p = FPDF()
    f = io.BytesIO(b"\x00\x00\x01\x00\xff\xff\xff\xff\x01")
    assert p._freadint(f) == 256
    assert p._freadint(f) == 4294967295
    with pytest.raises(struct.error):
        p._freadint(f)


def test_metadata_helpers_for_the_store(tmp_path):
    from ebics import _core
    data = mandate(tmp_path, ref="XY-1").read_bytes()
    eol, exists, start, end = _core.pdf.sepa_info_locate(memoryview(data))
    assert (eol, exists) == (b"\n", True)
    assert _core.pdf.sepa_info_decode(data[start:end]) == dict(RECORD, mref="XY-1")
    assert _core.pdf.sepa_info_title(data, eol) == "SEPA-Lastschriftmandat"
    new = _core.pdf.sepa_info_encode({"mref": "XY-1", "signed": "2024-02-02"})
    rewritten = data[:start] + new.encode() + data[end:]
    path = tmp_path / "r.pdf"
    path.write_bytes(rewritten)
    if shutil.which("qpdf"):
        check(path)
    plain = mandate(tmp_path, info=False, ref="XY-2").read_bytes()
    eol, exists, start, end = _core.pdf.sepa_info_locate(plain)
    assert not exists and plain[start:start + 11] == b"\nstartxref\n"
    with pytest.raises(RuntimeError, match="no valid pdf file"):
        _core.pdf.sepa_info_locate(b"nothing")
