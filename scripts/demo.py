"""A live tour of _kirv_prompt: the three prompts and the clipboard."""
import _kirv_prompt as kp


def show(label, value):
    print(f"{label} returned {value!r}\n")


def main():
    print(kp.__doc__, "\n")
    print(kp.input.get_help_multiline_input())
    show("multiline_input", kp.input.multiline_input("Type something> "))

    print(kp.input.get_help_multiline_edit())
    show("multiline_edit", kp.input.multiline_edit(
        "Edit> ", "Change this text.\nCtrl+D submits, Ctrl+A cancels.", True, 0))

    options = ["yes", "no", "maybe"]
    print(kp.input.get_help_multiline_input_autoreturn())
    print("Options:", ", ".join(options))
    show("multiline_input_autoreturn",
         kp.input.multiline_input_autoreturn("Choose> ", options))

    print("Idle timeout: wait 3 seconds without typing.")
    show("multiline_input(timeout_ms=3000)",
         kp.input.multiline_input("Quick> ", timeout_ms=3000))

    copied = kp.clipboard.set_text("Hello from kirv-prompt", debug=True)
    print("clipboard.set_text returned", copied)
    if not copied:
        print("(No clipboard tool could reach a clipboard here: this needs wl-clipboard,"
              " xclip or xsel with a display server, or tmux.)")
    show("clipboard.get_text", kp.clipboard.get_text(debug=True))
    print("Now press Ctrl+V (or type /clip) to paste it into a prompt.")
    show("multiline_input", kp.input.multiline_input("Paste> "))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        print("\nInterrupted (Ctrl+C).")
