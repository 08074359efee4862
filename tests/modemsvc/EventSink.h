#pragma once
// A client's event server for the modem service's tests, written on plain
// POSIX sockets (not on the IPC code under test): it accepts connections on
// 127.0.0.1, reads each enciphered "Event" call, records it, and answers it
// (or, when silent, never answers and holds the connection open). Its own
// waits are real and short, so that it never counts as a waiter on the
// platform clock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/XML/Flash.h"

namespace kc::test::modemsvc {

// 51 printable characters, as a family key has.
constexpr const char* kFamilyKey = "modemsvc-test:Fam1ly#key/51.printable~chars(01234)!";

class EventSink {
 public:
  explicit EventSink(bool silent = false);
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  uint16_t Port() const { return m_port; }
  // The calls received, deciphered, in order.
  std::vector<KC::CFlashCall> Calls() const;
  // "Type/Id" (or "Type" alone) of every event received, in order.
  std::vector<std::string> Events() const;
  // Waits (kc::test::WaitUntil) until `count` calls arrived.
  bool WaitForCalls(size_t count) const;

 private:
  void Run();
  void Serve(int fd);

  const bool m_silent;
  int m_listen = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_lock;
  std::vector<std::string> m_payloads;
  std::vector<int> m_held;  // connections a silent sink keeps open
  std::thread m_thread;
};

// A port of 127.0.0.1 on which nobody listens any more.
uint16_t DeadPort();

// A listener on 127.0.0.1 that takes no connection: its queue (backlog 0)
// is full with one connection, so a further connect waits.
class FullPort {
 public:
  FullPort();
  ~FullPort();
  FullPort(const FullPort&) = delete;
  FullPort& operator=(const FullPort&) = delete;
  uint16_t Port() const { return m_port; }

 private:
  int m_listen = -1;
  int m_queued = -1;
  uint16_t m_port = 0;
};

// "Type/Id" of an event value ("Type" alone without "Id").
std::string Describe(const KC::CFlashValue& event);

}  // namespace kc::test::modemsvc
