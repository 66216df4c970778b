// Chat list and its management; filled in with the chat.
