#include "bench/ping_pong.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bench/bench_support.h"

namespace tq::bench {
namespace {

// The first byte of a datagram to the server: a request (its reply's size
// in the next two bytes), the end of a run (a busy server sleeps again
// until the next), or the end.
constexpr uint8_t kRequest = 'p';
constexpr uint8_t kRest = 'r';
constexpr uint8_t kQuit = 'q';
constexpr size_t kLargest = 2048;

struct Order {
  uint64_t rounds = 0;  // 0: quit
  uint32_t request_bytes = 0;
  uint32_t reply_bytes = 0;
  double limit_seconds = 0;
};

struct Result {
  uint8_t ok = 0;
  uint64_t rounds = 0;
  double seconds = 0;
  long switches = 0;
};

// Takes one datagram, sleeping in recv or spinning on a non-blocking one.
ssize_t Receive(int fd, uint8_t* buffer, size_t size, PingPongWait wait, sockaddr_in* from,
                double give_up_at) {
  for (;;) {
    socklen_t length = sizeof *from;
    ssize_t n = recvfrom(fd, buffer, size, wait == PingPongWait::kBusyPolling ? MSG_DONTWAIT : 0,
                         reinterpret_cast<sockaddr*>(from), &length);
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return n;
    if (wait == PingPongWait::kBlocking || (give_up_at > 0 && NowSeconds() > give_up_at)) return -1;
  }
}

[[noreturn]] void Serve(int fd, PingPongWait wait) {
  std::array<uint8_t, kLargest> datagram{};
  // Asleep between runs; during one, as the run's kind says.
  PingPongWait now = PingPongWait::kBlocking;
  for (;;) {
    sockaddr_in from{};
    ssize_t n = Receive(fd, datagram.data(), datagram.size(), now, &from, 0);
    if (n <= 0 || datagram[0] == kQuit) _exit(0);
    if (datagram[0] == kRest) {
      now = PingPongWait::kBlocking;
      continue;
    }
    now = wait;
    size_t reply = std::min<size_t>(datagram[1] | size_t(datagram[2]) << 8, datagram.size());
    sendto(fd, datagram.data(), reply, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
}

Result Run(int fd, PingPongWait wait, const Order& order) {
  Result result;
  std::array<uint8_t, kLargest> request{}, reply{};
  const size_t request_bytes = std::min<size_t>(std::max<size_t>(order.request_bytes, 4), kLargest);
  request[0] = kRequest;
  request[1] = uint8_t(order.reply_bytes);
  request[2] = uint8_t(order.reply_bytes >> 8);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const double start = NowSeconds();
  const double give_up_at = start + order.limit_seconds;
  bool ok = true;
  uint64_t i = 0;
  for (; i < order.rounds; ++i) {
    request[3] = uint8_t(i);
    sockaddr_in from{};
    if (send(fd, request.data(), request_bytes, 0) != ssize_t(request_bytes) ||
        Receive(fd, reply.data(), reply.size(), wait, &from, give_up_at + 2) != ssize_t(order.reply_bytes)) {
      ok = false;
      break;
    }
    if (NowSeconds() > give_up_at) {
      ++i;
      break;
    }
  }
  result.seconds = NowSeconds() - start;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const uint8_t rest = kRest;
  send(fd, &rest, 1, 0);
  result.ok = ok;
  result.rounds = i;
  result.switches = (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw);
  return result;
}

[[noreturn]] void Client(int fd, PingPongWait wait, int orders, int results) {
  // A blocking client that lost a datagram would wait for ever.
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Order order;
  while (read(orders, &order, sizeof order) == ssize_t(sizeof order) && order.rounds > 0) {
    Result result = Run(fd, wait, order);
    if (write(results, &result, sizeof result) != ssize_t(sizeof result)) break;
  }
  const uint8_t quit = kQuit;
  send(fd, &quit, 1, 0);
  _exit(0);
}

pid_t Fork() {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
  }
  return pid;
}

}  // namespace

PingPong::PingPong(PingPongWait wait) {
  int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (server >= 0) close(server);
    return;
  }
  int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int to_client[2], from_client[2];
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      pipe2(to_client, O_CLOEXEC) != 0) {
    close(server);
    if (client >= 0) close(client);
    return;
  }
  if (pipe2(from_client, O_CLOEXEC) != 0) {
    close(server);
    close(client);
    close(to_client[0]);
    close(to_client[1]);
    return;
  }
  server_ = Fork();
  if (server_ == 0) Serve(server, wait);
  client_ = Fork();
  if (client_ == 0) Client(client, wait, to_client[0], from_client[1]);
  close(server);
  close(client);
  close(to_client[0]);
  close(from_client[1]);
  orders_ = to_client[1];
  results_ = from_client[0];
}

PingPong::~PingPong() {
  if (orders_ >= 0) close(orders_);  // the client quits, and tells the server
  if (results_ >= 0) close(results_);
  Stop(client_);
  Stop(server_);
}

PingPongRun PingPong::Exchange(size_t rounds, size_t request_bytes, size_t reply_bytes, double limit_seconds) {
  PingPongRun run;
  if (!Started() || rounds == 0) return run;
  Order order{rounds, uint32_t(request_bytes), uint32_t(reply_bytes), limit_seconds};
  Result result;
  if (write(orders_, &order, sizeof order) != ssize_t(sizeof order) ||
      read(results_, &result, sizeof result) != ssize_t(sizeof result)) {
    return run;
  }
  run.ok = result.ok != 0 && result.rounds > 0;
  run.rounds = size_t(result.rounds);
  run.seconds = result.seconds;
  run.client_switches = result.switches;
  return run;
}

}  // namespace tq::bench
