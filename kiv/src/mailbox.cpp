#include "mailbox.h"

#include <algorithm>

#include "posix_io.h"
#include "unique_name.h"

namespace kiv {
namespace {

// Names starting with '.' belong to other tools' temporary files.
void add_messages(const PerchDir& perch, const char* dir, bool deferred, std::vector<WaitingMessage>& out) {
  const auto fd = perch.subdir(dir);
  if (!fd) return;
  for (std::string& name : list_directory(*fd)) {
    if (!name.starts_with('.')) out.push_back({std::move(name), deferred});
  }
}

}  // namespace

std::optional<std::vector<WaitingMessage>> Mailbox::waiting() const {
  if (!entry_exists(perch_.fd(), perch_entry::kInbox)) return std::nullopt;
  std::vector<WaitingMessage> messages;
  add_messages(perch_, perch_entry::kInbox, false, messages);
  add_messages(perch_, perch_entry::kDeferred, true, messages);
  std::sort(messages.begin(), messages.end(),
            [](const WaitingMessage& a, const WaitingMessage& b) { return a.name < b.name; });
  return messages;
}

bool Mailbox::has_message_from(std::string_view sender) const {
  if (const auto last = perch_.subdir(perch_entry::kLast); last && entry_exists(last->get(), std::string(sender))) {
    return true;
  }
  const auto waiting_messages = waiting();
  return waiting_messages &&
         std::any_of(waiting_messages->begin(), waiting_messages->end(),
                     [sender](const WaitingMessage& message) { return tag_of_name(message.name) == sender; });
}

std::size_t count_ordinary(const std::vector<WaitingMessage>& messages) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(), [](const WaitingMessage& m) { return !m.deferred; }));
}

}  // namespace kiv
