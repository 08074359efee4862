// Builds event values and delivers them to the registered local ports. Send turns the events into
// one call text, sends it to a copy of the port set one port after another, and then removes the
// ports that failed. m_deliveryLock is held for a whole delivery and m_portLock only briefly
// inside it; taking them in the opposite order could deadlock.
#define KC_SOURCE_FILE L"..\\..\\modemsvc\\Events"

#include "modemsvc/Events.h"

#include <boost/format.hpp>

#include "lib/IPC/IPCSocket.h"
#include "lib/Logging/Logger.h"

namespace Mobile {

namespace Event {

KC::CFlashValue Make(const std::wstring& type, const std::wstring& id) {
  return KC::CFlashValue(KC::CFlashValue::PropertyMap{{L"Type", type}, {L"Id", id}});
}

KC::CFlashValue Sms(const std::wstring& id, bool sendResult) {
  return KC::CFlashValue(KC::CFlashValue::PropertyMap{
      {L"Type", L"SmsEvent"}, {L"Id", id}, {L"SendResult", KC::CFlashValue(sendResult)}});
}

KC::CFlashValue NewSms() {
  return Make(L"SmsEvent", L"NewSms");
}

KC::CFlashValue Signal() {
  return KC::CFlashValue(KC::CFlashValue::PropertyMap{{L"Type", L"SignalEvent"}});
}

KC::CFlashValue DebugText(const std::wstring& text) {
  return KC::CFlashValue(
      KC::CFlashValue::PropertyMap{{L"Type", L"OutputDebugString"}, {L"Text", text}});
}

}  // namespace Event

bool EventPorts::Register(int32_t port) {
  // Checked before narrowing to 16 bits, where 65537 would turn into port 1.
  if (port <= 0 || port > 65535) return false;
  std::lock_guard<std::mutex> lock(m_portLock);
  // A set keeps a port once however often it is registered, so a single Deregister removes it.
  m_ports.insert(static_cast<uint16_t>(port));
  return true;
}

void EventPorts::Deregister(int32_t port) {
  if (port <= 0 || port > 65535) return;
  std::lock_guard<std::mutex> lock(m_portLock);
  m_ports.erase(static_cast<uint16_t>(port));
}

std::vector<uint16_t> EventPorts::Ports() const {
  std::lock_guard<std::mutex> lock(m_portLock);
  return std::vector<uint16_t>(m_ports.begin(), m_ports.end());
}

void EventPorts::SetDeliveryTimeout(uint64_t ms) {
  std::lock_guard<std::mutex> lock(m_deliveryLock);
  // Waits for a running delivery, which reads this value under the same lock. Zero is raised to 1.
  m_timeoutMs = ms == 0 ? 1 : ms;
}

void EventPorts::Send(const KC::CFlashValue& event) {
  Send(std::vector<KC::CFlashValue>{event});
}

void EventPorts::Send(const std::vector<KC::CFlashValue>& events) {
  if (events.empty()) return;
  std::lock_guard<std::mutex> delivery(m_deliveryLock);
  // Works on a copy: a port registered from here on gets only later events, and one deregistered
  // meanwhile is still tried.
  const std::vector<uint16_t> ports = Ports();
  if (ports.empty()) return;
  KC::CFlashCall call(L"Event");
  for (const KC::CFlashValue& event : events) call.AddArgument(event);
  const std::wstring text = call.GetXML();

  std::vector<uint16_t> failed;
  for (uint16_t port : ports) {
    try {
      KC::IPC::Socket::Client client(port);
      client.SetConnectTimeout(m_timeoutMs);
      client.SetReplyTimeout(m_timeoutMs);
      client.PerformEncryptedCommand(text);
    } catch (const KC::Exception&) {
      // Noted and removed after the loop, so one failing port does not keep the event from the
      // rest.
      failed.push_back(port);
    }
  }
  if (failed.empty()) return;
  {
    std::lock_guard<std::mutex> lock(m_portLock);
    for (uint16_t port : failed) m_ports.erase(port);
  }
  KC::Logging::Logger().TraceCoreWarning(
      KC_HERE(L"Mobile::EventPorts::Send"),
      (boost::wformat(L"%1% event port(s) did not answer and were dropped.") % failed.size())
          .str());
}

}  // namespace Mobile
