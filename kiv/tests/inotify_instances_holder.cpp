// Takes every inotify instance its user may have, says on standard output
// how many, and holds them until it is ended: it leaves its user none.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>

int main() {
  int held = 0;
  while (::inotify_init1(IN_CLOEXEC) >= 0) ++held;
  std::printf("held %d\n", held);
  std::fflush(stdout);
  for (;;) ::pause();
}
