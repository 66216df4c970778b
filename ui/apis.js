// API providers of the chat; filled in with the chat.
