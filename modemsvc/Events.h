#pragma once
// Events of the modem service to its registered clients.
//
// A client that wants events serves IPC requests on a port of the local host
// and registers that port. Each event goes out as one enciphered IPC request
// "Event" whose arguments are event values (objects with "Type" and "Id";
// "SmsEvent" values may carry "SendResult", "OutputDebugString" values carry
// "Text" in place of "Id", "SignalEvent" values only "Type"). Several events
// gathered by the worker go out as one call with several arguments.
//
// Guarantees:
//   - the port set is held only to copy or change it: registering and
//     deregistering never wait for a delivery;
//   - deliveries are serialised, so the calls of two events never
//     interleave and every port receives events in the order they were sent;
//   - each port gets one connection per delivery, in ascending port order,
//     and at most the delivery time (plat::clock) for its reply: a client
//     that does not answer delays the others by that bound at most, once,
//     since a port that fails or runs out of time is dropped;
//   - a reply of any kind counts as delivered; nothing is retried.
// Only ports of the local host are ever spoken to.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/XML/Flash.h"

namespace Mobile {

// Event values.
namespace Event {
KC::CFlashValue Make(const std::wstring& type, const std::wstring& id);
// "SmsEvent" with its send result.
KC::CFlashValue Sms(const std::wstring& id, bool sendResult);
// "SmsEvent" / "NewSms" as the worker gathers it: no send result.
KC::CFlashValue NewSms();
KC::CFlashValue Signal();
KC::CFlashValue DebugText(const std::wstring& text);
}  // namespace Event

class EventPorts {
 public:
  // The delivery time of one port (scaled milliseconds).
  static constexpr uint64_t kDeliveryTimeoutMs = 2000;

  // Adds a port; false (nothing added) for a number that is no TCP port.
  bool Register(int32_t port);
  void Deregister(int32_t port);
  std::vector<uint16_t> Ports() const;

  // Delivers one call with the one event, or with all `events` in order
  // (nothing for an empty list); returns once every port was tried.
  void Send(const KC::CFlashValue& event);
  void Send(const std::vector<KC::CFlashValue>& events);

  void SetDeliveryTimeout(uint64_t ms);

 private:
  mutable std::mutex m_portLock;  // guards m_ports
  std::set<uint16_t> m_ports;
  std::mutex m_deliveryLock;  // one delivery at a time
  uint64_t m_timeoutMs = kDeliveryTimeoutMs;
};

}  // namespace Mobile
