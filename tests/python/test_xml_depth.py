"""Deep trees in threads with small stacks: every walk of a tree at its depth
limit runs in a thread of 256 KiB or 1 MiB of stack, a deeper tree is
refused with ValueError, and nothing crashes."""

import copy
import threading

import pytest

from ebics._utils import XML, prettify_xml

WALK_LIMIT = 5000       # dictionary form, indentation (no stack per level)
RECURSIVE_LIMIT = 1000  # canonical form and copies (libxml2 recurses)


def deep_tree(depth):
    root = cur = XML("<a/>")
    for _ in range(depth - 1):
        cur = cur.append("a")
    return root


def in_thread(stack_size, fn):
    """fn() on a thread with that stack; its result, or its exception raised here."""
    result = {}

    def run():
        try:
            result["value"] = fn()
        except BaseException as e:  # handed to the caller
            result["error"] = e

    old = threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        threading.stack_size(old)
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


def dict_depth(d):
    depth = 0
    while isinstance(d, dict):
        (d,) = d.values()
        depth += 1
    return depth


def pretty(depth):
    lines = ["  " * i + "<a>" for i in range(depth - 1)] + ["  " * (depth - 1) + "<a/>"]
    lines += ["  " * i + "</a>" for i in reversed(range(depth - 1))]
    return ("\n".join(lines) + "\n").encode()


STACKS = [256 * 1024, 1024 * 1024]


@pytest.mark.parametrize("stack", STACKS)
def test_dictionary_form_at_the_limit(stack):
    tree = deep_tree(WALK_LIMIT)
    d = in_thread(stack, tree.to_dict)
    # The innermost element is empty: None.
    assert dict_depth(d) == WALK_LIMIT
    with pytest.raises(ValueError, match="^tree too deep$"):
        in_thread(stack, deep_tree(WALK_LIMIT + 1).to_dict)


@pytest.mark.parametrize("stack", STACKS)
def test_indentation_and_rendering_at_the_limit(stack):
    tree = deep_tree(WALK_LIMIT)
    in_thread(stack, lambda: prettify_xml(tree))
    assert in_thread(stack, lambda: tree.render(xml_declaration=False)) == pretty(WALK_LIMIT)
    texts = in_thread(stack, lambda: list(tree.itertext()))
    assert len(texts) == 2 * WALK_LIMIT - 2
    with pytest.raises(ValueError, match="^tree too deep$"):
        in_thread(stack, lambda: prettify_xml(deep_tree(WALK_LIMIT + 1)))


@pytest.mark.parametrize("stack", STACKS)
def test_canonical_form_and_copies_at_their_limit(stack):
    tree = deep_tree(RECURSIVE_LIMIT)
    expected = b"<a>" * RECURSIVE_LIMIT + b"</a>" * RECURSIVE_LIMIT
    assert in_thread(stack, tree.c14n) == expected
    assert in_thread(stack, lambda: tree[0].c14n(exclusive=True)) == expected[3:-4]
    dup = in_thread(stack, lambda: copy.deepcopy(tree))
    assert dup.c14n() == expected
    deeper = deep_tree(RECURSIVE_LIMIT + 1)
    for operation in (deeper.c14n, lambda: deeper[0].c14n(exclusive=True), lambda: copy.deepcopy(deeper)):
        with pytest.raises(ValueError, match="^tree too deep$"):
            in_thread(stack, operation)


@pytest.mark.parametrize("stack", STACKS)
def test_parsing_at_the_parsers_limit(stack):
    # The parser refuses documents deeper than 257 levels by itself.
    def nested(depth):
        return "<a>" * depth + "</a>" * depth

    root = in_thread(stack, lambda: XML(nested(257)))
    assert dict_depth(root.to_dict()) == 257
    with pytest.raises(SyntaxError):
        in_thread(stack, lambda: XML(nested(258)))
    with pytest.raises(SyntaxError):
        in_thread(stack, lambda: XML(nested(100000)))
