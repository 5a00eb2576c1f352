#!/usr/bin/env python3
"""Writes the seed inputs of fuzz/corpus/<fuzzer>/, one meaningful case each.

Run from anywhere: python3 fuzz/make_corpus.py. The editing and key fuzzers
read their input through FuzzedDataProvider, which takes integers from the end
of the data, one byte for each range below 256; Feed lays bytes out that way.
"""
import pathlib

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"

ESC = b"\x1b"


class Feed:
    """The bytes from which FuzzedDataProvider draws the values given, in order."""

    def __init__(self):
        self.drawn = []

    def int(self, value, low=0, high=255):
        """A value of ConsumeIntegralInRange(low, high); high - low below 256."""
        assert low <= value <= high and high - low < 256
        if high > low:
            self.drawn.append(value - low)
        return self

    def bool(self, value):
        return self.int(int(value))

    def data(self):
        return bytes(reversed(self.drawn))


# --- keys: each byte is (gap 0?, [gap], byte) --------------------------------

def keys(*runs):
    """Bytes typed in runs of (gap before each byte in ms, bytes)."""
    feed = Feed()
    for gap, data in runs:
        for byte in data:
            feed.bool(gap == 0)
            if gap:
                feed.int(gap, 0, 130)
            feed.int(byte)
    return feed.data()


KEYS = {
    "arrows_and_ctrl_arrows": keys((0, b"\x1b[A\x1b[B\x1b[C\x1b[D\x1b[1;5A\x1b[1;5D\x1bOB")),
    "lone_escape_then_alt_x": keys((0, ESC), (40, b"x"), (0, b"\x1bx")),
    "utf8_whole_and_split": keys((0, "é世👍".encode()), (0, b"\xf0\x9f"), (120, b"\x91\x8d")),
    "editing_and_control_keys": keys(
        (0, b"\x1b[3~\x1b[3;5~\x1b[H\x1b[F\x7f\x1b\x7f\x01\x04\x0b\x0e\x15\x17\r\t")),
    "csi_u_and_sequence_gap": keys(
        (0, b"\x1b[118;5u\x1b[118;6u\x1b[127;5u\x1b[1;"), (15, b"5A")),
    "overlong_sequence": keys((0, b"\x1b[" + b"1;" * 15 + b"A")),
    "kitty_and_xterm_forms": keys(
        (0, b"\x1b[13;2u\x1b[27;5;13~\x1b[99;5:3u\x1b[97:65;2;65u\x1b[57414;6u\x1b[27;3u")),
    "replies_and_alt_characters": keys(
        (0, b"\x1b[?0u\x1b[?62;c\x1b\xc3\xa9\x1b[13;\x03"), (60, b"\x1b[?6"), (50, b"2;c")),
}


# --- editing: the text from pieces, blocks, cursor, then operations ----------

# Indices into the fuzzer's piece table and the bytes they stand for.
PIECES = {"a": 0, "b": 1, " ": 2, "\n": 4, "é": 7, "\u0301": 8, "\u200d": 9,
          "🇩": 12, "👍": 13, "🏽": 14, "世": 15}
(INSERT, DELETE_BACK, DELETE_FORWARD, DELETE_WORD_BACK, DELETE_WORD_FORWARD,
 DELETE_TO_LINE_START, DELETE_TO_LINE_END, LEFT, RIGHT, LINE_START, LINE_END,
 WORD_LEFT, WORD_RIGHT, LINE_UP, LINE_DOWN, ADD_BLOCK, ERASE_BLOCK, JUMP) = range(18)


def piece(feed, text):
    feed.int(1, 0, 7).int(PIECES[text], 0, 20)
    return len(text.encode())


def editing(pieces, blocks, cursor, ops):
    """pieces: list of texts; blocks: (start, length) pairs; ops: op or (op, operand)."""
    feed = Feed().int(len(pieces), 0, 64)
    size = sum(piece(feed, p) for p in pieces)
    feed.int(len(blocks), 0, 4)
    for start, length in blocks:
        feed.int(start, 0, size).int(length, 0, size - start)
    feed.int(cursor, 0, size)
    for op in ops:
        op, operand = op if isinstance(op, tuple) else (op, None)
        feed.int(op, 0, 17)
        if op == INSERT:
            piece(feed, operand)
        elif op == ERASE_BLOCK:
            feed.int(operand, 0, 5)
        elif op == JUMP:
            feed.bool(operand == "start")
    return feed.data()


EDITING = {
    "typing_and_word_deletion": editing(
        [], [], 0, [(INSERT, "a"), (INSERT, "b"), (INSERT, " "), (INSERT, "é"),
                    DELETE_WORD_BACK, LEFT, DELETE_FORWARD, (JUMP, "start"), (INSERT, "世")]),
    "paste_block_kept_whole": editing(
        list("ababab"), [(2, 2)], 6,
        [LEFT, LEFT, LEFT, RIGHT, DELETE_BACK, DELETE_BACK, (INSERT, "a"), (ERASE_BLOCK, 0)]),
    "lines_up_and_down": editing(
        list("ab\na\nbbb"), [], 8,
        [LINE_UP, LINE_START, LINE_UP, LINE_END, LINE_DOWN, DELETE_TO_LINE_START,
         WORD_LEFT, WORD_RIGHT, DELETE_TO_LINE_END]),
    "emoji_flags_and_accents": editing(
        ["👍", "🏽", "\u200d", "👍", "é", "\u0301", "🇩", "🇩"], [], 27,
        [DELETE_BACK, DELETE_BACK, LEFT, DELETE_FORWARD, (JUMP, "start"), DELETE_WORD_FORWARD]),
    "cursor_between_two_blocks": editing(
        list("aaaaaaaaaa"), [(1, 3), (6, 2)], 5,
        [DELETE_WORD_BACK, DELETE_WORD_FORWARD, WORD_RIGHT, (INSERT, "\n"), (ERASE_BLOCK, 1),
         (JUMP, "end"), DELETE_WORD_BACK]),
}


# --- layout: width, cursor, prompt length, then prompt and text --------------

def layout(width, cursor, prompt, text):
    prompt, text = prompt.encode(), text.encode() if isinstance(text, str) else text
    assert 10 <= width < 110 and len(prompt) < 256
    return bytes([width - 10, cursor & 0xFF, cursor >> 8, len(prompt)]) + prompt + text


LAYOUT = {
    "wrapping_words": layout(20, 30, "> ", "hello world, this is a line that wraps at twenty"),
    "coloured_prompt_many_lines": layout(80, 40, "\x1b[1;32m>>>\x1b[0m ",
                                         "first\nsecond\n\nfourth line\n"),
    "wide_characters_odd_width": layout(11, 0, "? ", "世界你好" * 5),
    "tabs_and_controls": layout(30, 12, "$ ", b"a\tb\tc\x01\x7f\x1b[31mred\x1b[0m\r\nend"),
    "emoji_sequences_narrow": layout(10, 9, "", "👍🏽 👨‍👩‍👧 🇩🇪 é"),
    "word_longer_than_width": layout(10, 60, ">", "x" * 50),
}

# --- text fuzzers: the bytes themselves --------------------------------------

GRAPHEME = {
    "combining_marks": "e\u0301 a\u0308\u0323 o".encode(),
    "emoji_sequences": "👨‍👩‍👧 👍🏽 🇩🇪🇫🇷 1\ufe0f\u20e3".encode(),
    "wide_and_fullwidth": "世界ＡＢ한국".encode(),
    "broken_utf8": b"\xc0\xaf \xed\xa0\x80 \xf0\x9f \x80\xbf \xf8\x88\x80\x80\x80 \xff",
    "hangul_jamo_and_crlf": "\u1100\u1161\u11a8\r\n\t".encode(),
}

LABEL = {
    "code_snippet": b"def f():\n    return 1\n",
    "coloured_log": b"\x1b[31merror\x1b[0m: failed\n\x1b]0;title\x07done",
    "many_words": b" ".join(b"word%d" % i for i in range(60)),
    "control_bytes": b"a\x00b\x08c\x7fd\r\n\x1b",
    "wide_emoji_and_broken": "世界 👍🏽 ".encode() + b"\xe2\x82 \xff end",
}

OS_RELEASE = {
    "debian": b'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\n'
              b'VERSION_ID="12"\nVERSION="12 (bookworm)"\nVERSION_CODENAME=bookworm\n'
              b'ID=debian\nHOME_URL="https://www.debian.org/"\n',
    "ubuntu_with_comments": b'# written by the distribution\nNAME="Ubuntu"\nID=ubuntu\n'
                            b'ID_LIKE=debian\n\nVERSION_ID="22.04"\n',
    "odd_lines": b"  ID = 'alpine' \r\nNAME=\"say \\\"hi\\\"\"\nEMPTY=\nno equals sign\n"
                 b"=no key\nID=second\n\tVERSION_ID=3.19",
    "no_final_newline": b"ID=arch",
}

# --- paste: steps of the paste fuzzer; a fetch's end draws how it ends --------

(P_INSERT, P_CTRL_V, P_FINISH, P_DELETE, P_BACK, P_WORD_BACK, P_WORD_FORWARD, P_LINE_END,
 P_LEFT, P_RIGHT, P_UP, P_SPLICE, P_SUBMIT) = range(13)
PASTE_PIECES = {"a": 0, " ": 1, "\n": 2, "/": 3, "/clip": 8}
EMPTY, FAILED = 0, 3


def paste_steps(*steps):
    """Steps: op, or (op, piece) for an insertion, or (op, how) for a fetch's end."""
    feed = Feed()
    for step in steps:
        op, operand = step if isinstance(step, tuple) else (step, None)
        feed.int(op, 0, 12)
        if op == P_INSERT:
            feed.int(PASTE_PIECES[operand], 0, 13)
        elif operand is not None:  # only given while a fetch is running
            feed.int(operand, 0, 3)
    return feed.data()


PASTE = {
    "ctrl_v_lands_empty": paste_steps(P_CTRL_V, (P_FINISH, EMPTY), (P_INSERT, "a")),
    "clip_command_fails": paste_steps((P_INSERT, "a"), (P_INSERT, "/clip"), (P_FINISH, FAILED),
                                      P_LEFT, P_BACK),
    "submit_waits_for_the_paste": paste_steps((P_INSERT, "a"), P_CTRL_V, P_LEFT,
                                              (P_SUBMIT, EMPTY)),
    "placeholder_deleted_while_loading": paste_steps(P_CTRL_V, P_WORD_BACK, (P_INSERT, "a"),
                                                     (P_FINISH, EMPTY), P_CTRL_V,
                                                     (P_SUBMIT, FAILED)),
}

# --- undo: the starting text from pieces, then steps --------------------------

UNDO_PIECES = {"a": 0, "b": 1, " ": 2, "\n": 3, "xyz": 8}
(U_TYPE, _, U_BACK, U_DELETE, U_WORD_BACK, U_WORD_FORWARD, U_LINE_START, U_LINE_END, U_PASTE,
 U_OPEN, U_LEFT, U_CTRL_V, U_LAND, U_UNDO, U_REDO) = range(15)


def undo_steps(start, *steps):
    """start: pieces of the text; steps: op, or (op, operand): a piece to type, a paste's
    (long, spaces), a landing's size in 70-byte units. Every step comes quickly (no pause)."""
    feed = Feed().int(len(start), 0, 16)
    for text in start:
        feed.int(UNDO_PIECES[text], 0, 8)
    for step in steps:
        op, operand = step if isinstance(step, tuple) else (step, None)
        feed.int(op, 0, 15).bool(True)
        if op == U_TYPE:
            feed.int(UNDO_PIECES[operand], 0, 8)
        elif op == U_PASTE:
            long, spaces = operand
            feed.bool(not long).bool(not spaces)
        elif op == U_LAND:
            feed.int(operand, 0, 2)
    return feed.data()


UNDO = {
    "words_undone_and_redone": undo_steps(
        [], (U_TYPE, "xyz"), (U_TYPE, " "), (U_TYPE, "xyz"), U_UNDO, U_UNDO, U_REDO),
    "ctrl_v_lands_then_undo": undo_steps(["a"], U_CTRL_V, U_LEFT, (U_LAND, 2), U_UNDO, U_REDO),
    "long_paste_opened_then_undo": undo_steps(
        ["a", " "], (U_PASTE, (True, False)), U_OPEN, (U_TYPE, "b"), U_UNDO, U_UNDO, U_UNDO),
    "deletions_around_a_block": undo_steps(
        ["a", "b", "\n"], (U_PASTE, (True, True)), U_LEFT, U_WORD_BACK, U_LINE_START,
        U_WORD_FORWARD, U_UNDO, U_UNDO, U_REDO),
}

UTF8_REPAIR = {
    "unicode_table_3_8": b"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
    "surrogates_and_overlongs": b"\xed\xa0\x80\xed\xbf\xbf\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf",
    "cut_off_at_the_end": "ok 世".encode() + b"\xf0\x9f\x98",
    "valid_mixed_text": "plain é 世界 👍🏽 \u0085 end".encode(),
}

# The display fuzzer reads text pieces from the front of its input and
# numbers from the back: hostile text at the front drives both.
DISPLAY = {
    "terminal_sequences": b"\x1b[2J\x1b[6n\x1b[?1049h\x1b[?1000h\x1b[7m\x1b[?25l\x1bc" * 2,
    "c1_controls_and_osc": "\u009b31m\u0085\u009d0;t\u0007x".encode() * 3 + b"\x1b]0;t\x07",
    "bells_and_controls": b"\x07" * 40 + b"\x01\x02\x7f\t\r\n",
}

# A history line is read as a record, and as a search: the first line is the
# query ("<" Backspace, ">" Ctrl+R), the others the entries.
HISTORY = {
    "record_with_blocks": b'{"text": "see \\u00e9 \\ud83d\\ude00 \\n tab\\t",'
                          b' "blocks": [{"start": 4, "length": 2}, {"start": 8, "length": 4}]}',
    "unknown_fields": b'{"v": [1, {"a": null, "b": true}], "text": "x", "blocks": [7, {}]}',
    "search_lines": b"ma>k<e>\nmake test\ngit commit\nmake bench\nls",
}

# The core under keys with a history; this input once undid inside the step
# that took a search's match in.
RECALL = {
    "undo_right_after_a_search": bytes.fromhex(
        "006868929768686800686868686868ff6268686868686800686868686868ff62ffffffff68"),
}

# The first byte chooses GNU screen's wrapping (odd) or none (even).
OSC52 = {
    "plain_text": b"\x00" + "héllo ✓\n".encode(),
    "binary_and_padding": b"\x00\xff\x00\x1b\\\x07ab",
    "screen_pieces": b"\x01" + b"x" * 2000,
}

FUZZERS = {"fuzz_keys": KEYS, "fuzz_paste": PASTE, "fuzz_utf8_repair": UTF8_REPAIR,
           "fuzz_display": DISPLAY, "fuzz_editing": EDITING, "fuzz_layout": LAYOUT,
           "fuzz_grapheme": GRAPHEME, "fuzz_label": LABEL, "fuzz_os_release": OS_RELEASE,
           "fuzz_undo": UNDO, "fuzz_osc52": OSC52, "fuzz_history": HISTORY,
           "fuzz_recall": RECALL}


def main():
    for fuzzer, seeds in FUZZERS.items():
        folder = CORPUS / fuzzer
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
