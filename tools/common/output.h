// Standard output as every command writes it: each write is checked, and so
// are the final flush and close, so that a full disk, a closed descriptor or
// a failing pipe ends the command with status 1 and one line on stderr
// instead of a silent success with lost output.
#pragma once

#include <cstdio>
#include <string_view>

namespace lprb_tools {

// Writes text to the stream. Throws ToolError ("cannot write to standard
// output: <reason>") when the stream refuses it.
void WriteOut(std::string_view text, std::FILE *stream = stdout);

// Flushes the stream now (output that must not wait, such as a line per
// event). Throws ToolError like WriteOut when the flush fails.
void FlushOut(std::FILE *stream = stdout);

// Flushes and closes standard output. Throws ToolError when an earlier write
// failed or the flush or close fails. Call once, after the command's output.
void CloseStdout();

}  // namespace lprb_tools
