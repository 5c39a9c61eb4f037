/*
 * Runs the clipboard side of one delivery, guarded by the platform pasteboard's change count.
 * open_pasteboard_session records the base count. write_pasteboard_in_session writes the text only
 * while the count still equals that base, and keeps the earlier items. end_pasteboard_session and
 * finish_pasteboard_session then either put those items back or leave the text, and report a
 * DeliveryResult. Any write by another program between these steps changes the count, and the
 * session then stands down rather than overwrite it.
 */
#include "voice/runtime/pasteboard_session.h"

#include <thread>

namespace tov::voice {

namespace {

DeliveryResult saved(FailureKind kind) {
  return DeliveryResult{.kind = DeliveryResult::Kind::Saved, .saved_failure = kind};
}

}  // namespace

uint64_t pasteboard_change_count(PasteboardSession& session) {
  return session.pasteboard ? session.pasteboard->change_count() : 0;
}

void open_pasteboard_session(PasteboardSession& session) {
  session.saved_items.reset();
  session.open = true;
  session.base_count = pasteboard_change_count(session);
  session.written.reset();
}

void close_pasteboard_session(PasteboardSession& session) {
  session.saved_items.reset();
  session.open = false;
  session.written.reset();
}

std::optional<uint64_t> write_pasteboard_text(PasteboardSession& session, std::string_view text, bool in_session,
                                              uint64_t expected_count) {
  if (!session.pasteboard) {
    if (in_session) close_pasteboard_session(session);
    return std::nullopt;
  }
  auto& board = *session.pasteboard;
  // The count is checked before and after copying the items, so a change made during the copy is
  // not mistaken for what the session saved.
  if (in_session && board.change_count() != expected_count) {
    close_pasteboard_session(session);
    return std::nullopt;
  }
  std::vector<platform::PasteboardItem> copies = board.copy_items();
  if (in_session && board.change_count() != expected_count) return std::nullopt;
  const uint64_t cleared = board.clear_contents();
  // clear_contents returns the count it produced. A different count now means another writer got
  // in between, and the clipboard is left to it.
  if (board.change_count() != cleared) return std::nullopt;
  if (!board.set_string(std::string(text))) {
    // The old items go back only if nothing has changed since the clear.
    if (board.change_count() == cleared && !copies.empty()) (void)board.write_items(copies);
    session.written.reset();
    return std::nullopt;
  }
  // Only a session keeps the copies for restoring; outside one the text simply stays.
  if (in_session) session.saved_items = std::move(copies);
  const uint64_t written = board.change_count();
  session.written = written;
  return written;
}

std::optional<uint64_t> write_pasteboard_in_session(PasteboardSession& session, std::string_view text,
                                                    uint64_t base_count) {
  // The caller's base count must match the session's, which turns away a write meant for an
  // earlier opening. The clipboard must also be untouched since the session was opened.
  if (!session.open || session.base_count != base_count || pasteboard_change_count(session) != base_count) {
    close_pasteboard_session(session);
    return std::nullopt;
  }
  auto written = write_pasteboard_text(session, text, true, base_count);
  if (!written) close_pasteboard_session(session);
  return written;
}

bool pasteboard_unchanged(PasteboardSession& session, uint64_t written_count) {
  return session.written == written_count && pasteboard_change_count(session) == written_count;
}

bool restore_pasteboard(PasteboardSession& session, uint64_t base_count, uint64_t written_count) {
  if (!session.open || session.base_count != base_count || session.written != written_count ||
      pasteboard_change_count(session) != written_count) {
    close_pasteboard_session(session);
    return false;
  }
  // With no saved copy there is nothing to put back, and this is reported as a failed restore.
  if (!session.saved_items) {
    close_pasteboard_session(session);
    return true;
  }
  std::vector<platform::PasteboardItem> items = std::move(*session.saved_items);
  session.saved_items.reset();
  session.pasteboard->clear_contents();
  // An empty saved list needs only the clear and counts as restored.
  bool failed = !items.empty() && !session.pasteboard->write_items(items);
  close_pasteboard_session(session);
  return failed;
}

namespace {

// The result of a delivery's ending; every ending closes the session.
DeliveryResult end_session(bool inserted, uint64_t base_count, bool restore, uint64_t written_count,
                           PasteboardSession& session) {
  using Kind = DeliveryResult::Kind;
  DeliveryResult result;
  // Example: restore is requested, the text was inserted, and write_items fails, giving Inserted
  // with copy_failed. The same without insertion gives Saved with a clipboard failure. A clipboard
  // changed by someone else makes the restore report no failure, giving Inserted or Saved with an
  // insertion failure.
  if (restore) {
    const bool failed = restore_pasteboard(session, base_count, written_count);
    result = inserted ? DeliveryResult{.kind = Kind::Inserted, .copy_failed = failed}
                      : saved(failed ? FailureKind::Clipboard : FailureKind::Insertion);
  } else if (pasteboard_unchanged(session, written_count)) {
    result = DeliveryResult{.kind = inserted ? Kind::InsertedAndCopied : Kind::Copied};
  } else {
    result = inserted ? DeliveryResult{.kind = Kind::Inserted} : saved(FailureKind::Insertion);
  }
  close_pasteboard_session(session);
  return result;
}

}  // namespace

DeliveryResult end_pasteboard_session(uint64_t base_count, bool restore, uint64_t written_count,
                                      PasteboardSession& session) {
  return end_session(false, base_count, restore, written_count, session);
}

DeliveryResult finish_pasteboard_session(uint64_t base_count, bool restore, uint64_t written_count,
                                         PasteboardSession& session) {
  return end_session(true, base_count, restore, written_count, session);
}

void read_pasteboard_change_count(platform::Pasteboard& board, Sender<uint64_t> sender) {
  (void)sender.try_send(board.change_count());
}

ChangeCountReader start_pasteboard_change_count_reader(std::shared_ptr<platform::Pasteboard> board) {
  auto [tx, rx] = oneshot_channel<uint64_t>();
  // Without a clipboard the sender is dropped at return, so the receiver never gets a count.
  if (!board) return std::move(rx);
  try {
    // One quick read; nothing waits for the thread, which owns what it touches.
    std::thread([board = std::move(board), tx = std::move(tx)]() mutable {
      read_pasteboard_change_count(*board, std::move(tx));
    }).detach();
  } catch (const std::system_error&) {
  }
  return std::move(rx);
}

}  // namespace tov::voice
