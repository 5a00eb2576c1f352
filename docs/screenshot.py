"""Draws docs/prompt.png: the demo in a private tmux server, with wide
characters typed and a long clipboard text pasted with Ctrl+V (collapsed).

Needs tmux, Pillow, pyte and the fonts DejaVu Sans Mono and WenQuanYi Micro
Hei (Debian: fonts-dejavu-core fonts-wqy-microhei). Run it from the repository
with the development environment: .venv/bin/python docs/screenshot.py [OUT.png]
(OUT.png: where to write the picture instead of docs/prompt.png).
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import pyte
from PIL import Image, ImageDraw, ImageFont
from wcwidth import wcwidth

REPO = pathlib.Path(__file__).resolve().parents[1]
COLUMNS, ROWS = 86, 7
CLIPBOARD = ("Traceback (most recent call last):\n"
             '  File "deploy.py", line 42, in <module>\n'
             "    upload(bundle, retries=3)\n"
             "TimeoutError: the mirror did not answer within 30 seconds\n")
BEFORE_PASTE = "デプロイ失敗: "
AFTER_PASTE = "Why does the upload time out? 日本語もどうぞ"

FONT_SIZE = 18
MONO = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
MONO_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"
WIDE = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
BACKGROUND, FOREGROUND = "#1e1f29", "#e6e6e6"
# The xterm palette names pyte gives for the eight basic colours.
PALETTE = {"black": "#44475a", "red": "#ff6e6e", "green": "#69ff94", "brown": "#ffb86c",
           "yellow": "#ffb86c", "blue": "#8caaff", "magenta": "#ff92df", "cyan": "#8be9fd",
           "white": "#f8f8f2"}


def tmux(socket, *args):
    return subprocess.run(["tmux", "-L", socket, "-f", "/dev/null", *args], check=True,
                          capture_output=True, text=True).stdout


def wait_for(socket, text, timeout=10.0):
    deadline = time.monotonic() + timeout
    while text not in tmux(socket, "capture-pane", "-p"):
        if time.monotonic() > deadline:
            sys.exit(f"screenshot: {text!r} never appeared")
        time.sleep(0.05)


def capture_demo():
    """The pane's text with its colours, and the cursor's cell."""
    socket = f"kirv-docs-{os.getpid()}"
    with tempfile.TemporaryDirectory() as tools:
        # tmux alone on PATH, so the tmux buffer is the clipboard.
        os.symlink(shutil.which("tmux"), os.path.join(tools, "tmux"))
        env = {"PATH": tools, "HOME": tools, "LANG": "C.UTF-8", "TERM": "xterm-256color"}
        subprocess.run(["tmux", "-L", socket, "-f", "/dev/null", "new-session", "-d",
                        "-x", str(COLUMNS), "-y", str(ROWS),
                        f"{sys.executable} {REPO / 'scripts' / 'demo.py'}"],
                       env=env, check=True)
        try:
            tmux(socket, "set-buffer", CLIPBOARD)
            wait_for(socket, "Type or paste>")
            tmux(socket, "send-keys", "-l", BEFORE_PASTE)
            tmux(socket, "send-keys", "C-v")
            wait_for(socket, "words]")
            tmux(socket, "send-keys", "C-n")
            tmux(socket, "send-keys", "-l", AFTER_PASTE)
            wait_for(socket, "time out?")
            screen = tmux(socket, "capture-pane", "-p", "-e")
            cursor = tmux(socket, "display-message", "-p", "#{cursor_x} #{cursor_y}")
        finally:
            tmux(socket, "kill-server")
    return screen, tuple(map(int, cursor.split()))


def colour(name, default):
    if name == "default":
        return default
    return PALETTE.get(name, "#" + name if len(name) == 6 else default)


def draw(text, cursor):
    screen = pyte.Screen(COLUMNS, ROWS)
    # Every captured row ends in a line feed; the last one must not scroll.
    pyte.Stream(screen).feed(text[:-1].replace("\n", "\r\n"))
    fonts = {False: ImageFont.truetype(MONO, FONT_SIZE),
             True: ImageFont.truetype(MONO_BOLD, FONT_SIZE)}
    wide_font = ImageFont.truetype(WIDE, FONT_SIZE)
    cell_w, cell_h, pad = fonts[False].getlength("M"), round(FONT_SIZE * 1.35), 16
    image = Image.new("RGB", (round(COLUMNS * cell_w) + 2 * pad, ROWS * cell_h + 2 * pad),
                      BACKGROUND)
    pen = ImageDraw.Draw(image)
    for y in range(ROWS):
        for x in range(COLUMNS):
            char = screen.buffer[y][x]
            if not char.data:
                continue
            fg, bg = colour(char.fg, FOREGROUND), colour(char.bg, BACKGROUND)
            if char.reverse:
                fg, bg = bg, fg
            width = max(wcwidth(char.data), 1)
            left, top = pad + x * cell_w, pad + y * cell_h
            if bg != BACKGROUND or (x, y) == cursor:
                pen.rectangle([left, top, left + width * cell_w, top + cell_h],
                              fill=FOREGROUND if (x, y) == cursor else bg)
            if (x, y) == cursor:
                fg = BACKGROUND
            font = wide_font if width == 2 else fonts[char.bold]
            pen.text((left + width * cell_w / 2, top + cell_h / 2), char.data, font=font,
                     fill=fg, anchor="mm")
    if screen.buffer[cursor[1]][cursor[0]].data == " ":
        left, top = pad + cursor[0] * cell_w, pad + cursor[1] * cell_h
        pen.rectangle([left, top, left + cell_w, top + cell_h], fill=FOREGROUND)
    return image


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else REPO / "docs" / "prompt.png"
    text, cursor = capture_demo()
    draw(text, cursor).save(out, optimize=True)


if __name__ == "__main__":
    main()
