// Why a conversion failed, as far as the host can tell from outside the
// library: the library names the step that failed, the host looks at the
// files around it.
#pragma once

#include <string>
#include <vector>

namespace tavrel_cli {

struct PictureProbe;

// A reason to show after the library's messages for a failed conversion of
// `source` into `destination`, or "" when the host has nothing to add.
// `messages` are the library's lines for this conversion without their
// "Tavrel: " prefix. For a load failure ("hBmp"): no such file, not a
// regular file, empty, over the library's limit, unreadable, not a known
// picture format, a format whose codec library cannot be opened, the limit
// its header breaks, or else damaged or unsupported. For "bSaveSquare": the
// destination folder missing or not writable, the destination not a regular
// file. `known` is what a header read of the source found already (a batch
// worker's), so that the file is not read again; null: it is read here.
std::string FailureReason(const std::string& source, const std::string& destination,
                          const std::vector<std::string>& messages, const PictureProbe* known = nullptr);

// The text as a message box shows it: control characters and the backslash
// escaped (\n \r \t \\, others \xHH), so that it stays one line.
std::string EscapeControls(const std::string& text);

// `tavrel: failed: SOURCE: MESSAGES (REASON)` for a failed conversion, the
// source escaped like the library's lines and not repeated from them; a
// `reason` given replaces the one FailureReason would find.
std::string FailureLine(const std::string& source, const std::string& destination,
                        const std::vector<std::string>& messages, const PictureProbe* known = nullptr,
                        const std::string& reason = "");

}  // namespace tavrel_cli
