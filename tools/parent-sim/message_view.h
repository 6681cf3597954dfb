// message_view.h - how dvr-parent-sim shows a message the core sent to the
// parent: an escaped preview that says what it left out, the whole message
// escaped, or a hex dump. Plain functions; no state.
#ifndef DVR_TOOLS_PARENT_SIM_MESSAGE_VIEW_H
#define DVR_TOOLS_PARENT_SIM_MESSAGE_VIEW_H

#include <cstddef>
#include <string>

namespace parentsim {

// The bytes with printable ASCII as is, backslash as "\\", \n \r \t as
// such, every other byte as \xHH.
std::string Escape(const std::string& bytes);

// Escape() of the first `limit` bytes; when the message is longer, followed
// by "... (N more bytes; --full shows all)".
std::string Preview(const std::string& bytes, size_t limit);

// hexdump -C style, 16 bytes a line, each line ending in '\n':
// "00000010  10 11 12 13 14 15 16 17  18 19 1a 1b 1c 1d 1e 1f  |................|".
// Empty for an empty message.
std::string HexDump(const std::string& bytes);

}  // namespace parentsim

#endif  // DVR_TOOLS_PARENT_SIM_MESSAGE_VIEW_H
