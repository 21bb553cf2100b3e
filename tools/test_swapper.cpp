// For the window tests: renames FROM over TO at the first inotify event of
// the asked kind in FOLDER ("open" or "close": a file opened, or closed
// after reading), as another program swapping an order in would. Prints
// "ready" once it watches, then "swapped" (or "timeout" after 120 s).
//   velcor-test-swapper FOLDER open|close FROM TO

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s FOLDER open|close FROM TO\n", argv[0]);
    return 2;
  }
  const std::uint32_t mask = std::strcmp(argv[2], "open") == 0 ? IN_OPEN : IN_CLOSE_NOWRITE;
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, argv[1], mask) < 0) {
    std::perror("inotify");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 120'000) != 1) {
    std::printf("timeout\n");
    return 1;
  }
  alignas(inotify_event) char buffer[4096];
  if (::read(fd, buffer, sizeof buffer) <= 0 || std::rename(argv[3], argv[4]) != 0) {
    std::perror("swap");
    return 1;
  }
  std::printf("swapped\n");
  return 0;
}
