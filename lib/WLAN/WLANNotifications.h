#pragma once
// Wi-Fi events: one receiver gets every notification of the Native Wi-Fi
// client, unchanged, on the client's own notification thread.

#include <cstdint>

#include "platform/wlan/Wlan.h"

namespace KC::Network::WLAN {

// The receiver of Wi-Fi events. The record belongs to the platform and is
// valid only during the call; the receiver guards its own state.
class INotifications {
 public:
  virtual ~INotifications() = default;
  virtual void OnNotification(const plat::wlan::Notification* data) = 0;
};

// Registers the process for the events of `sources` (0xFFFF: all) and hands
// them to the receiver (not owned; it must outlive this object). A process
// keeps at most one alive: there is one registration per client handle.
// Destroying it ends the registration and waits for a callback under way.
class CNotifications {
 public:
  CNotifications(INotifications* receiver, uint32_t sources);
  virtual ~CNotifications();
  CNotifications(const CNotifications&) = delete;
  CNotifications& operator=(const CNotifications&) = delete;

 private:
  static void Forward(const plat::wlan::Notification* data, void* context);

  INotifications* m_receiver;
  bool m_registered = false;
};

}  // namespace KC::Network::WLAN
