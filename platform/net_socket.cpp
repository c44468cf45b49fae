/*
 * Wraps IPv4 sockets in calls that wait with poll under a millisecond budget and turn errno into
 * the result codes of the header. The openers create a descriptor, set it up and hand it to the
 * caller, or close it again and return NET_INVALID when a step fails. Receives and stream sends
 * then go through wait_for and a MSG_DONTWAIT call, so they behave alike on blocking and
 * non-blocking sockets. Addresses are converted between host and network byte order here, at the
 * edge of each system call. Apart from the once flag behind Net_Init, no state is shared between
 * calls.
 */
#include "platform/net_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it has to run before a cleanup call such as close, which may overwrite it. A
// failed bind gives, for example, "bind: Address already in use".
void set_err(std::string* err, const char* what) {
  if (err) {
    *err = what;
    *err += ": ";
    *err += strerror(errno);
  }
}

sockaddr_in to_sockaddr(uint32_t ip, uint16_t port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  return sa;
}

void from_sockaddr(const sockaddr_in& sa, NetAddr* out) {
  if (!out) return;
  out->ip = ntohl(sa.sin_addr.s_addr);
  out->port = ntohs(sa.sin_port);
}

// Milliseconds left of a budget that started at `start`; -1 stays unlimited.
int remaining_ms(Clock::time_point start, int timeout_ms) {
  // A wait restarted after a signal gets only what is left: with a budget of 500 and 120 ms used
  // it returns 380, and with 600 ms used it returns 0, not a negative number that poll would take
  // as unlimited.
  if (timeout_ms < 0) return -1;
  auto used = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return used >= timeout_ms ? 0 : (int)(timeout_ms - used);
}

// 1 ready, 0 timeout, NET_ERROR.
int wait_for(NetSock s, short events, int timeout_ms) {
  // poll ignores negative descriptors, so without this check an invalid socket would look like a
  // timeout instead of an error.
  if (s < 0) return NET_ERROR;
  pollfd p{s, events, 0};
  auto start = Clock::now();
  for (;;) {
    int r = poll(&p, 1, remaining_ms(start, timeout_ms));
    // poll also reports errors and hang-ups that were not asked for in `events`. Ready therefore
    // means that the next call on the socket will not wait, not that it will succeed.
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return NET_ERROR;
  }
}

bool set_int_opt(NetSock s, int level, int name, int value) {
  return s >= 0 && setsockopt(s, level, name, &value, sizeof value) == 0;
}

// The connect is started on a non-blocking socket, because that lets poll bound the wait by
// timeout_ms; a blocking connect would follow the kernel's own, much longer limit.
NetSock connect_sockaddr(const sockaddr_in& sa, int timeout_ms, std::string* err) {
  Net_Init();
  NetSock s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    set_err(err, "socket");
    return NET_INVALID;
  }
  int r = connect(s, (const sockaddr*)&sa, sizeof sa);
  if (r != 0 && errno != EINPROGRESS) {
    set_err(err, "connect");
    close(s);
    return NET_INVALID;
  }
  if (r != 0) {
    int w = wait_for(s, POLLOUT, timeout_ms);
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // A socket becomes writable when the connect ends, whether it succeeded or failed. SO_ERROR
    // holds the real outcome: 0 for connected, otherwise an errno value such as ECONNREFUSED.
    if (w != 1 || getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
      // Neither a poll timeout nor a failed connect read through SO_ERROR sets errno, so it is
      // filled in here for set_err to describe.
      if (w == 0) {
        errno = ETIMEDOUT;
      } else if (so_error != 0) {
        errno = so_error;
      }
      set_err(err, "connect");
      close(s);
      return NET_INVALID;
    }
  }
  // Only the connect needed the non-blocking mode; callers are promised a blocking socket.
  int flags = fcntl(s, F_GETFL);
  fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
  return s;
}

}  // namespace

void Net_Init() {
  static std::once_flag once;
  // The signal disposition belongs to the whole process, so one call is enough, and call_once
  // keeps openers in several threads from racing here.
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

bool NetAddr_ParseIpv4(const char* text, uint32_t* ip) {
  if (!text) return false;
  // inet_pton accepts exactly four decimal parts, no shorthand, no octal.
  in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  if (ip) *ip = ntohl(a.s_addr);
  return true;
}

std::string NetAddr_FormatIpv4(uint32_t ip) {
  char buf[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = htonl(ip);
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool NetAddr_IsLanPeer(uint32_t ip) {
  return (ip >> 24) == 127 || (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1) ||
         (ip >> 16) == ((192u << 8) | 168) || (ip >> 16) == ((169u << 8) | 254);
}

bool NetHost_IsAddress(const std::string& host) {
  auto digits = [](const std::string& t) {
    return !t.empty() && t.size() <= 5 && t.find_first_not_of("0123456789") == std::string::npos;
  };
  std::string h = host;
  if (h.empty()) return false;
  if (h[0] == '[') {
    size_t e = h.find(']');
    if (e == std::string::npos) return false;
    std::string rest = h.substr(e + 1);
    // Only nothing or a colon with one to five digits may follow the bracket. For "[::1]:80" the
    // bracket is at 4, `rest` is ":80" and the address tested is "::1".
    if (!rest.empty() && (rest[0] != ':' || !digits(rest.substr(1)))) return false;
    in6_addr a6;
    return inet_pton(AF_INET6, h.substr(1, e - 1).c_str(), &a6) == 1;
  }
  // IPv6 without brackets fails here: "::1" is cut at its last colon to ":", which is neither IPv4
  // nor localhost.
  size_t colon = h.rfind(':');
  if (colon != std::string::npos) {
    if (!digits(h.substr(colon + 1))) return false;
    h.resize(colon);
  }
  // A single trailing dot marks a fully qualified name, so "localhost." counts as "localhost".
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (NetAddr_ParseIpv4(h.c_str(), nullptr)) return true;
  return strcasecmp(h.c_str(), "localhost") == 0;
}

NetSock Net_TcpListen(uint32_t bind_ip, uint16_t port, int backlog, std::string* err) {
  Net_Init();
  NetSock s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    set_err(err, "socket");
    return NET_INVALID;
  }
  // Must come before bind. Without it, a restarted server could not bind its port while old
  // connections linger in TIME_WAIT.
  set_int_opt(s, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in sa = to_sockaddr(bind_ip, port);
  if (bind(s, (const sockaddr*)&sa, sizeof sa) != 0) {
    set_err(err, "bind");
    close(s);
    return NET_INVALID;
  }
  if (listen(s, backlog > 0 ? backlog : 1) != 0) {
    set_err(err, "listen");
    close(s);
    return NET_INVALID;
  }
  return s;
}

NetSock Net_Accept(NetSock listener, int timeout_ms, NetAddr* peer, bool* timed_out) {
  if (timed_out) *timed_out = false;
  int w = wait_for(listener, POLLIN, timeout_ms);
  // An error leaves `timed_out` false, which is how a caller tells the two NET_INVALID cases
  // apart.
  if (w == 0 && timed_out) *timed_out = true;
  if (w != 1) return NET_INVALID;
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  NetSock c;
  do {
    // On Linux the new socket does not inherit O_NONBLOCK from the listener, and only SOCK_CLOEXEC
    // is requested, so it is blocking.
    c = accept4(listener, (sockaddr*)&sa, &len, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  if (c < 0) {
    // With a non-blocking listener the connection may be gone by the time it is accepted; that
    // counts as nothing having arrived, not as a failure.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && timed_out) *timed_out = true;
    return NET_INVALID;
  }
  from_sockaddr(sa, peer);
  return c;
}

NetSock Net_TcpConnect(const NetAddr& to, int timeout_ms, std::string* err) {
  return connect_sockaddr(to_sockaddr(to.ip, to.port), timeout_ms, err);
}

NetSock Net_TcpConnectHost(const char* host, uint16_t port, int timeout_ms, std::string* err) {
  uint32_t ip = 0;
  // A NULL host also fails to parse, so the check below catches it before getaddrinfo is reached.
  if (NetAddr_ParseIpv4(host, &ip)) return Net_TcpConnect(NetAddr{ip, port}, timeout_ms, err);
  if (!host || !*host) {
    if (err) *err = "no host";
    return NET_INVALID;
  }
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int r = getaddrinfo(host, nullptr, &hints, &res);
  if (r != 0 || !res) {
    if (err) *err = std::string("resolve: ") + gai_strerror(r);
    if (res) freeaddrinfo(res);
    return NET_INVALID;
  }
  // The AF_INET hint makes this cast valid. The address is copied because freeaddrinfo releases
  // the list, and the port is set afterwards since no service was given to the lookup.
  sockaddr_in sa = *(const sockaddr_in*)res->ai_addr;
  freeaddrinfo(res);
  sa.sin_port = htons(port);
  return connect_sockaddr(sa, timeout_ms, err);
}

NetSock Net_UdpOpen(uint32_t bind_ip, uint16_t port, bool reuse, std::string* err) {
  Net_Init();
  NetSock s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    set_err(err, "socket");
    return NET_INVALID;
  }
  // Both options only take effect for the port if they are set before bind.
  if (reuse) {
    set_int_opt(s, SOL_SOCKET, SO_REUSEADDR, 1);
    set_int_opt(s, SOL_SOCKET, SO_REUSEPORT, 1);
  }
  sockaddr_in sa = to_sockaddr(bind_ip, port);
  if (bind(s, (const sockaddr*)&sa, sizeof sa) != 0) {
    set_err(err, "bind");
    close(s);
    return NET_INVALID;
  }
  return s;
}

bool Net_SetNoDelay(NetSock s, bool on) { return set_int_opt(s, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
bool Net_SetSendBuffer(NetSock s, int bytes) { return set_int_opt(s, SOL_SOCKET, SO_SNDBUF, bytes); }

// Returns -1 on failure, so that 0 can mean an empty send queue.
long Net_PendingSendBytes(NetSock s) {
  int n = 0;
  if (s < 0 || ioctl(s, SIOCOUTQ, &n) != 0) return -1;
  return n;
}
bool Net_SetBroadcast(NetSock s, bool on) { return set_int_opt(s, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }

bool Net_SetTimeouts(NetSock s, int recv_ms, int send_ms) {
  if (s < 0) return false;
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Net_Recv
  // and Net_SendSome pass MSG_DONTWAIT and follow their own timeout argument instead of these
  // values.
  timeval r{recv_ms / 1000, (recv_ms % 1000) * 1000};
  timeval w{send_ms / 1000, (send_ms % 1000) * 1000};
  return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) == 0 &&
         setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) == 0;
}

bool Net_JoinMulticast(NetSock s, uint32_t group, uint32_t iface_ip) {
  ip_mreq m;
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(iface_ip);
  return s >= 0 && setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

bool Net_SetMulticastTtl(NetSock s, int ttl) { return set_int_opt(s, IPPROTO_IP, IP_MULTICAST_TTL, ttl); }

bool Net_SetUnicastTtl(NetSock s, int ttl) { return set_int_opt(s, IPPROTO_IP, IP_TTL, ttl); }

bool Net_SetMulticastIface(NetSock s, uint32_t iface_ip) {
  in_addr a;
  a.s_addr = htonl(iface_ip);
  return s >= 0 && setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0;
}

bool Net_SetMulticastLoop(NetSock s, bool on) { return set_int_opt(s, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0); }

bool Net_SetNonBlocking(NetSock s, bool on) {
  if (s < 0) return false;
  int flags = fcntl(s, F_GETFL);
  if (flags < 0) return false;
  return fcntl(s, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

int Net_WaitReadable(NetSock s, int timeout_ms) { return wait_for(s, POLLIN, timeout_ms); }

// Invalid entries are left out of the poll array, and `map` leads back to the caller's index. For
// sockets {5, -1, 7} the map is {0, 2}, so an event on the second polled entry sets ready[2]. When
// n is out of range, `ready` is left untouched.
int Net_WaitReadableAny(const NetSock* socks, bool* ready, int n, int timeout_ms) {
  if (!socks || !ready || n <= 0 || n > 16) return NET_ERROR;
  pollfd p[16];
  int map[16];
  int k = 0;
  for (int i = 0; i < n; i++) {
    ready[i] = false;
    if (socks[i] < 0) continue;
    p[k] = pollfd{socks[i], POLLIN, 0};
    map[k++] = i;
  }
  auto start = Clock::now();
  for (;;) {
    int r = poll(p, (nfds_t)k, remaining_ms(start, timeout_ms));
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      return NET_ERROR;
    }
    int count = 0;
    for (int j = 0; j < k; j++) {
      // Any event counts, hang-ups and errors included, so that the caller reads the socket and
      // finds out what happened.
      if (p[j].revents) {
        ready[map[j]] = true;
        count++;
      }
    }
    return count;
  }
}

int Net_WaitReadableMany(const std::vector<NetSock>& socks, std::vector<char>* ready, int timeout_ms) {
  if (!ready) return NET_ERROR;
  // Resizes and clears the flags first, so a timeout or error leaves no marks from an earlier
  // round.
  ready->assign(socks.size(), 0);
  std::vector<pollfd> p;
  std::vector<size_t> map;
  p.reserve(socks.size());
  for (size_t i = 0; i < socks.size(); i++) {
    if (socks[i] < 0) continue;
    p.push_back(pollfd{socks[i], POLLIN, 0});
    map.push_back(i);
  }
  auto start = Clock::now();
  for (;;) {
    int r = poll(p.data(), (nfds_t)p.size(), remaining_ms(start, timeout_ms));
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      return NET_ERROR;
    }
    int count = 0;
    for (size_t j = 0; j < p.size(); j++) {
      if (p[j].revents) {
        (*ready)[map[j]] = 1;
        count++;
      }
    }
    return count;
  }
}

// Call it on a waker that is not open, since the descriptors in `w` are overwritten. Both ends
// must be non-blocking: a signal must not wait on a full pipe, nor a drain on an empty one.
bool NetWaker_Open(NetWaker* w) {
  if (!w) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  w->fd = fds[0];
  w->write_fd = fds[1];
  return true;
}

void NetWaker_Signal(NetWaker* w) {
  if (!w || w->write_fd < 0) return;
  char b = 1;
  // A full pipe already wakes the reader; nothing more to do then.
  ssize_t r = write(w->write_fd, &b, 1);
  (void)r;
}

void NetWaker_Drain(NetWaker* w) {
  if (!w || w->fd < 0) return;
  char buf[64];
  // Empties the pipe until read finds nothing more, so several signals sent before a drain amount
  // to one wake-up.
  while (read(w->fd, buf, sizeof buf) > 0) {
  }
}

void NetWaker_Close(NetWaker* w) {
  if (!w) return;
  if (w->fd >= 0) close(w->fd);
  if (w->write_fd >= 0) close(w->write_fd);
  // Resetting both ends makes a second close, or a later signal or drain, do nothing.
  w->fd = w->write_fd = NET_INVALID;
}

int Net_Recv(NetSock s, void* buf, size_t len, int timeout_ms) {
  int w = wait_for(s, POLLIN, timeout_ms);
  if (w == 0) return NET_TIMEOUT;
  if (w < 0) return NET_ERROR;
  for (;;) {
    // Readiness can be gone again after poll; MSG_DONTWAIT then gives EAGAIN, reported as a
    // timeout, where a blocking recv could exceed timeout_ms.
    ssize_t n = recv(s, buf, len, MSG_DONTWAIT);
    if (n > 0) return (int)n;
    if (n == 0) return NET_CLOSED;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return NET_TIMEOUT;
    return NET_ERROR;
  }
}

// One budget covers all the pieces: if the first takes 300 of 1000 ms, the rest share 700.
int Net_RecvAll(NetSock s, void* buf, size_t len, int timeout_ms) {
  auto start = Clock::now();
  size_t got = 0;
  while (got < len) {
    // A spent budget still reads what is already queued (poll with 0).
    int n = Net_Recv(s, (char*)buf + got, len - got, remaining_ms(start, timeout_ms));
    if (n <= 0) return n;
    got += (size_t)n;
  }
  return (int)len;
}

int Net_SendSome(NetSock s, const void* buf, size_t len, int timeout_ms) {
  if (len == 0) return 0;
  auto start = Clock::now();
  for (;;) {
    // Tries to send before waiting, so a timeout of 0 still hands over whatever fits. The result
    // may be less than `len`.
    ssize_t n = send(s, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return (int)n;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int w = wait_for(s, POLLOUT, remaining_ms(start, timeout_ms));
      if (w == 0) return NET_TIMEOUT;
      if (w < 0) return NET_ERROR;
      continue;
    }
    return NET_ERROR;
  }
}

int Net_SendAll(NetSock s, const void* buf, size_t len, int timeout_ms, size_t* sent_out) {
  auto start = Clock::now();
  size_t sent = 0;
  // Stands unless a slice fails, so a length of 0 returns 0 without touching the socket.
  int result = (int)len;
  while (sent < len) {
    int n = Net_SendSome(s, (const char*)buf + sent, len - sent, remaining_ms(start, timeout_ms));
    if (n < 0) {
      result = n;
      break;
    }
    sent += (size_t)n;
  }
  // Written on success and failure alike, so the caller knows how far the stream got.
  if (sent_out) *sent_out = sent;
  return result;
}

int Net_SendTo(NetSock s, const void* buf, size_t len, const NetAddr& to) {
  sockaddr_in sa = to_sockaddr(to.ip, to.port);
  ssize_t n;
  do {
    n = sendto(s, buf, len, MSG_NOSIGNAL, (const sockaddr*)&sa, sizeof sa);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? NET_ERROR : (int)n;
}

// A result of 0 is an empty datagram here, not a closed peer. A datagram longer than `len` is cut
// and its remainder lost.
int Net_RecvFrom(NetSock s, void* buf, size_t len, int timeout_ms, NetAddr* from) {
  int w = wait_for(s, POLLIN, timeout_ms);
  if (w == 0) return NET_TIMEOUT;
  if (w < 0) return NET_ERROR;
  sockaddr_in sa;
  socklen_t sl = sizeof sa;
  ssize_t n;
  do {
    n = recvfrom(s, buf, len, MSG_DONTWAIT, (sockaddr*)&sa, &sl);
  } while (n < 0 && errno == EINTR);
  // Linux may report a datagram as readable and then drop it for a bad checksum; the EAGAIN that
  // follows is treated as a timeout.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? NET_TIMEOUT : NET_ERROR;
  from_sockaddr(sa, from);
  return (int)n;
}

bool Net_LocalAddr(NetSock s, NetAddr* out) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (s < 0 || getsockname(s, (sockaddr*)&sa, &len) != 0) return false;
  from_sockaddr(sa, out);
  return true;
}

bool Net_PeerAddr(NetSock s, NetAddr* out) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (s < 0 || getpeername(s, (sockaddr*)&sa, &len) != 0) return false;
  from_sockaddr(sa, out);
  return true;
}

// The descriptor stays open and still has to be released with Net_Close.
void Net_Shutdown(NetSock s) {
  if (s >= 0) shutdown(s, SHUT_RDWR);
}

void Net_ShutdownSend(NetSock s) {
  if (s >= 0) shutdown(s, SHUT_WR);
}

void Net_Close(NetSock s) {
  if (s >= 0) close(s);
}

std::vector<NetIface> Net_ListInterfaces() {
  std::vector<NetIface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // The list has one entry per address, so an interface with two IPv4 addresses appears twice.
  // Entries without an address, or of another family, are skipped.
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    NetIface f;
    f.name = i->ifa_name ? i->ifa_name : "";
    f.ip = ntohl(((const sockaddr_in*)i->ifa_addr)->sin_addr.s_addr);
    f.netmask = i->ifa_netmask ? ntohl(((const sockaddr_in*)i->ifa_netmask)->sin_addr.s_addr) : 0;
    f.up = (i->ifa_flags & IFF_UP) != 0;
    f.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    f.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    f.point_to_point = (i->ifa_flags & IFF_POINTOPOINT) != 0;
    out.push_back(f);
  }
  freeifaddrs(list);
  return out;
}

bool Net_RouteSourceAddr(uint32_t probe_ip, uint32_t* out_ip) {
  NetSock s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in sa = to_sockaddr(probe_ip, 53);
  // Connecting a UDP socket sends nothing, but makes the kernel choose a route and fix the local
  // address, which getsockname then reads back.
  bool ok = connect(s, (const sockaddr*)&sa, sizeof sa) == 0;
  NetAddr local{0, 0};
  ok = ok && Net_LocalAddr(s, &local) && local.ip != 0;
  close(s);
  // `out_ip` is written only on success, so a default the caller put there survives a failure.
  if (ok && out_ip) *out_ip = local.ip;
  return ok;
}
