// Runs the modem side of the service as one endless loop that owns the active device. A pass
// detects a modem if none is held, brings it up, carries out the requests and indications that
// other threads left in the manager's HandOff, and then stores the results in the shared snapshot.
// Events gathered on the way go out after that store, so a client that reads the snapshot on an
// event finds the new data. A lost modem, whether noticed by an exception or by the device's
// removal signal, ends the pass in one loss handler, which releases it and lets a later pass
// detect again. The loop ends by thread interruption, which the waits and polls between the steps
// let through.
#define KC_SOURCE_FILE L"..\\..\\modemsvc\\Worker"

#include "modemsvc/Worker.h"

#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/thread/thread.hpp>

#include "lib/Logging/Logger.h"
#include "lib/Mobile/Device.h"
#include "lib/Mobile/DeviceManager.h"
#include "lib/Mobile/Exceptions.h"
#include "lib/Registry/Registry.h"
#include "lib/String/String.h"
#include "modemsvc/Events.h"
#include "modemsvc/Manager.h"
#include "platform/clock/Clock.h"

namespace Mobile {

namespace {

using KC::Mobile::DeviceInUseException;
using KC::Mobile::DeviceNotFoundException;
using T = WorkerTiming;

KC::Logging::Logger& Log() {
  static KC::Logging::Logger logger;
  return logger;
}

// A pass ends here and the device-loss handling follows.
struct DeviceLost {};

// Sleeps on the clock; an interruption point.
void Wait(uint64_t ms) {
  plat::clock::SleepFor(ms);
}

// Throws boost::thread_interrupted when a stop was asked for. That type does not derive from
// std::exception, so the handlers in this code let it pass and it leaves Run.
void Poll() {
  boost::this_thread::interruption_point();
}

// The internet state of a connection state code.
int32_t InternetState(int32_t status) {
  // Codes without a case count as 0, not connected. StatusRefresh relies on this: code 5 gives 2,
  // while code 3 gives 0 and is taken for a dropped connection if 1 was stored before.
  switch (status) {
    case 1:
      return 1;
    case 4:
    case 5:
      return 2;
    case 6:
      return 3;
    default:
      return 0;
  }
}

// Its own members are used on the worker thread without a lock. What other threads share with it
// goes through the HandOff or the manager's snapshot, so signal handlers must not touch this
// object.
class Worker {
 public:
  // Keeps references to the manager and its HandOff, so the manager must outlive the worker; the
  // settings are copied.
  Worker(Manager& manager, const WorkerSettings& settings)
      : m_manager(manager), m_h(manager.Requests()), m_settings(settings) {}

  // Has no normal return: it is left by an exception that is not a std::exception, such as the
  // interruption.
  void Run() {
    for (;;) {
      try {
        Pass();
      } catch (const std::exception&) {
        // Whatever a pass meets, the worker goes on with the next one.
        Log().TraceCoreError(KC_HERE(L"Mobile::Manager::WorkerThrd"),
                             L"A pass ended on an exception.");
        // Without this pause a pass that fails at once would be repeated in a busy loop.
        Wait(T::kPaceMs);
      }
      Poll();
    }
  }

 private:
  void Pass() {
    m_gathered.clear();
    m_foundInThisPass = false;
    try {
      Detect();
      Poll();
      // Turns a client's request into the same refresh that the modem's own changes cause, so item
      // 16 of WorkItems serves both.
      if (m_device && m_h.statusUpdateRequested) m_h.statusRefresh = true;
      if (m_manager.RasEvent().Wait(T::kRasWaitMs)) {
        m_h.statusRefresh = true;
        // Reset comes before the device call, so a signal raised during EchoOn stays set for the
        // next pass.
        m_manager.RasEvent().Reset();
        if (m_device) Call([&](KC::Mobile::Device& d) { d.EchoOn(); });
      }
      Poll();
      // The removal handler can set deviceLost from another thread at any moment, so it is tested
      // again here and before Publish.
      if (m_device && !m_h.deviceLost) {
        SetDeviceState(1);
        WorkItems();
      }
      // Reached without a modem too, so a status request does not stay open just because no device
      // is there.
      m_h.Finish(m_h.statusUpdateRequested);
      if (!m_h.deviceLost && m_device) Publish();
    } catch (const DeviceLost&) {
      m_h.deviceLost = true;
    } catch (const DeviceNotFoundException&) {
      m_h.deviceLost = true;
    } catch (const DeviceInUseException&) {
      m_h.deviceLost = true;
    }
    // Stands outside the try so that the exceptions above and a flag set by the removal handler
    // meet in one place. HandleLoss does its own waiting, hence the return before the pace waits.
    if (m_h.deviceLost) {
      HandleLoss();
      return;
    }
    Wait(T::kPaceMs);
    Wait(T::kPaceMs);
    // Counts passes with a modem present. For a ZTE modem the signal is polled this way: the flag
    // set here is served by item 18 of the next pass. The counter restarts for other makers as
    // well.
    if (m_device && ++m_passes >= T::kZteSignalPasses) {
      const std::wstring maker =
          m_manager.State().Update([](MBB::GlobalInfo& i) { return i.deviceCaps.manufacturer; });
      if (boost::algorithm::icontains(maker, L"ZTE")) m_h.signalRefresh = true;
      m_passes = 0;
    }
  }

  // --- Device calls -------------------------------------------------------------

  // Runs `call` on the active device. The two device exceptions end the
  // pass; any other exception is logged, answers false and leaves m_failed
  // set.
  template <typename F>
  bool Call(F call) {
    // Describes the latest Call only, so a caller must read m_failed before making another one. It
    // tells an exception apart from a device that merely answered false.
    m_failed = false;
    try {
      return CallDevice(call);
    } catch (const DeviceNotFoundException&) {
      throw;
    } catch (const DeviceInUseException&) {
      throw;
    } catch (const std::exception&) {
      Log().TraceCoreWarning(KC_HERE(L"Mobile::Manager::WorkerThrd"),
                             L"A modem operation failed on an exception.");
      m_failed = true;
      return false;
    }
  }
  template <typename F>
  bool CallDevice(F call) {
    using R = decltype(call(*m_device));
    // An operation without a result counts as successful once it returns.
    if constexpr (std::is_void<R>::value) {
      call(*m_device);
      return true;
    } else {
      return call(*m_device);
    }
  }

  // Runs one work item; a failure other than a device loss runs `failed`
  // (which answers whoever waits for the item) and the pass goes on.
  template <typename F, typename G>
  void Item(F body, G failed) {
    // Call already swallows ordinary exceptions, so `failed` runs for those thrown elsewhere in
    // the body. A body whose Call answered false has to report that itself.
    try {
      body();
    } catch (const DeviceNotFoundException&) {
      throw;
    } catch (const DeviceInUseException&) {
      throw;
    } catch (const std::exception&) {
      Log().TraceCoreWarning(KC_HERE(L"Mobile::Manager::WorkerThrd"),
                             L"A work item failed on an exception.");
      failed();
    }
    Poll();
  }

  // Runs `body`; when the modem is lost in it, `tell` still answers the
  // request under way (whose outcome only an event tells) before the loss
  // ends the pass.
  template <typename F, typename G>
  void Telling(F body, G tell) {
    // Meant to wrap an Item: Item rethrows the two device exceptions without running its own
    // `failed`, so the answer is given here and not twice.
    try {
      body();
    } catch (const DeviceNotFoundException&) {
      tell();
      throw;
    } catch (const DeviceInUseException&) {
      tell();
      throw;
    }
  }

  // --- Snapshot and events --------------------------------------------------------

  template <typename F>
  void Store(F change) {
    // Update passes on what its function returns; a plain change has nothing to return, hence the
    // 0.
    m_manager.State().Update([&](MBB::GlobalInfo& info) {
      change(info);
      return 0;
    });
  }
  // The worker stores 0 while it looks for a modem, 2 during bring-up and 1 once the modem can
  // take work.
  void SetDeviceState(int32_t state) {
    Store([state](MBB::GlobalInfo& i) { i.deviceConnectedState = state; });
  }
  void SetInternetState(int32_t state) {
    Store([state](MBB::GlobalInfo& i) { i.internetConnectedState = state; });
  }
  int32_t InternetStateNow() {
    return m_manager.State().Update([](MBB::GlobalInfo& i) { return i.internetConnectedState; });
  }
  void Send(const wchar_t* type, const wchar_t* id) { m_manager.SendEvent(type, id); }

  // --- Detection and bring-up -------------------------------------------------------

  void Detect() {
    // Does nothing while a modem is held, so there is one active device at a time.
    if (m_device || !m_h.detectionEnabled) return;
    SetDeviceState(0);
    std::vector<std::shared_ptr<KC::Mobile::Device>> found;
    try {
      KC::Mobile::DeviceManager detector;
      detector.DetectDevices(found);
    } catch (const std::exception&) {
      Log().TraceCoreWarning(KC_HERE(L"Mobile::Manager::WorkerThrd"),
                             L"Device detection failed on an exception.");
    }
    if (found.empty()) {
      // The port is no longer seen as busy, so a later busy spell is reported afresh.
      m_busyReported = false;
      return;
    }
    Poll();
    std::shared_ptr<KC::Mobile::Device> device = found.front();
    found.clear();  // the others are released here
    if (device->IsPortUnavailable()) {
      // Must be set before the throw: m_device is still empty here, and this flag is how
      // HandleLoss tells a busy port from a real removal.
      m_busyPort = true;
      throw DeviceInUseException(L"Mobile::Manager::WorkerThrd", "Worker", __LINE__);
    }
    m_busyReported = false;
    // Comes after the port check, so repeated attempts on a busy port do not start the program
    // again and again.
    LaunchOnInsert();
    m_device = std::move(device);
    m_manager.Reset();
    m_manager.SetDevice(m_device);
    SetDeviceState(2);
    Send(L"DeviceEvent", L"Connecting");
    // Connected before the first queries, so that a removal during bring-up is noticed.
    ConnectSignals();

    MBB::DeviceCaps caps;
    // The modem may not name itself at once. Each try starts from empty caps so that answers of
    // two tries do not mix; after the last one bring-up goes on even with an empty model.
    for (int i = 0; i < T::kIdentityTries; ++i) {
      caps = MBB::DeviceCaps();
      Call([&](KC::Mobile::Device& d) { return d.GetDeviceInfo(caps); });
      if (!caps.model.empty()) break;
      Wait(T::kIdentityRetryMs);
    }
    Store([&](MBB::GlobalInfo& i) { i.deviceCaps = caps; });
    Poll();
    Call([&](KC::Mobile::Device& d) { return d.GetSimStatus(m_sim); });
    // With a SIM that still wants a code, this step is left to PinEntry. The state becomes 1
    // either way, because otherwise the code could not be entered.
    if (m_sim.pinType == MBB::kPinReady) NetworkStartUp();
    SetDeviceState(1);
    // Makes Publish send "Connection" at the end of this pass, after the snapshot holds the
    // modem's data.
    m_foundInThisPass = true;
  }

  void LaunchOnInsert() {
    // No launch function or an empty registry value means nothing to run; a program that fails to
    // start does not hold up the bring-up.
    if (!m_settings.launch) return;
    const std::wstring command =
        KC::Registry::String(KC::Registry::HKLM, m_manager.GetRegistryRoot(), L"OnDeviceInsertRun")
            .Get();
    if (command.empty()) return;
    try {
      m_settings.launch(command, kOnDeviceInsertArgument);
    } catch (const std::exception&) {
      Log().TraceCoreWarning(KC_HERE(L"Mobile::Manager::WorkerThrd"),
                             L"The program to run on a modem's arrival did not start.");
    }
  }

  // The handlers capture the HandOff and the manager, not the worker or the device. Most just
  // raise a flag that WorkItems serves later, so no modem command is issued from inside a signal.
  void ConnectSignals() {
    HandOff& h = m_h;
    Manager& m = m_manager;
    KC::Mobile::Device& d = *m_device;
    m_connections.emplace_back(d.SimRemoved.connect([&h] { h.simStateChanged = true; }));
    m_connections.emplace_back(d.NetworkChanged.connect([&h] { h.networkRefresh = true; }));
    m_connections.emplace_back(d.NewSms.connect([&h] { h.newSmsIndicated = true; }));
    m_connections.emplace_back(d.SignalChanged.connect([&h] { h.signalRefresh = true; }));
    m_connections.emplace_back(d.DeviceRemoved.connect([&h, &m] {
      // On the device's window thread: the snapshot only under its lock.
      m.State().Update([](MBB::GlobalInfo& i) {
        i.deviceConnectedState = 0;
        i.internetConnectedState = 0;
        return 0;
      });
      h.deviceLost = true;
    }));
    m_connections.emplace_back(d.DebugText.connect(
        [&m](const std::wstring& text) { m.Events().Send(Event::DebugText(text)); }));
  }

  // Runs once the SIM is ready, either from Detect or after a code was accepted in PinEntry.
  void NetworkStartUp() {
    const std::wstring port =
        KC::String::StringToWString(KC::String::kUtf8CodePage, m_device->GetPortName());
    Store([&](MBB::GlobalInfo& i) { i.uid = port; });
    Call([](KC::Mobile::Device& d) { return d.SetRegistrationReporting(true); });
    Call([](KC::Mobile::Device& d) { return d.SetSmsIndication(true); });
    // Status 4 is the one answer worth another try. Any other value ends the loop at once, and
    // after the last try the start-up continues with what was read.
    for (int i = 0; i < T::kRegistrationTries; ++i) {
      Call([&](KC::Mobile::Device& d) { return d.GetNetworkInfo(m_network); });
      if (m_network.registrationStatus != 4) break;
      Wait(T::kRegistrationRetryMs);
    }
    Call([&](KC::Mobile::Device& d) { return d.GetConnectionState(m_connection); });
    ReadSignal();
    ReadTechnology();
    MBB::SmsStorageInfo storage;
    Call([&](KC::Mobile::Device& d) { return d.GetSmsStorageInfo(storage); });
    if (!m_failed) Store([&](MBB::GlobalInfo& i) { i.smsStorageInfo = storage; });
    ReadSmsList();
    // Both callers come before item 16, so the connection state is read again within the same
    // pass, which in turn refreshes network and signal.
    m_h.statusRefresh = true;
  }

  // Starts from the stored value, so whatever the device leaves untouched keeps its last reading.
  // An exception leaves the snapshot as it was.
  void ReadSignal() {
    MBB::SignalQuality quality =
        m_manager.State().Update([](MBB::GlobalInfo& i) { return i.signalQuality; });
    Call([&](KC::Mobile::Device& d) { return d.GetSignalQuality(quality); });
    if (!m_failed) Store([&](MBB::GlobalInfo& i) { i.signalQuality = quality; });
  }
  void ReadTechnology() {
    int preference =
        m_manager.State().Update([](MBB::GlobalInfo& i) { return i.technologyPreference; });
    Call([&](KC::Mobile::Device& d) { return d.GetTechnologyPreference(preference); });
    if (!m_failed) Store([&](MBB::GlobalInfo& i) { i.technologyPreference = preference; });
  }
  void ReadSmsList() {
    std::vector<MBB::SmsListItem> list;
    // A list the modem garbled keeps the one read before.
    Call([&](KC::Mobile::Device& d) { return d.GetSmsList(list); });
    if (!m_failed) Store([&](MBB::GlobalInfo& i) { i.smsList = std::move(list); });
  }
  // Updates the worker's copy only; the snapshot follows in Publish, or at once in PinLock.
  void ReadSimInto() {
    Call([&](KC::Mobile::Device& d) { return d.GetSimStatus(m_sim); });
  }

  // --- The work items, in their order ------------------------------------------------

  void WorkItems() {
    // The order matters because earlier items raise flags for later ones: a connect sets
    // statusRefresh (16), whose handling sets networkRefresh (17) and signalRefresh (18), all
    // served in one pass.
    HandOff& h = m_h;
    // 1. The SIM was removed or changed.
    if (h.simStateChanged) {
      // Cleared before the SIM is read, so a change signalled during the reading is kept for the
      // next pass.
      h.simStateChanged = false;
      Item(
          [&] {
            ReadSimInto();
            m_gathered.push_back(Event::Make(L"SimEvent", L"Status"));
          },
          [] {});
    }
    // 2. Connect.
    if (h.connectRequested) {
      Item(
          [&] {
            const KC::Mobile::ConnectSettings settings = h.TakeConnect();
            bool ok = false;
            try {
              ok = Call([&](KC::Mobile::Device& d) { return d.Connect(settings); });
            } catch (const KC::Exception&) {
              // The modem went away under the connect: its result still goes out.
              ConnectResult(false);
              throw;
            }
            h.statusRefresh = true;
            ConnectResult(ok);
          },
          [&] { ConnectResult(false); });
      // The removal handler may have set the flag without any device call throwing. DeviceLost
      // ends the pass here before further items use the modem.
      if (h.deviceLost) throw DeviceLost();
    }
    // 3. Operator selection.
    const std::wstring selection = h.TakeNetworkSelection();
    if (!selection.empty()) {
      // Given to both Item and Telling: the first answers for an ordinary exception, the second
      // for a lost modem.
      const auto failed = [&] { Send(L"NetworkEvent", L"SetNetworkFailed"); };
      Telling(
          [&] {
            Item(
                [&] {
                  const bool automatic = boost::algorithm::iequals(selection, L"AUTOMATIC");
                  const bool ok = Call([&](KC::Mobile::Device& d) {
                    return automatic ? d.SelectNetworkAutomatic()
                                     : d.SelectNetworkManual(selection, -1);
                  });
                  // Set whatever the outcome, so item 17 reads the registration the modem really
                  // has now.
                  h.networkRefresh = true;
                  Send(L"NetworkEvent", ok ? L"SetNetworkSucceeded" : L"SetNetworkFailed");
                },
                failed);
          },
          failed);
    }
    // 4. Disconnect.
    if (h.disconnectRequested) {
      Item([&] { Call([](KC::Mobile::Device& d) { return d.Disconnect(); }); }, [] {});
      // Stored before item 16 runs, so the drop that was asked for is not reported as an
      // unexpected one: StatusRefresh looks for a change from 1 to 0 and finds 0 already.
      SetInternetState(0);
      h.statusRefresh = true;
      // Ends the request before item 16, since StatusRefresh leaves the internet state alone while
      // a disconnect is pending.
      h.Finish(h.disconnectRequested);
    }
    // 5. Deletions.
    const std::vector<int32_t> deletions = h.TakePendingDeletions();
    if (!deletions.empty()) {
      Item(
          [&] {
            const std::vector<int> indexes(deletions.begin(), deletions.end());
            Call([&](KC::Mobile::Device& d) { return d.DeleteSms(indexes); });
          },
          [] {});
    }
    // 6. Messages to send.
    SendQueued();
    // 7, 8. PIN and PUK.
    if (h.enterPinRequested) PinEntry(h.enterPinRequested, false);
    if (h.enterPukRequested) PinEntry(h.enterPukRequested, true);
    // 9, 10. PIN lock.
    if (h.enablePinLockRequested) PinLock(h.enablePinLockRequested, true);
    if (h.disablePinLockRequested) PinLock(h.disablePinLockRequested, false);
    // 11. Network scan.
    if (h.scanRequested) {
      Telling(
          [&] {
            Item(
                [&] {
                  std::vector<MBB::AvailableNetwork> networks;
                  Call([&](KC::Mobile::Device& d) { return d.ScanNetworks(networks); });
                  Store([&](MBB::GlobalInfo& i) { i.availableNetworks = std::move(networks); });
                },
                [] {});
          },
          [&] {
            // Clears the list first, so the event does not point clients to the networks seen by a
            // modem that is gone.
            Store([](MBB::GlobalInfo& i) { i.availableNetworks.clear(); });
            Send(L"NetworkEvent", L"AvailableNetworksReturn");
          });
      // Also reached after an ordinary failure. When the modem is lost, Telling rethrows and this
      // line is skipped, so the event is sent once.
      Send(L"NetworkEvent", L"AvailableNetworksReturn");
      h.Finish(h.scanRequested);
    }
    // 12. Delete every message.
    if (h.deleteAllSmsRequested) {
      Item(
          [&] {
            Call([](KC::Mobile::Device& d) { return d.DeleteAllSms(); });
            ReadSmsList();
          },
          [] {});
      m_manager.Events().Send(Event::Sms(L"NewSms", false));
      h.Finish(h.deleteAllSmsRequested);
    }
    // 13. A new message was announced.
    if (h.newSmsIndicated) {
      h.newSmsIndicated = false;
      // Leads straight into item 14. The gathered event goes out with Publish, when the new list
      // is already stored.
      h.updateSmsListRequested = true;
      m_gathered.push_back(Event::NewSms());
    }
    // 14. Read the message list.
    if (h.updateSmsListRequested) {
      Item([&] { ReadSmsList(); }, [] {});
      h.Finish(h.updateSmsListRequested);
    }
    // 15. Technology preference.
    if (const int32_t requested = h.requestedTechnology) {
      Item(
          [&] {
            int code = requested;  // the device may change its argument
            Call([&](KC::Mobile::Device& d) { return d.SetTechnologyPreference(code); });
            // Gives the modem time to switch; what is stored afterwards is the preference it
            // reports, not the one requested.
            Wait(T::kTechnologySettleMs);
            ReadTechnology();
          },
          [] {});
      h.FinishTechnology();
    }
    // 16. Connection state.
    if (h.statusRefresh) {
      // Must come before items 17 and 18, whose flags it raises. A successful refresh therefore
      // gathers two "Change" events and one signal event.
      Item([&] { StatusRefresh(); }, [] {});
      m_gathered.push_back(Event::Make(L"NetworkEvent", L"Change"));
      h.statusRefresh = false;
    }
    // 17. Network registration.
    if (h.networkRefresh) {
      Item([&] { NetworkRefresh(); }, [] {});
      m_gathered.push_back(Event::Make(L"NetworkEvent", L"Change"));
      h.networkRefresh = false;
    }
    // 18. Signal.
    if (h.signalRefresh) {
      Item([&] { ReadSignal(); }, [] {});
      m_gathered.push_back(Event::Signal());
      h.signalRefresh = false;
    }
  }

  // Stores the state before sending the event, so a client reacting to it reads the matching
  // value. On a lost modem the request is left for the loss handling that follows.
  void ConnectResult(bool ok) {
    SetInternetState(ok ? 1 : 0);
    Send(L"InternetConnectionEvent", ok ? L"InternetConnectSucceeded" : L"InternetConnectFailed");
    if (!m_h.deviceLost) m_h.Finish(m_h.connectRequested);
  }

  // Sends the queued messages one by one; each gets its own "SendResponse".
  void SendQueued() {
    const std::wstring smsc =
        m_manager.State().Update([](MBB::GlobalInfo& i) { return i.smsStorageInfo.smscNumber; });
    // Without a service centre number nothing can be sent; the messages stay queued and are looked
    // at again in the next pass.
    if (smsc.empty()) return;
    for (;;) {
      QueuedSms sms;
      {
        std::lock_guard<std::mutex> lock(m_h.ListLock());
        if (m_h.SendQueue().empty()) return;
        // The message is copied and stays at the front until its attempt is over. The lock is not
        // held during the slow send, so others can go on queueing. If the modem is lost in
        // SendSms, the message is still in the queue and HandleLoss answers for it.
        sms = m_h.SendQueue().front();
      }
      bool ok = false;
      Item(
          [&] {
            ok = Call([&](KC::Mobile::Device& d) {
              return d.SendSms(smsc, sms.number, sms.text, false);
            });
          },
          [] {});
      {
        std::lock_guard<std::mutex> lock(m_h.ListLock());
        if (!m_h.SendQueue().empty()) m_h.SendQueue().pop_front();
      }
      m_manager.Events().Send(Event::Sms(L"SendResponse", ok));
    }
  }

  void PinEntry(std::atomic<bool>& flag, bool puk) {
    Item(
        [&] {
          std::wstring code, newPin;
          m_h.TakeCode(code, newPin);
          Call([&](KC::Mobile::Device& d) {
            // With a PUK, the first code taken is the PUK and the second the new PIN, which the
            // device call expects in the opposite order.
            return puk ? d.EnterPinPuk(newPin, code) : d.EnterPin(code);
          });
          std::fill(code.begin(), code.end(), L'\0');
          std::fill(newPin.begin(), newPin.end(), L'\0');
          ReadSimInto();
          // Success is judged by the SIM's state read afterwards, not by the answer of the device
          // call.
          if (m_sim.pinType == MBB::kPinReady) {
            SetDeviceState(2);
            Send(L"DeviceEvent", L"Connecting");
            NetworkStartUp();
          }
        },
        [] {});
    SetDeviceState(1);
    // Item 1 has already been passed, so the next pass reads the SIM again and sends the
    // "SimEvent", after a wrong code as well.
    m_h.simStateChanged = true;
    m_h.Finish(flag);
  }

  void PinLock(std::atomic<bool>& flag, bool enable) {
    Item(
        [&] {
          std::wstring code, unused;
          m_h.TakeCode(code, unused);
          Call([&](KC::Mobile::Device& d) { return d.SetPinLock(enable, code); });
          std::fill(code.begin(), code.end(), L'\0');
          // The SIM is read back only after a pause for the change to take effect.
          Wait(T::kPinLockSettleMs);
          ReadSimInto();
          // Stored here instead of waiting for Publish, so that the snapshot is current before
          // Finish ends the request.
          Store([&](MBB::GlobalInfo& i) { i.simStatus = m_sim; });
        },
        [] {});
    m_h.simStateChanged = true;
    m_h.Finish(flag);
  }

  void StatusRefresh() {
    // When the state cannot be read, the stored one stays and no further refresh is raised.
    if (!Call([&](KC::Mobile::Device& d) { return d.GetConnectionState(m_connection); })) return;
    const int32_t state = InternetState(m_connection.Status);
    m_h.networkRefresh = true;
    m_h.signalRefresh = true;
    // A request the worker has not taken yet keeps the state it set.
    if (m_h.connectRequested || m_h.disconnectRequested) return;
    // Only a fall from 1 to 0 counts. With 1 stored, status 6 gives 3 and sends nothing, while
    // status 2 gives 0 and sends the event.
    if (InternetStateNow() == 1 && state == 0)
      Send(L"InternetConnectionEvent", L"UnexpectedDisconnection");
    SetInternetState(state);
  }

  // Repeats only while the internet state is 1 and the registration is neither 1 nor 5. With
  // internet state 0 a single reading is enough.
  void NetworkRefresh() {
    for (int i = 0; i < T::kNetworkRefreshTries; ++i) {
      if (!Call([&](KC::Mobile::Device& d) { return d.GetNetworkInfo(m_network); })) break;
      if (InternetStateNow() != 1) break;
      if (m_network.registrationStatus == 1 || m_network.registrationStatus == 5) break;
      Wait(T::kNetworkRefreshRetryMs);
    }
  }

  // --- End of a pass -----------------------------------------------------------------

  void Publish() {
    // The store must precede both sends below, since the events tell clients to look at this data.
    Store([&](MBB::GlobalInfo& i) {
      i.simStatus = m_sim;
      i.networkRegistration = m_network;
      i.connectionStatus = m_connection;
    });
    if (m_foundInThisPass) Send(L"DeviceEvent", L"Connection");
    if (!m_gathered.empty()) m_manager.Events().Send(m_gathered);
  }

  // Also runs when no modem was ever taken, after Detect found the port busy; then there is
  // nothing to release.
  void HandleLoss() {
    m_h.deviceLost = false;
    const bool hadDevice = m_device != nullptr;
    if (hadDevice) {
      // Disconnects the handlers before the device is let go. The worker's reference and the
      // manager's are both dropped, then the wait leaves time for the release.
      m_connections.clear();
      m_device.reset();
      m_manager.SetDevice(nullptr);
      Wait(T::kReleaseWaitMs);
    }
    // Messages that will never be sent are answered before the reset
    // forgets them.
    size_t unsent = 0;
    {
      std::lock_guard<std::mutex> lock(m_h.ListLock());
      unsent = m_h.SendQueue().size();
    }
    m_manager.Reset();
    // With three messages queued and the modem lost during the second, the first has had its own
    // answer and two false ones are sent here.
    for (size_t i = 0; i < unsent; ++i) m_manager.Events().Send(Event::Sms(L"SendResponse", false));
    // The next modem must not start with the SIM, network and connection data of this one.
    m_sim = MBB::SimStatus();
    m_network = MBB::NetworkRegistration();
    m_connection = MBB::ConnectionStatus();
    // A port that stays busy is reported once, not at every attempt.
    const bool busy = std::exchange(m_busyPort, false);
    // For a port that stays busy: the first attempt has busy true and m_busyReported false, so
    // "Removal" is sent; the second finds both true and stays silent until Detect clears the mark.
    if (hadDevice || !busy || !m_busyReported) Send(L"DeviceEvent", L"Removal");
    m_busyReported = busy;
    Wait(T::kRemovalWaitMs);
  }

  Manager& m_manager;
  HandOff& m_h;
  const WorkerSettings m_settings;
  // Empty while no modem is held; the work items and Call require it to be set.
  std::shared_ptr<KC::Mobile::Device> m_device;
  // Declared after m_device and so destroyed before it, which disconnects the handlers first when
  // the worker ends by interruption.
  std::vector<boost::signals2::scoped_connection> m_connections;
  MBB::SimStatus m_sim;
  MBB::NetworkRegistration m_network;
  MBB::ConnectionStatus m_connection;
  int m_passes = 0;
  // Events waiting for Publish. Those of a pass that ends in a loss are dropped when the next pass
  // begins.
  std::vector<KC::CFlashValue> m_gathered;
  bool m_foundInThisPass = false;
  bool m_busyPort = false;
  bool m_busyReported = false;
  bool m_failed = false;  // the last Call ended on an exception
};

}  // namespace

// Blocks the calling thread until it is interrupted; the worker and its hold on the device end as
// the exception leaves.
void RunWorker(Manager& manager, const WorkerSettings& settings) {
  Worker(manager, settings).Run();
}

// The settings move into the function handed to the manager, so the caller's copy need not live on
// while the worker runs.
void StartWorker(Manager& manager, WorkerSettings settings) {
  manager.StartWorker([settings = std::move(settings)](Manager& m) { RunWorker(m, settings); });
}

}  // namespace Mobile
