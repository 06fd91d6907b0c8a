"""Scanned mandates: the image decoders and conversions against an
independent imaging library, the Code 39 reader on rendered pages and zint
symbols, and signing from scans of every supported format."""
import io
import os
import subprocess

import pytest
from PIL import Image

from ebics import _core
from mandate_util import creditor, debtor, have, pdf_path, qpdf_ok, render, sha, store, tree_digest

scan_image = _core.sepa.scan_image
get_sepa_info = _core.sepa.get_sepa_info


def pattern(w=97, h=61):
    """A colour test card: gradients, a hard edge, fine lines."""
    im = Image.new("RGB", (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = ((x * 255) // (w - 1), (y * 255) // (h - 1), 255 if (x // 3 + y // 5) % 2 else 0)
    return im


def ours(data):
    w, h, px = _core.sepa._image_decode(data)
    return Image.frombytes("L", (w, h), px)


def encoded(im, fmt, **kw):
    buf = io.BytesIO()
    im.save(buf, fmt, **kw)
    return buf.getvalue()


def max_diff(a, b):
    assert a.size == b.size
    return max(abs(p - q) for p, q in zip(a.tobytes(), b.tobytes()))


def sixteen_bit(im):
    grey = im.convert("L")
    data = b"".join(bytes(((v * 7) & 0xFF, v)) for v in grey.tobytes())
    return Image.frombytes("I;16", grey.size, data), grey


CASES = [
    ("jpeg-grey", lambda im: (encoded(im.convert("L"), "JPEG", quality=90), None)),
    ("jpeg-colour", lambda im: (encoded(im, "JPEG", quality=90), None)),
    ("jpeg-progressive", lambda im: (encoded(im, "JPEG", quality=85, progressive=True), None)),
    ("png-1bit", lambda im: (encoded(im.convert("1"), "PNG"), None)),
    ("png-grey", lambda im: (encoded(im.convert("L"), "PNG"), None)),
    ("png-rgb-interlaced", lambda im: (encoded(im, "PNG", interlace=1), None)),
    ("png-palette", lambda im: (encoded(im.convert("P", palette=Image.ADAPTIVE, colors=16), "PNG"), None)),
    ("png-rgba-opaque", lambda im: (encoded(im.convert("RGBA"), "PNG"), None)),
    ("tiff-g4", lambda im: (encoded(im.convert("1"), "TIFF", compression="group4"), None)),
    ("tiff-lzw", lambda im: (encoded(im, "TIFF", compression="tiff_lzw"), None)),
    ("bmp", lambda im: (encoded(im, "BMP"), None)),
    ("gif", lambda im: (encoded(im.convert("P", palette=Image.ADAPTIVE, colors=32), "GIF"), None)),
    ("ppm", lambda im: (encoded(im, "PPM"), None)),
    ("tga", lambda im: (encoded(im, "TGA"), None)),
]


@pytest.mark.parametrize("name,make", CASES, ids=[c[0] for c in CASES])
def test_decoders_agree_with_the_oracle(name, make):
    data, _ = make(pattern())
    expected = Image.open(io.BytesIO(data)).convert("L")
    # The same library decodes JPEG on both sides; everything else is exact.
    assert max_diff(ours(data), expected) <= (1 if name.startswith("jpeg") else 0)


def test_sixteen_bit_png_keeps_its_grey_levels():
    # The oracle clips 16-bit samples to 255; a scan's grey is its high byte.
    im16, grey = sixteen_bit(pattern())
    assert max_diff(ours(encoded(im16, "PNG")), grey) == 0


def test_transparency_is_paper():
    im = Image.new("RGBA", (8, 4), (0, 0, 0, 0))
    im.putpixel((1, 1), (0, 0, 0, 255))
    got = ours(encoded(im, "PNG"))
    assert got.getpixel((0, 0)) == 255 and got.getpixel((1, 1)) == 0


@pytest.mark.parametrize("size", [(48, 31), (200, 100), (33, 61), (97, 20), (500, 300)])
def test_resize_agrees_with_bicubic_of_the_oracle(size):
    src = pattern().convert("L")
    w, h, px = _core.sepa._image_convert(src.width, src.height, src.tobytes(), "resize", *size)
    assert max_diff(Image.frombytes("L", (w, h), px), src.resize(size, Image.BICUBIC)) <= 1


@pytest.mark.parametrize("op,oracle", [
    ("dither", lambda im: im.convert("1")),
    ("threshold", lambda im: im.convert("1", dither=Image.NONE)),
    ("rotate", lambda im: im.rotate(180)),
])
def test_conversions_agree_with_the_oracle(op, oracle):
    src = pattern(211, 97).convert("L")
    w, h, px = _core.sepa._image_convert(src.width, src.height, src.tobytes(), op, 0, 0)
    assert Image.frombytes("L", (w, h), px).tobytes() == oracle(src).convert("L").tobytes()


def test_one_bit_png():
    src = pattern().convert("L")
    png = _core.sepa._image_convert(src.width, src.height, src.tobytes(), "png1", 0, 0)
    im = Image.open(io.BytesIO(png))
    assert im.mode == "1"
    assert im.convert("L").tobytes() == src.convert("1", dither=Image.NONE).convert("L").tobytes()


def test_crafted_size_is_refused_early(tmp_path):
    # A BMP header that claims 20000 x 20000 pixels and carries none.
    header = (b"BM" + (54).to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little") +
              (40).to_bytes(4, "little") + (20000).to_bytes(4, "little") + (20000).to_bytes(4, "little") +
              (1).to_bytes(2, "little") + (24).to_bytes(2, "little") + bytes(24))
    (tmp_path / "big.bmp").write_bytes(header)
    with pytest.raises(ValueError, match="image too large"):
        scan_image(str(tmp_path / "big.bmp"))
    (tmp_path / "junk").write_bytes(b"neither image nor PDF")
    with pytest.raises(RuntimeError):
        scan_image(str(tmp_path / "junk"))


DAMAGEABLE = [
    ("gif", lambda im: encoded(im.convert("P", palette=Image.ADAPTIVE, colors=32), "GIF")),
    ("gif-grey", lambda im: encoded(im.convert("L"), "GIF")),
    ("tga", lambda im: encoded(im, "TGA")),
    ("tga-rle", lambda im: encoded(im, "TGA", compression="tga_rle")),
    ("tga-palette-rle", lambda im: encoded(im.convert("P"), "TGA", compression="tga_rle")),
]


@pytest.mark.parametrize("name,make", DAMAGEABLE, ids=[c[0] for c in DAMAGEABLE])
def test_truncated_scans_are_damaged_and_sign_nothing(tmp_path, name, make):
    mgr = store(tmp_path)
    ref = mgr.add_mandate(debtor())
    data = make(pattern(400, 300))
    assert ours(data).size == (400, 300)
    before = tree_digest(mgr.path)
    for cut in (0.05, 0.5, 0.95):
        scan = tmp_path / ("cut-%d" % (cut * 100))
        scan.write_bytes(data[:int(len(data) * cut)])
        with pytest.raises(RuntimeError, match="^damaged image: "):
            mgr.sign_mandate(str(scan), ref)
        assert tree_digest(mgr.path) == before


def test_a_header_claiming_more_pixels_than_the_file_holds(tmp_path):
    mgr = store(tmp_path)
    ref = mgr.add_mandate(debtor())
    before = tree_digest(mgr.path)
    # 120 bytes of run-length TGA that claim 12545 x 4129 pixels.
    header = bytes([0, 0, 10]) + bytes(9) + (12545).to_bytes(2, "little") + (4129).to_bytes(2, "little") + \
        bytes([24, 0x20])
    scan = tmp_path / "claim.tga"
    scan.write_bytes((header + b"\xff\x80\x80\x80" * 26)[:120])
    with pytest.raises(RuntimeError, match="^damaged image: more pixels than the file holds$"):
        mgr.sign_mandate(str(scan), ref)
    assert tree_digest(mgr.path) == before


REFS = ["M%06d" % n for n in (1, 2, 99, 100, 4711, 999999)] + [
    "M1000000", "ABC", "A", "X-1", "A.B", "Z+Z", "K-1", "P.Q", "R+S", "T-U", "0", "12345678901234567890",
    "lower-case", "MANDATE-2024-000001"]


@pytest.fixture(scope="module")
def rendered(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("rendered")
    mgr = store(tmp)
    pages = {}
    for i, ref in enumerate(REFS):
        r = mgr.add_mandate(debtor(), mref=ref)
        pages[ref] = {dpi: render(pdf_path(mgr, r), str(tmp / ("p%d-%d" % (i, dpi))), dpi)
                      for dpi in (150, 200, 300)}
    return mgr, pages


def test_reader_decodes_rendered_mandates(rendered):
    assert len(REFS) == 20
    _, pages = rendered
    for ref, by_dpi in pages.items():
        for dpi, page in by_dpi.items():
            assert scan_image(page) == (ref.upper(), False), (ref, dpi)
            turned = Image.open(page).rotate(180)
            assert scan_image(turned) == (ref.upper(), True), (ref, dpi)


def test_a_blank_inside_a_barcode_reads(tmp_path):
    # A mandate reference holds no blank, but Code 39 does.
    from ebics._utils import FPDF
    doc = FPDF()
    doc.add_page()
    doc.code39("Z Z", 20, 150, 1.5, 12.0, True)
    doc.output(str(tmp_path / "z.pdf"), "F")
    page = render(str(tmp_path / "z.pdf"), str(tmp_path / "z"), 200)
    assert scan_image(page) == ("Z Z", False)
    assert scan_image(Image.open(page).rotate(180)) == ("Z Z", True)


@pytest.mark.parametrize("dpi", [150, 200, 300])
def test_every_resolution_reads(tmp_path, dpi):
    mgr = store(tmp_path)
    ref = mgr.add_mandate(debtor())
    page = render(pdf_path(mgr, ref), str(tmp_path / "p"), dpi)
    with open(page, "rb") as f:
        assert scan_image(f) == (ref, False)


@pytest.mark.skipif(not have("zbarimg"), reason="zbarimg missing")
def test_an_independent_reader_agrees(rendered):
    _, pages = rendered
    for ref in ("M000001", "ABC", "MANDATE-2024-000001"):
        page = pages[ref][200]
        out = subprocess.run(["zbarimg", "-q", "--raw", page], capture_output=True, text=True).stdout.strip()
        check = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%"[
            sum("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%".index(c) for c in ref.upper()) % 43]
        assert out == ref.upper() + check


def on_page(symbol, dpi=200, at=(200, 1300)):
    page = Image.new("L", (int(8.27 * dpi), int(11.69 * dpi)), 255)
    page.paste(symbol.convert("L"), at)
    return page


@pytest.mark.skipif(not have("zint"), reason="zint missing")
@pytest.mark.parametrize("scale", [2, 3, 4])
def test_zint_symbols_read(tmp_path, scale):
    out = str(tmp_path / "z.png")
    subprocess.run(["zint", "-b", "8", "--vers=1", "--scale=%d" % scale, "--notext", "-d", "M004711",
                    "-o", out], check=True, capture_output=True)
    page = on_page(Image.open(out))
    assert scan_image(page) == ("M004711", False)
    assert scan_image(page.rotate(180)) == ("M004711", True)


def test_damaged_check_character_and_blank_page(rendered, tmp_path):
    assert scan_image(Image.new("L", (1654, 2339), 255)) == (None, None)
    assert scan_image(Image.new("L", (300, 200), 255)) == (None, None)
    if not have("zint"):
        pytest.skip("zint missing")
    # A Code 39 symbol with a wrong check character: "M004711" + "X".
    out = str(tmp_path / "bad.png")
    subprocess.run(["zint", "-b", "8", "--scale=3", "--notext", "-d", "M004711X", "-o", out], check=True,
                   capture_output=True)
    assert scan_image(on_page(Image.open(out))) == (None, None)


def scan_as(page, name):
    """The rendered page in one of the formats signing takes."""
    grey = Image.open(page).convert("L")
    colour = lambda: Image.merge("RGB", (grey, grey.point(lambda v: min(255, v + 10)), grey))
    make = {
        "grey.jpg": lambda: encoded(grey, "JPEG", quality=92),
        "colour.jpg": lambda: encoded(colour(), "JPEG", quality=92),
        "progressive.jpg": lambda: encoded(colour(), "JPEG", quality=92, progressive=True),
        "bilevel.png": lambda: encoded(grey.convert("1", dither=Image.NONE), "PNG"),
        "grey.png": lambda: encoded(grey, "PNG"),
        "deep.png": lambda: encoded(sixteen_bit(grey)[0], "PNG"),
        "palette.png": lambda: encoded(grey.convert("P"), "PNG"),
        "alpha.png": lambda: encoded(colour().convert("RGBA"), "PNG"),
        "g4.tif": lambda: encoded(grey.convert("1", dither=Image.NONE), "TIFF", compression="group4"),
        "lzw.tif": lambda: encoded(colour(), "TIFF", compression="tiff_lzw"),
        "scan.bmp": lambda: encoded(colour(), "BMP"),
    }
    return make[name]()


def pdfimages(path):
    out = subprocess.run(["pdfimages", "-list", path], capture_output=True, text=True, check=True).stdout
    return [line.split() for line in out.splitlines()[2:]]


def test_signing_from_every_format(tmp_path):
    mgr = store(tmp_path)
    names = ("grey.jpg", "colour.jpg", "progressive.jpg", "bilevel.png", "grey.png", "deep.png",
             "palette.png", "alpha.png", "g4.tif", "lzw.tif", "scan.bmp")
    for i, name in enumerate(names):
        ref = mgr.add_mandate(debtor())
        # Each scan shows its own mandate's barcode; every other one upside down.
        doc = render(pdf_path(mgr, ref), str(tmp_path / ("r%d" % i)), 200)
        data = scan_as(doc, name)
        if i % 2:
            data = encoded(Image.open(io.BytesIO(data)).rotate(180), Image.open(io.BytesIO(data)).format)
        scan = tmp_path / name
        scan.write_bytes(data)
        assert mgr.sign_mandate(str(scan)) == ref, name
        path = pdf_path(mgr, ref)
        assert qpdf_ok(path), name
        images = pdfimages(path)
        assert len(images) == 1 and images[0][5:8] == ["gray", "1", "1"], (name, images)
        rec, title = get_sepa_info(path, True)
        assert rec["mref"] == ref and rec["signed"] is not None and title == "SEPA-Lastschriftmandat"
        stored = render(path, str(tmp_path / ("s%d" % i)), 200)
        assert scan_image(stored) == (ref, False), name   # upright whatever came in


def test_a_given_reference_needs_no_barcode_but_refuses_another(tmp_path):
    mgr = store(tmp_path)
    a = mgr.add_mandate(debtor())
    b = mgr.add_mandate(debtor())
    c = mgr.add_mandate(debtor())
    upright = Image.open(render(pdf_path(mgr, a), str(tmp_path / "a"), 200))
    upright.rotate(180).save(str(tmp_path / "a-turned.png"))
    upright.save(str(tmp_path / "a.gif"))
    # a's page, either way up and in any format, is no signature of b.
    before = tree_digest(mgr.path)
    for scan in ("a-turned.png", "a.gif"):
        with pytest.raises(ValueError, match="^document belongs to another mandate$"):
            mgr.sign_mandate(str(tmp_path / scan), b.lower())
        assert tree_digest(mgr.path) == before
    # Its own page with its reference given: signed, stored as scanned.
    assert mgr.sign_mandate(str(tmp_path / "a-turned.png"), a.lower()) == a
    assert scan_image(render(pdf_path(mgr, a), str(tmp_path / "as"), 200)) == (a, True)
    # A page without a readable barcode signs under the given reference.
    Image.new("L", (1240, 1754), 230).save(str(tmp_path / "plain.png"))
    assert mgr.sign_mandate(str(tmp_path / "plain.png"), c) == c
    assert get_sepa_info(pdf_path(mgr, c))["signed"] is not None
    assert scan_image(render(pdf_path(mgr, c), str(tmp_path / "cs"), 200)) == (None, None)


@pytest.mark.parametrize("size,fitted,mm", [
    ((2480, 3508), (1654, 2339), (210.0, 296.97)),
    ((1700, 2500), (1590, 2339), (201.89, 297.0)),
    ((1240, 1754), (1240, 1754), (209.97, 297.0)),
    ((3508, 2480), (1654, 1169), (210.0, 148.42)),
    ((1000, 3000), (779, 2339), (98.92, 297.0)),
])
def test_fitted_sizes(tmp_path, size, fitted, mm):
    w, h, mw, mh = _core.sepa._fit_scan(*size)
    assert (w, h) == fitted and (round(mw, 2), round(mh, 2)) == mm
    mgr = store(tmp_path)
    ref = mgr.add_mandate(debtor())
    Image.new("L", size, 200).save(str(tmp_path / "s.png"))
    mgr.sign_mandate(str(tmp_path / "s.png"), ref)
    img = pdfimages(pdf_path(mgr, ref))[0]
    assert (int(img[3]), int(img[4])) == fitted


def test_refused_scans_change_nothing(tmp_path):
    mgr = store(tmp_path)
    ref = mgr.add_mandate(debtor())
    path = pdf_path(mgr, ref)
    before = sha(path)
    Image.new("L", (1654, 2339), 255).save(str(tmp_path / "blank.png"))
    with pytest.raises(ValueError, match="^missing mref, could not find barcode$"):
        mgr.sign_mandate(str(tmp_path / "blank.png"))
    (tmp_path / "cut.png").write_bytes(encoded(pattern(), "PNG")[:100])
    with pytest.raises(RuntimeError):
        mgr.sign_mandate(str(tmp_path / "cut.png"), ref)
    other = mgr.add_mandate(debtor())
    render(pdf_path(mgr, other), str(tmp_path / "o"), 200)
    mgr.sign_mandate(str(tmp_path / "o.pgm"))
    with pytest.raises(ValueError, match="already signed"):
        mgr.sign_mandate(str(tmp_path / "o.pgm"))
    assert sha(path) == before
