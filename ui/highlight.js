// Code highlighter (HL); filled in with the chat.
