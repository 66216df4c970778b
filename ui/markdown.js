// Markdown renderer of chat answers (MD); filled in with the chat.
