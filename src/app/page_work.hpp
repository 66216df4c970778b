#pragma once

namespace sx {

class Runtime;

// The page that asked for work has died (its web process ended) and its
// replacement knows nothing of that work: a tool's command, an MCP call, a
// streamed answer and a picture or video being made are ended as a restart
// would end them. Downloads and the running model go on; the new page
// shows them from the program's state. Returns at once: what has to wait
// for the engine runs as a job of `rt`.
void end_page_work(Runtime& rt);

}  // namespace sx
