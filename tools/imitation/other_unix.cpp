// Preloaded (LD_PRELOAD) into the portable tree's tests and every program
// they start, so that this Linux does what macOS and FreeBSD document doing
// differently, wherever code here could come to rely on Linux's way:
//   - poll never reports an entry that asks for no events, not even a
//     descriptor that is not open (POLLNVAL) or a pipe whose writer has gone
//     (POLLHUP), as macOS's poll;
//   - fopen reads no "e" in its mode, as Apple's C library: the stream's
//     descriptor is inherited by the programs started after it;
//   - posix_spawn fails with EBADF when a close action names a descriptor
//     that is not open at that point of the actions, as XNU's does; glibc
//     passes over it;
//   - open and openat with O_NOFOLLOW fail on a symbolic link with EMLINK,
//     as FreeBSD's, where Linux says ELOOP (ENOTDIR with O_DIRECTORY);
//   - no open makes a terminal the controlling terminal of the session
//     leader that opens it, as on every BSD (where only TIOCSCTTY does):
//     every open, also a spawn's open action, is given O_NOCTTY.
// What those systems lack as files (/proc, /dev/full), tools/with-imitation
// takes away with a mount namespace.
//
// It is loaded into programs of both C++ runtimes (the tests' libc++, the
// libstdc++ of CMake and the shell's tools), so it uses neither: only C
// library calls, nothing that allocates through operator new, needs the
// runtime's guards or throws, and it is linked without a standard library.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

// The C library's definition of a function this library replaces, looked up
// once: the replacement does its own part and calls it.
template <typename Function>
class NextDefinition {
 public:
  explicit constexpr NextDefinition(const char* name) : name_(name) {}

  Function* get() {
    Function* found = found_.load(std::memory_order_acquire);
    if (found != nullptr) return found;
    found = reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name_));
    if (found == nullptr) {
      // Nothing to fall back on: the program cannot go on without it.
      static constexpr char kPrefix[] = "imitation of other Unix systems: no definition of ";
      (void)!::write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
      (void)!::write(STDERR_FILENO, name_, ::strlen(name_));
      (void)!::write(STDERR_FILENO, "\n", 1);
      ::abort();
    }
    found_.store(found, std::memory_order_release);
    return found;
  }

 private:
  const char* name_;
  std::atomic<Function*> found_{nullptr};
};

// Constant-initialised, so that a call made while the program is still
// being set up finds them ready; each holds only what dlsym answers, the
// same for every thread.
NextDefinition<decltype(::poll)> next_poll{"poll"};
NextDefinition<decltype(::fopen)> next_fopen{"fopen"};
NextDefinition<decltype(::fopen64)> next_fopen64{"fopen64"};
NextDefinition<decltype(::open)> next_open{"open"};
NextDefinition<decltype(::open64)> next_open64{"open64"};
NextDefinition<decltype(::openat)> next_openat{"openat"};
NextDefinition<decltype(::openat64)> next_openat64{"openat64"};
NextDefinition<decltype(::posix_spawn)> next_posix_spawn{"posix_spawn"};
NextDefinition<decltype(::posix_spawnp)> next_posix_spawnp{"posix_spawnp"};
NextDefinition<decltype(::posix_spawn_file_actions_init)> next_actions_init{"posix_spawn_file_actions_init"};
NextDefinition<decltype(::posix_spawn_file_actions_destroy)> next_actions_destroy{"posix_spawn_file_actions_destroy"};
NextDefinition<decltype(::posix_spawn_file_actions_addclose)> next_addclose{"posix_spawn_file_actions_addclose"};
NextDefinition<decltype(::posix_spawn_file_actions_adddup2)> next_adddup2{"posix_spawn_file_actions_adddup2"};
NextDefinition<decltype(::posix_spawn_file_actions_addopen)> next_addopen{"posix_spawn_file_actions_addopen"};

// --- poll -------------------------------------------------------------------

// Entries that ask for no events are given to Linux's poll without a
// descriptor, which it passes over and reports nothing for.
int poll_as_macos(pollfd* fds, nfds_t count, int timeout) {
  constexpr nfds_t kOnStack = 16;
  pollfd on_stack[kOnStack];
  pollfd* asked = on_stack;
  if (count > kOnStack) {
    asked = static_cast<pollfd*>(::malloc(count * sizeof(pollfd)));
    if (asked == nullptr) {
      errno = ENOMEM;
      return -1;
    }
  }
  for (nfds_t i = 0; i < count; ++i) {
    asked[i] = fds[i];
    if (asked[i].events == 0) asked[i].fd = -1;
  }
  const int ready = next_poll.get()(asked, count, timeout);
  const int error = errno;
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = asked[i].revents;
  if (asked != on_stack) ::free(asked);
  errno = error;
  return ready;
}

// --- fopen ------------------------------------------------------------------

// `mode` without its "e"s, in `buffer` when it fits there, else in memory of
// its own that the caller frees; nullptr when there is none to be had.
char* mode_without_cloexec(const char* mode, char* buffer, size_t buffer_size) {
  const size_t length = ::strlen(mode);
  char* kept = length < buffer_size ? buffer : static_cast<char*>(::malloc(length + 1));
  if (kept == nullptr) return nullptr;
  size_t at = 0;
  bool flags = true;  // glibc's ",ccs=" part follows the flags and is kept whole
  for (const char* c = mode; *c != '\0'; ++c) {
    if (*c == ',') flags = false;
    if (!flags || *c != 'e') kept[at++] = *c;
  }
  kept[at] = '\0';
  return kept;
}

template <typename Open>
FILE* fopen_as_macos(Open& next, const char* path, const char* mode) {
  char buffer[16];
  char* kept = mode_without_cloexec(mode, buffer, sizeof buffer);
  if (kept == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  FILE* file = next.get()(path, kept);
  const int error = errno;
  if (kept != buffer) ::free(kept);
  errno = error;
  return file;
}

// --- open's controlling terminal --------------------------------------------

int without_controlling_terminal(int flags) { return flags | O_NOCTTY; }

// Whether open's flags take a mode argument.
bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// The mode an open's flags say follows them among its arguments, or 0: read
// only then, as reading an argument that was not passed is undefined.
mode_t mode_argument(int flags, va_list& arguments) {
  return takes_mode(flags) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// --- open with O_NOFOLLOW ---------------------------------------------------

// An open with O_NOFOLLOW whose last component is a symbolic link fails with
// EMLINK, as FreeBSD refuses the link before it looks at any other flag:
// Linux says ELOOP, or ENOTDIR with O_DIRECTORY. Either for a reason on the
// way there (too many links, a file that is no directory) stays.
int refused_link_as_freebsd(int result, int dir, const char* path, int flags) {
  if (result >= 0 || (flags & O_NOFOLLOW) == 0) return result;
  const int error = errno;
  if (error != ELOOP && error != ENOTDIR) return result;
  struct stat status;
  const bool link = ::fstatat(dir, path, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
  errno = link ? EMLINK : error;
  return result;
}

// --- posix_spawn's close actions --------------------------------------------

// glibc keeps a spawn's file actions where no one else may read them, so
// the ones that open or close a descriptor are recorded here as they are
// added, for each actions object by its address, and followed in order at
// the spawn as XNU does: a close of a descriptor that is not open then ends
// the spawn with EBADF.
struct DescriptorAction {
  enum class Kind { opens, closes } kind;
  int fd;
  int source;  // for a dup2, the descriptor copied; else -1
};

struct RecordedActions {
  const posix_spawn_file_actions_t* owner;
  DescriptorAction* actions;
  size_t count;
  size_t capacity;
  RecordedActions* next;
};

// Every spawn's file actions are one table for the whole process: the
// objects are the callers', and the spawn is handed nothing else.
class ActionTable {
 public:
  // ENOMEM when the action cannot be recorded, else 0.
  int add(const posix_spawn_file_actions_t* owner, DescriptorAction action) {
    Lock lock(mutex_);
    RecordedActions* record = find(owner);
    if (record == nullptr) {
      record = static_cast<RecordedActions*>(::calloc(1, sizeof(RecordedActions)));
      if (record == nullptr) return ENOMEM;
      record->owner = owner;
      record->next = head_;
      head_ = record;
    }
    if (record->count == record->capacity) {
      const size_t capacity = record->capacity == 0 ? 4 : record->capacity * 2;
      auto* grown = static_cast<DescriptorAction*>(::realloc(record->actions, capacity * sizeof(DescriptorAction)));
      if (grown == nullptr) return ENOMEM;
      record->actions = grown;
      record->capacity = capacity;
    }
    record->actions[record->count++] = action;
    return 0;
  }

  void forget(const posix_spawn_file_actions_t* owner) {
    Lock lock(mutex_);
    for (RecordedActions** link = &head_; *link != nullptr; link = &(*link)->next) {
      if ((*link)->owner != owner) continue;
      RecordedActions* gone = *link;
      *link = gone->next;
      ::free(gone->actions);
      ::free(gone);
      return;
    }
  }

  // EBADF where XNU would end the spawn, else 0.
  int refusal_of(const posix_spawn_file_actions_t* owner) {
    if (owner == nullptr) return 0;
    Lock lock(mutex_);
    const RecordedActions* record = find(owner);
    if (record == nullptr) return 0;
    // Whether `fd` is open when the first `done` actions have been carried
    // out: as the latest of them that touched it left it, or, if none did,
    // as the parent has it.
    auto is_open = [&](int fd, size_t done) {
      for (size_t i = done; i-- > 0;) {
        if (record->actions[i].fd == fd) return record->actions[i].kind == DescriptorAction::Kind::opens;
      }
      return ::fcntl(fd, F_GETFD) != -1;
    };
    for (size_t i = 0; i < record->count; ++i) {
      const DescriptorAction& action = record->actions[i];
      if (action.kind == DescriptorAction::Kind::closes && !is_open(action.fd, i)) return EBADF;
      if (action.source >= 0 && !is_open(action.source, i)) return EBADF;
    }
    return 0;
  }

 private:
  class Lock {
   public:
    explicit Lock(pthread_mutex_t& mutex) : mutex_(mutex) { ::pthread_mutex_lock(&mutex_); }
    ~Lock() { ::pthread_mutex_unlock(&mutex_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pthread_mutex_t& mutex_;
  };

  RecordedActions* find(const posix_spawn_file_actions_t* owner) {
    for (RecordedActions* record = head_; record != nullptr; record = record->next) {
      if (record->owner == owner) return record;
    }
    return nullptr;
  }

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  RecordedActions* head_ = nullptr;
};

ActionTable spawn_actions;

// Adds `action` to glibc's own list by `add`, then records it for
// `actions`; an action that cannot be recorded is a failure to add it.
template <typename Add>
int recorded(posix_spawn_file_actions_t* actions, DescriptorAction action, Add add) {
  if (const int error = add(); error != 0) return error;
  return spawn_actions.add(actions, action);
}

}  // namespace

extern "C" {

int poll(pollfd* fds, nfds_t count, int timeout) { return poll_as_macos(fds, count, timeout); }

FILE* fopen(const char* path, const char* mode) { return fopen_as_macos(next_fopen, path, mode); }
FILE* fopen64(const char* path, const char* mode) { return fopen_as_macos(next_fopen64, path, mode); }

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return refused_link_as_freebsd(next_open.get()(path, without_controlling_terminal(flags), mode), AT_FDCWD, path,
                                 flags);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return refused_link_as_freebsd(next_open64.get()(path, without_controlling_terminal(flags), mode), AT_FDCWD, path,
                                 flags);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return refused_link_as_freebsd(next_openat.get()(dir, path, without_controlling_terminal(flags), mode), dir, path,
                                 flags);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return refused_link_as_freebsd(next_openat64.get()(dir, path, without_controlling_terminal(flags), mode), dir, path,
                                 flags);
}

int posix_spawn_file_actions_init(posix_spawn_file_actions_t* actions) noexcept {
  // An object used again without being destroyed starts with no actions.
  spawn_actions.forget(actions);
  return next_actions_init.get()(actions);
}

int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t* actions) noexcept {
  spawn_actions.forget(actions);
  return next_actions_destroy.get()(actions);
}

int posix_spawn_file_actions_addclose(posix_spawn_file_actions_t* actions, int fd) noexcept {
  return recorded(actions, {DescriptorAction::Kind::closes, fd, -1}, [&] { return next_addclose.get()(actions, fd); });
}

int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* actions, int fd, int target) noexcept {
  return recorded(actions, {DescriptorAction::Kind::opens, target, fd},
                  [&] { return next_adddup2.get()(actions, fd, target); });
}

int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* __restrict actions, int fd,
                                     const char* __restrict path, int flags, mode_t mode) noexcept {
  return recorded(actions, {DescriptorAction::Kind::opens, fd, -1},
                  [&] { return next_addopen.get()(actions, fd, path, without_controlling_terminal(flags), mode); });
}

int posix_spawn(pid_t* __restrict pid, const char* __restrict path,
                const posix_spawn_file_actions_t* __restrict actions, const posix_spawnattr_t* __restrict attributes,
                char* const argv[], char* const envp[]) {
  if (const int refusal = spawn_actions.refusal_of(actions); refusal != 0) return refusal;
  return next_posix_spawn.get()(pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  if (const int refusal = spawn_actions.refusal_of(actions); refusal != 0) return refusal;
  return next_posix_spawnp.get()(pid, file, actions, attributes, argv, envp);
}

}  // extern "C"
