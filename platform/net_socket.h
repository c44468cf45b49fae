// IPv4 sockets for the network features (bridge client and receiver, web
// console, mDNS, DLNA renderer, AirPlay front end): POSIX sockets with the
// few shapes those modules use, so no module repeats the connect-with-timeout
// or receive-with-timeout dance.
//
// Contract:
// - A NetSock is a plain file descriptor; NET_INVALID marks none. The module
//   that opens a socket owns it and closes it with Net_Close, after the threads
//   that use it are joined (closing a descriptor does not wake a thread that
//   waits on it on Linux: waiting threads poll with a timeout and a stop flag).
// - Any thread may call any function; a socket is used by one thread at a time
//   unless its owner says otherwise.
// - Net_Init ignores SIGPIPE process-wide (a peer that went away turns a send
//   into an error, never a signal). Every opener calls it; it is idempotent.
// - Addresses are IPv4 in host byte order; ports in host order. Only dotted
//   IPv4 texts parse: no name is resolved unless a function says so.
// - Results: counts are >= 0; NET_CLOSED (0 from a receive) means the peer
//   closed; NET_TIMEOUT and NET_ERROR are negative. A failing opener returns
//   NET_INVALID and writes a short reason (with the errno text) to `err`
//   when it is not NULL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef int NetSock;
inline constexpr NetSock NET_INVALID = -1;

inline constexpr int NET_CLOSED = 0;
inline constexpr int NET_TIMEOUT = -1;
inline constexpr int NET_ERROR = -2;

struct NetAddr {
  uint32_t ip;    // host order; 0 = any
  uint16_t port;  // host order
};

struct NetIface {
  std::string name;
  uint32_t ip;       // host order
  uint32_t netmask;  // host order
  bool up;
  bool loopback;
  bool multicast;
  bool point_to_point;  // a tunnel or other link without a LAN behind it
};

void Net_Init();

// "a.b.c.d" only (no names, no shorthand forms); false otherwise.
bool NetAddr_ParseIpv4(const char* text, uint32_t* ip);
std::string NetAddr_FormatIpv4(uint32_t ip);
// Peers the LAN features serve: 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16 and 169.254.0.0/16.
bool NetAddr_IsLanPeer(uint32_t ip);
// A Host header value that names this machine by address rather than by a
// name someone else's DNS controls (the DNS-rebinding guard of the LAN
// servers): dotted IPv4, bracketed IPv6 or "localhost", each with an
// optional ":port". Names (mDNS ones included) are the caller's to allow.
bool NetHost_IsAddress(const std::string& host);

// TCP server on `bind_ip`:`port` (0.0.0.0 = every interface) with SO_REUSEADDR
// and the backlog given. Port 0 picks a free port (read it with Net_LocalAddr).
NetSock Net_TcpListen(uint32_t bind_ip, uint16_t port, int backlog, std::string* err);
// Waits up to timeout_ms (-1 = no limit) for a connection. NET_INVALID on
// timeout or error (`timed_out` tells which when not NULL). The accepted socket
// is blocking.
NetSock Net_Accept(NetSock listener, int timeout_ms, NetAddr* peer, bool* timed_out);
// Connects within timeout_ms; the socket is blocking afterwards.
NetSock Net_TcpConnect(const NetAddr& to, int timeout_ms, std::string* err);
// As Net_TcpConnect, `host` being dotted IPv4 or, failing that, a name
// resolved with getaddrinfo (IPv4, first address).
NetSock Net_TcpConnectHost(const char* host, uint16_t port, int timeout_ms, std::string* err);

// UDP socket bound to `bind_ip`:`port` (port 0: any free port). `reuse`
// sets SO_REUSEADDR and SO_REUSEPORT so it coexists with another listener
// (a system mDNS or SSDP responder).
NetSock Net_UdpOpen(uint32_t bind_ip, uint16_t port, bool reuse, std::string* err);

// Socket options; true on success.
bool Net_SetNoDelay(NetSock s, bool on);
bool Net_SetSendBuffer(NetSock s, int bytes);  // the kernel may round it
// Bytes sent on a TCP socket that the peer has not acknowledged yet (a peer
// that stops reading closes its window and they stay); -1 on error.
long Net_PendingSendBytes(NetSock s);
bool Net_SetBroadcast(NetSock s, bool on);
bool Net_SetTimeouts(NetSock s, int recv_ms, int send_ms);  // 0 = none
// O_NONBLOCK on or off (a polling server loop keeps its sockets non-blocking;
// the functions here wait with poll either way).
bool Net_SetNonBlocking(NetSock s, bool on);
bool Net_JoinMulticast(NetSock s, uint32_t group, uint32_t iface_ip);
bool Net_SetMulticastTtl(NetSock s, int ttl);
// IP TTL of the unicast datagrams the socket sends.
bool Net_SetUnicastTtl(NetSock s, int ttl);
bool Net_SetMulticastIface(NetSock s, uint32_t iface_ip);
bool Net_SetMulticastLoop(NetSock s, bool on);

// 1 readable (or closed / errored), 0 timeout, NET_ERROR.
int Net_WaitReadable(NetSock s, int timeout_ms);
// Waits for any of `n` sockets (NET_INVALID entries are skipped); sets
// ready[i] for each readable one. The count of ready sockets, 0 on timeout,
// NET_ERROR.
int Net_WaitReadableAny(const NetSock* socks, bool* ready, int n, int timeout_ms);

// As Net_WaitReadableAny without the 16-socket limit (a server loop that
// watches many idle connections): ready gets one flag per socket.
int Net_WaitReadableMany(const std::vector<NetSock>& socks, std::vector<char>* ready, int timeout_ms);

// A wake-up line for a thread that waits in Net_WaitReadableAny: its `fd`
// becomes readable after NetWaker_Signal until NetWaker_Drain. Signal may be
// called from any thread; the waiting thread drains.
struct NetWaker {
  NetSock fd = NET_INVALID;     // read end, to wait on
  NetSock write_fd = NET_INVALID;
};
bool NetWaker_Open(NetWaker* w);
void NetWaker_Signal(NetWaker* w);
void NetWaker_Drain(NetWaker* w);
void NetWaker_Close(NetWaker* w);
// Up to `len` bytes within timeout_ms: the count, NET_CLOSED, NET_TIMEOUT or
// NET_ERROR. EINTR is retried.
int Net_Recv(NetSock s, void* buf, size_t len, int timeout_ms);
// Exactly `len` bytes within timeout_ms in all: len, NET_CLOSED (the peer
// closed before the end), NET_TIMEOUT or NET_ERROR. A partial read is lost
// to the caller, who treats the connection as dead.
int Net_RecvAll(NetSock s, void* buf, size_t len, int timeout_ms);
// Sends all `len` bytes (waiting up to timeout_ms in all for room): len,
// NET_TIMEOUT or NET_ERROR. After a failure part of the data may have gone;
// `sent`, when not NULL, tells how much (a framed protocol must then close).
// timeout_ms 0 sends only what fits at once.
int Net_SendAll(NetSock s, const void* buf, size_t len, int timeout_ms, size_t* sent = nullptr);
// Sends what the socket takes within timeout_ms (at least one byte unless
// it times out): the count, NET_TIMEOUT or NET_ERROR. Lets a caller that
// must look at a stop flag send in slices.
int Net_SendSome(NetSock s, const void* buf, size_t len, int timeout_ms);

int Net_SendTo(NetSock s, const void* buf, size_t len, const NetAddr& to);
// One datagram within timeout_ms: its size, NET_TIMEOUT or NET_ERROR.
int Net_RecvFrom(NetSock s, void* buf, size_t len, int timeout_ms, NetAddr* from);

bool Net_LocalAddr(NetSock s, NetAddr* out);
bool Net_PeerAddr(NetSock s, NetAddr* out);
// Stops further sends and receives (wakes a peer's blocking receive).
void Net_Shutdown(NetSock s);
// Stops further sends only: the peer reads the end of the stream while
// this side may still read what the peer sent.
void Net_ShutdownSend(NetSock s);
void Net_Close(NetSock s);

// IPv4 interfaces from getifaddrs, in the system's order.
std::vector<NetIface> Net_ListInterfaces();
// The address the system would send from to reach `probe_ip` (a UDP connect,
// nothing sent); false when there is no route.
bool Net_RouteSourceAddr(uint32_t probe_ip, uint32_t* out_ip);
