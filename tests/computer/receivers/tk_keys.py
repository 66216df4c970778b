# A Tk text field, as tkinter tools, IDLE and gitk have, for the
# computer-use tests: it holds the keyboard focus at a fixed place and
# writes every key press Tk hands its bindings to a log, one line each:
# the keycode, Tk's name for the key's symbol ("??" for none) and the
# character it types in hex (0 for none).
# Usage: python3 tk_keys.py LOG X Y W H   (prints "ready" once it has the focus)
import sys
import tkinter as tk

log = open(sys.argv[1], "a", buffering=1, encoding="utf-8")
x, y, w, h = (int(v) for v in sys.argv[2:6])
root = tk.Tk()

root.geometry("%dx%d+%d+%d" % (w, h, x, y))
text = tk.Text(root, background="#00ff00")
text.pack(fill="both", expand=True)


def key(e):
    log.write("%d %s %x\n" % (e.keycode, e.keysym, ord(e.char) if len(e.char) == 1 else 0))


text.bind("<Key>", key)


def ready():
    text.focus_force()
    root.update()
    print("ready", flush=True)


root.wait_visibility(text)
root.after(100, ready)
root.mainloop()
