// echo_child.cpp - small helper program that the harness tests run as a child.
//
//   echo_child echo FD       echoes every message received on socket FD back
//                            as one message; a message "bye" makes it exit at
//                            once (closing the socket); exits 0 at end of file
//   echo_child fds           prints the numbers of its open descriptors
//   echo_child ttyinfo       prints facts about standard output as a terminal
//   echo_child argv ...      prints argv[0..] one per line
//   echo_child flood N       writes N bytes to standard output (byte i is
//                            'a' + i % 26) and exits at once
//   echo_child syslog TEXT   sends TEXT to the system log at LOG_CRIT and
//                            prints what /dev looks like
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int echoMode(int fd) {
  std::vector<char> buf(1024 * 1024);
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      std::perror("echo_child: recv");
      return 2;
    }
    if (n == 0) return 0;
    if (n == 3 && std::memcmp(buf.data(), "bye", 3) == 0) return 0;
    if (send(fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
      std::perror("echo_child: send");
      return 2;
    }
  }
}

int fdsMode() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 2;
  int own = dirfd(d);
  std::vector<int> fds;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  std::string line;
  for (int fd : fds) line += (line.empty() ? "" : " ") + std::to_string(fd);
  std::printf("%s\n", line.c_str());
  return 0;
}

int ttyinfoMode() {
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  ioctl(1, TIOCGWINSZ, &ws);
  struct termios tio;
  std::memset(&tio, 0, sizeof tio);
  tcgetattr(1, &tio);
  std::printf("isatty=%d leader=%d ctty=%d rows=%d cols=%d opost=%d\n", isatty(1) ? 1 : 0,
              getsid(0) == getpid() ? 1 : 0, tcgetpgrp(1) == getpgrp() ? 1 : 0, ws.ws_row, ws.ws_col,
              (tio.c_oflag & OPOST) ? 1 : 0);
  return 0;
}

int floodMode(long n) {
  std::string chunk;
  for (int i = 0; i < 26 * 160; ++i) chunk += static_cast<char>('a' + i % 26);
  long left = n;
  while (left > 0) {
    size_t len = static_cast<size_t>(std::min<long>(left, static_cast<long>(chunk.size())));
    ssize_t w = write(1, chunk.data(), len);
    if (w <= 0) return 2;
    left -= w;
  }
  _exit(0);  // no flushing or clean-up: the capture must not depend on it
}

int syslogMode(const char* text) {
  struct stat st;
  const char* kind = "missing";
  if (lstat("/dev/log", &st) == 0) kind = S_ISSOCK(st.st_mode) ? "socket" : "other";
  int null = open("/dev/null", O_WRONLY);
  bool nullOk = null >= 0 && write(null, "x", 1) == 1;
  if (null >= 0) close(null);
  bool ptmx = access("/dev/pts/ptmx", F_OK) == 0;
  syslog(LOG_CRIT, "%s", text);
  std::printf("devlog=%s null=%d ptmx=%d\n", kind, nullOk ? 1 : 0, ptmx ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: echo_child echo FD | fds | ttyinfo | argv ... | flood N | syslog TEXT\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "echo" && argc == 3) return echoMode(std::atoi(argv[2]));
  if (mode == "fds") return fdsMode();
  if (mode == "ttyinfo") return ttyinfoMode();
  if (mode == "argv") {
    for (int i = 0; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
  }
  if (mode == "flood" && argc == 3) return floodMode(std::atol(argv[2]));
  if (mode == "syslog" && argc == 3) return syslogMode(argv[2]);
  std::fprintf(stderr, "echo_child: bad arguments\n");
  return 2;
}
