#include "mailbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "failure.h"
#include "message.h"
#include "posix_io.h"
#include "report.h"
#include "unique_fd.h"
#include "unique_name.h"

namespace kiv {
namespace {

// A header never comes near this; anything longer is not one of our files.
constexpr std::size_t kMaxFileBytes = kMaxBodyBytes + 4096;

void add_messages(const std::vector<std::string>& names, bool deferred, std::vector<WaitingMessage>& out) {
  for (const std::string& name : names) {
    if (!name.starts_with('.')) out.push_back({name, deferred});
  }
}

// Reads the whole file into `buffer`; false when it is too large to be ours.
bool read_whole(int fd, const std::filesystem::path& path, std::string& buffer) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail_with_errno("cannot inspect " + path.string(), errno);
  if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > kMaxFileBytes) return false;
  buffer.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_with_errno("cannot read " + path.string(), errno);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  buffer.resize(filled);
  return true;
}

}  // namespace

Mailbox::Mailbox(PerchPaths perch) : perch_(std::move(perch)) {}

std::optional<std::vector<WaitingMessage>> Mailbox::waiting() const {
  const auto inbox = list_directory(perch_.inbox);
  if (!inbox) return std::nullopt;
  std::vector<WaitingMessage> messages;
  add_messages(*inbox, false, messages);
  add_messages(list_directory(perch_.deferred).value_or(std::vector<std::string>{}), true, messages);
  std::sort(messages.begin(), messages.end(),
            [](const WaitingMessage& a, const WaitingMessage& b) { return a.name < b.name; });
  return messages;
}

std::optional<ClaimedMessage> Mailbox::claim(const WaitingMessage& message, std::string& buffer) const {
  const std::filesystem::path file = (message.deferred ? perch_.deferred : perch_.inbox) / message.name;
  // Read before claiming: a file that turns out to be unreadable can then be
  // set aside without ever having been anyone's last message.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;  // another poller took it
    reject(file, message.name, std::strerror(errno));
    return std::nullopt;
  }
  if (!read_whole(fd.get(), file, buffer)) {
    reject(file, message.name, "not a message file");
    return std::nullopt;
  }
  ClaimedMessage claimed;
  try {
    const DecodedMessage decoded = decode_message(buffer);
    if (decoded.header.from != tag_of_name(message.name)) throw CorruptRecord("its name names another sender");
    claimed = {decoded.header.from, decoded.body};
  } catch (const CorruptRecord& problem) {
    reject(file, message.name, problem.what());
    return std::nullopt;
  }
  // The rename is the claim: of all pollers that read this file, exactly one
  // renames it; the others find it gone.
  if (::rename(file.c_str(), (perch_.last / claimed.sender).c_str()) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail_with_errno("cannot take message " + file.string(), errno);
  }
  return claimed;
}

bool Mailbox::has_message_from(std::string_view sender) const {
  if (path_exists(perch_.last / sender)) return true;
  const auto waiting_messages = waiting();
  return waiting_messages &&
         std::any_of(waiting_messages->begin(), waiting_messages->end(),
                     [sender](const WaitingMessage& message) { return tag_of_name(message.name) == sender; });
}

void Mailbox::reject(const std::filesystem::path& file, const std::string& name, std::string_view why) const {
  make_private_dir(perch_.rejected);
  // Losing this rename means another poller is setting the same file aside.
  if (::rename(file.c_str(), (perch_.rejected / name).c_str()) == 0) {
    warn("set aside unreadable message file " + name + " in " + perch_.rejected.string() + " (" +
         std::string(why) + ")");
  }
}

}  // namespace kiv
