#pragma once
// The clipboard around one delivery: the dictated text is offered in place of
// what the user had, and the earlier contents are offered again afterwards
// when the settings want no copy left and nobody else changed the clipboard
// meanwhile. Every decision rests on the change count. Main thread only,
// except the change-count reader.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "platform/pasteboard.h"
#include "voice/runtime/session_phase.h"

namespace tov::voice {

struct PasteboardSession {
  explicit PasteboardSession(std::shared_ptr<platform::Pasteboard> board = nullptr) : pasteboard(std::move(board)) {}

  bool open = false;
  uint64_t base_count = 0;
  // The change count right after the last successful write of a text.
  std::optional<uint64_t> written;
  // What was offered before the session's write, every readable type of every item.
  std::optional<std::vector<platform::PasteboardItem>> saved_items;
  std::shared_ptr<platform::Pasteboard> pasteboard;
};

// The current change count; 0 without a clipboard.
uint64_t pasteboard_change_count(PasteboardSession& session);
// Drops earlier copies; base := the current change count.
void open_pasteboard_session(PasteboardSession& session);
// Drops the copies; open := false, written := none.
void close_pasteboard_session(PasteboardSession& session);

// The change count after the write, or none. Outside a session the expected
// count is ignored and the text is simply left on the clipboard.
std::optional<uint64_t> write_pasteboard_text(PasteboardSession& session, std::string_view text, bool in_session,
                                              uint64_t expected_count);
// The delivery's write; closes the session when it fails.
std::optional<uint64_t> write_pasteboard_in_session(PasteboardSession& session, std::string_view text,
                                                    uint64_t base_count);
// The last write was `written_count` and nothing changed the clipboard since.
bool pasteboard_unchanged(PasteboardSession& session, uint64_t written_count);
// True when restoring failed; a newer content is left alone and counts as success.
bool restore_pasteboard(PasteboardSession& session, uint64_t base_count, uint64_t written_count);
// The result of a text that was not inserted / whose paste was confirmed; both close the session.
DeliveryResult end_pasteboard_session(uint64_t base_count, bool restore, uint64_t written_count,
                                      PasteboardSession& session);
DeliveryResult finish_pasteboard_session(uint64_t base_count, bool restore, uint64_t written_count,
                                         PasteboardSession& session);

// The change count taken when a recording starts, handed over once.
using ChangeCountReader = Receiver<uint64_t>;
// The reader's body: one read, one send (dropped when nobody listens).
void read_pasteboard_change_count(platform::Pasteboard& board, Sender<uint64_t> sender);
// Starts the reader on a short-lived thread of its own; a reader that can
// never answer when there is no clipboard or no thread could be made.
ChangeCountReader start_pasteboard_change_count_reader(std::shared_ptr<platform::Pasteboard> board);

}  // namespace tov::voice
