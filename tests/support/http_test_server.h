// A small HTTP/1.1 server for tests of the network clients: one thread per
// connection, a handler per test, every request recorded. Bounded in time:
// handlers poll stopping() and Stop() joins every thread.
#pragma once

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net_socket.h"

namespace testsrv {

// One request as serve() parses it: the handler gets it, and a copy made beforehand stays in the
// server's record.
struct Request {
  std::string method;
  std::string path;  // with its query
  std::string head;  // the whole head text
  std::string body;
  uint32_t peer_ip = 0;

  // The newline in the key ties the match to the start of a line, so asking for "Length" does not
  // hit "Content-Length". Lowering keeps every byte in place, so offsets found in low_head fit
  // head and the value keeps its case. The first of repeated headers wins; a missing one and an
  // empty one both give an empty string.
  std::string header(const char* name) const {
    std::string low_head = lower(head);
    std::string key = "\n" + lower(name) + ":";
    size_t at = low_head.find(key);
    if (at == std::string::npos) return {};
    size_t v = at + key.size();
    while (v < head.size() && (head[v] == ' ' || head[v] == '\t')) v++;
    size_t e = head.find_first_of("\r\n", v);
    return head.substr(v, e == std::string::npos ? std::string::npos : e - v);
  }
  static std::string lower(std::string s) {
    for (char& c : s) c = (char)std::tolower((unsigned char)c);
    return s;
  }
};

class Server;

// Borrows the socket for the length of one handler call. serve() closes it afterwards, so a
// handler must neither close it nor keep it.
class Conn {
 public:
  Conn(NetSock s, const std::atomic<int>* stop) : s_(s), stop_(stop) {}
  bool send(const std::string& bytes) { return Net_SendAll(s_, bytes.data(), bytes.size(), 5000) == (int)bytes.size(); }
  // A whole answer with Content-Length.
  bool reply(int status, const std::string& body, const std::string& extra_headers = "",
             const char* type = "application/octet-stream") {
    // Each extra header must bring its own CR LF, as in "X-A: 1\r\n", because the blank line that
    // ends the head follows directly.
    return send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type + "\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body);
  }
  // A handler that waits or streams has to poll this, since Stop() joins its thread.
  bool stopping() const { return stop_->load() != 0; }
  NetSock socket() const { return s_; }

 private:
  NetSock s_;
  const std::atomic<int>* stop_;
};

using Handler = std::function<void(const Request&, Conn&)>;

// One thread accepts and each connection gets its own, so handler_ can run several times at once,
// outside m_; state shared between handlers needs its own lock.
class Server {
 public:
  explicit Server(Handler h, uint32_t bind_ip = 0x7F000001, uint16_t port = 0) : handler_(std::move(h)) {
    listener_ = Net_TcpListen(bind_ip, port, 16, nullptr);
    NetAddr a{};
    // Port 0 lets the system pick, so the real port is read back here, before any client needs
    // base(). It stays 0 when listening failed.
    if (listener_ != NET_INVALID && Net_LocalAddr(listener_, &a)) port_ = a.port;
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~Server() { Stop(); }

  void Stop() {
    // Makes a second call harmless, such as the destructor's after an explicit Stop().
    if (stop_.exchange(1)) return;
    // Joined first, so that no connection thread can be added after the swap below.
    accept_thread_.join();
    std::list<std::thread> threads;
    {
      std::lock_guard<std::mutex> lk(m_);
      threads.swap(threads_);
    }
    // Joined without m_, because serve() takes that lock to record; holding it here would
    // deadlock.
    for (auto& t : threads) t.join();
    Net_Close(listener_);
  }

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lk(m_);
    return requests_;
  }
  size_t request_count() const {
    std::lock_guard<std::mutex> lk(m_);
    return requests_.size();
  }
  // Bytes of the first request on a connection, as they came (for raw checks).
  std::vector<std::string> raw_starts() const {
    std::lock_guard<std::mutex> lk(m_);
    return raw_;
  }

 private:
  void accept_loop() {
    while (!stop_.load()) {
      NetAddr peer{};
      // The 50 ms limit bounds how long a stop goes unnoticed.
      NetSock c = Net_Accept(listener_, 50, &peer, nullptr);
      if (c == NET_INVALID) continue;
      std::lock_guard<std::mutex> lk(m_);
      threads_.emplace_back([this, c, peer] { serve(c, peer); });
    }
  }

  void serve(NetSock c, NetAddr peer) {
    std::string data;
    char buf[65536];
    size_t head_end = std::string::npos;
    auto t0 = std::chrono::steady_clock::now();
    while (head_end == std::string::npos && !stop_.load() &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
      int n = Net_Recv(c, buf, sizeof buf, 100);
      if (n == NET_TIMEOUT) continue;
      if (n <= 0) break;
      data.append(buf, (size_t)n);
      if (!std::isupper((unsigned char)data[0])) break;  // not HTTP (a TLS hello): hang up
      head_end = data.find("\r\n\r\n");
    }
    {
      std::lock_guard<std::mutex> lk(m_);
      // Recorded even when no full head arrived, so raw_ can have more entries than requests_.
      raw_.push_back(data.substr(0, 64));
    }
    if (head_end == std::string::npos) {
      Net_Close(c);
      return;
    }
    Request r;
    r.peer_ip = peer.ip;
    r.head = data.substr(0, head_end + 2);
    size_t sp1 = data.find(' ');
    size_t sp2 = data.find(' ', sp1 + 1);
    r.method = data.substr(0, sp1);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which leaves the 6 characters
    // "/a?b=1".
    r.path = data.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string cl = r.header("Content-Length");
    size_t want = cl.empty() ? 0 : std::stoul(cl);
    r.body = data.substr(head_end + 4);
    // The first reads may already hold part of the body. If the peer closes or is silent for 2 s,
    // the short body is still recorded and handled.
    while (r.body.size() < want && !stop_.load()) {
      int n = Net_Recv(c, buf, sizeof buf, 2000);
      if (n <= 0) break;
      r.body.append(buf, (size_t)n);
    }
    {
      std::lock_guard<std::mutex> lk(m_);
      // Recorded before the handler answers, so a client that has its reply finds the request
      // already counted.
      requests_.push_back(r);
    }
    Conn conn(c, &stop_);
    handler_(r, conn);
    Net_Shutdown(c);
    Net_Close(c);
  }

  Handler handler_;
  NetSock listener_ = NET_INVALID;
  uint16_t port_ = 0;
  std::atomic<int> stop_{0};
  std::thread accept_thread_;
  // Guards threads_, requests_ and raw_; mutable so that the const getters can lock it.
  mutable std::mutex m_;
  std::list<std::thread> threads_;
  std::vector<Request> requests_;
  std::vector<std::string> raw_;
};

}  // namespace testsrv
