// MCP manager and the tool bridge of the chat; filled in later.
