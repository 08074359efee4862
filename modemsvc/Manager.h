#pragma once
// The modem service's central object: its IPC server, the owner of the
// state snapshot, of the registered event ports, of the active modem and of
// the hand-off through which requests leave work for the worker thread.
//
// Every request arrives on a connection thread of its own (enciphered
// frames only; plain ones are refused by the server) and is answered by
// HandleRequest. Requests that need the modem store their arguments under
// the hand-off's lock, send the event that announces them (so that it
// always reaches clients before the worker's result) and then raise an
// atomic flag; the worker takes the arguments after it saw the flag and
// clears the flag (Finish) when the work is done. "EnablePin", "DisablePin",
// "ChangeTechnologyPreference" and "UpdateConnectionStatus" wait for that, at most GetWorkerWait()
// of scaled time, and answer "<false/>" when the worker has not finished by then.
//
// A request that cannot be carried out (no modem, no worker running, a value
// refused) answers "<false/>"; where the outcome of a request only ever arrives as an event
// ("SendSms", "SetNetwork", "GetAvailableNetworks"), that event is sent with
// the failure too, so that no client waits for it in vain.
//
// Locks, always taken in this order when more than one is held: the
// hand-off's list lock (pending deletions, send queue), the snapshot's lock.
// The hand-off's argument lock and the device lock are held only to copy.
// No lock is held while a device is called or an event is delivered.
//
// The worker thread itself plugs in through StartWorker; the destructor
// ends the connection threads, then interrupts and joins the worker.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>
#include <boost/thread/thread.hpp>

#include "lib/IPC/IPCSocket.h"
#include "lib/Mobile/Device.h"
#include "lib/Mobile/WWAN.h"
#include "modemsvc/Events.h"
#include "modemsvc/GlobalInfo.h"
#include "platform/ras/Ras.h"
#include "platform/sync/Event.h"

namespace Mobile {

// One message waiting to be sent.
struct QueuedSms {
  std::wstring number;
  std::wstring text;
};

// What requests leave for the worker, and the worker's own flags.
class HandOff {
 public:
  // Raised by requests, cleared by the worker (Finish) when done.
  std::atomic<bool> connectRequested{false};
  std::atomic<bool> disconnectRequested{false};
  std::atomic<bool> enterPinRequested{false};
  std::atomic<bool> enterPukRequested{false};
  std::atomic<bool> enablePinLockRequested{false};
  std::atomic<bool> disablePinLockRequested{false};
  std::atomic<bool> updateSmsListRequested{false};
  std::atomic<bool> deleteAllSmsRequested{false};
  std::atomic<bool> scanRequested{false};
  std::atomic<bool> statusUpdateRequested{false};
  // The technology preference to set; 0: none.
  std::atomic<int32_t> requestedTechnology{0};
  // The worker may look for a modem. Survives Reset.
  std::atomic<bool> detectionEnabled{true};

  // The worker's flags, raised by the device's indications and the worker.
  std::atomic<bool> statusRefresh{false};
  std::atomic<bool> networkRefresh{false};
  std::atomic<bool> signalRefresh{false};
  std::atomic<bool> newSmsIndicated{false};
  std::atomic<bool> simStateChanged{false};
  std::atomic<bool> deviceLost{false};

  // Arguments. Set* store them before the caller raises the flag; the
  // worker takes them after it saw the flag. Take* wipe the secrets they
  // hand out of the hand-off.
  void SetConnect(const KC::Mobile::ConnectSettings& settings);
  KC::Mobile::ConnectSettings TakeConnect();
  // `code`: the PIN, or the PUK of "EnterPuk" with its new PIN.
  void SetCode(const std::wstring& code, const std::wstring& newPin = std::wstring());
  void TakeCode(std::wstring& code, std::wstring& newPin);
  // Empty: none; "AUTOMATIC": automatic selection; else an operator code.
  // The worker takes it (leaving none) before it selects, so that a
  // selection requested meanwhile is kept for the next pass.
  void SetNetworkSelection(const std::wstring& selection);
  std::wstring TakeNetworkSelection();

  // The lists, under ListLock().
  std::mutex& ListLock() { return m_listLock; }
  std::vector<int32_t>& PendingDeletions() { return m_pendingDeletions; }
  std::deque<QueuedSms>& SendQueue() { return m_sendQueue; }
  // Takes the whole deletion list (under the list lock).
  std::vector<int32_t> TakePendingDeletions();

  // The worker clears a flag that a request may wait for through these, so
  // that the waiting request wakes at once.
  void Finish(std::atomic<bool>& flag);
  void FinishTechnology();
  // Waits until `done()` holds or `ms` of scaled time passed; an
  // interruption point (every 10 ms at the latest). Answers done().
  bool WaitFor(const std::function<bool()>& done, uint64_t ms);

  // True while a PIN, PUK or PIN-lock request or a technology change waits
  // for the worker.
  bool IsEnteringPinPuk() const;

  // Clears every request, argument and list (secrets wiped) and the
  // worker's flags; detectionEnabled stays. Wakes waiting requests.
  void Reset();

 private:
  void Notify();

  mutable std::mutex m_argumentLock;
  KC::Mobile::ConnectSettings m_connect;
  std::wstring m_code;
  std::wstring m_newPin;
  std::wstring m_networkSelection;

  std::mutex m_listLock;
  std::vector<int32_t> m_pendingDeletions;
  std::deque<QueuedSms> m_sendQueue;

  std::mutex m_doneLock;
  std::condition_variable m_done;
};

// The Mobile Broadband connection events the service listens to: each
// raises a signal of its own and nothing else.
class AppMbnConnectionSink : public KC::Mobile::WWAN::CMbnConnectionSink {
 public:
  boost::signals2::signal<void()> ConnectComplete;
  boost::signals2::signal<void()> DisconnectComplete;
  boost::signals2::signal<void()> ConnectStateChange;
  boost::signals2::signal<void()> ConnectionArrival;
  boost::signals2::signal<void()> ConnectionRemoval;

  int32_t OnConnectComplete(const plat::mbn::ConnectionPtr& connection, uint32_t requestID,
                            int32_t status) override;
  int32_t OnDisconnectComplete(const plat::mbn::ConnectionPtr& connection, uint32_t requestID,
                               int32_t status) override;
  int32_t OnConnectStateChange(const plat::mbn::ConnectionPtr& connection) override;
  int32_t OnConnectionArrival(const plat::mbn::ConnectionPtr& connection) override;
  int32_t OnConnectionRemoval(const plat::mbn::ConnectionPtr& connection) override;
};

// The registry path of the service (below SOFTWARE) from the text of its
// ini file: key "Path" of section "Service" (names in any letter case,
// blanks around names and values ignored), at most 1,021 characters;
// Manager::kDefaultPath when there is none.
std::wstring ServicePathFromIni(const std::wstring& iniText);

class Manager : public KC::IPC::Socket::Server {
 public:
  // How long a request waits for the worker (scaled milliseconds).
  static constexpr uint64_t kWorkerWaitMs = 60000;
  // "SendSms" asks the modem for the SMS centre number up to this many more
  // times, this long apart, before it gives up.
  static constexpr int kSmscRetries = 20;
  static constexpr uint64_t kSmscRetryMs = 1000;
  static constexpr const wchar_t* kDefaultPath = L"Tarvel\\ModemSvc";
  static constexpr const char* kWorkerThreadName = "Mobile::Manager::WorkerThrd";

  // `port` 0: any free port. Reads the registry path from "mbbservice.ini"
  // beside the executable (section "Service", key "Path").
  explicit Manager(uint16_t port);
  ~Manager() override;

  bool HandleRequest(const std::string& request, std::string& reply) override;

  // Writes the listening port as the DWORD "Port" under the registry root
  // (HKEY_LOCAL_MACHINE). False without a listening socket or when the
  // write fails.
  bool PublishPort();
  // "SOFTWARE\" + the path.
  const std::wstring& GetRegistryRoot() const { return m_registryRoot; }

  // --- For the worker ---------------------------------------------------------
  // Starts `body` on the worker thread (named kWorkerThreadName); it runs
  // until it returns or is interrupted. One worker at a time.
  void StartWorker(std::function<void(Manager&)> body);
  // Interrupts the worker and waits for it.
  void StopWorker();
  // A modem is there and the worker runs to carry out what requests leave.
  bool CanServe() const;

  // The active modem; null while there is none. Only the worker sets it.
  std::shared_ptr<KC::Mobile::Device> GetDevice() const;
  void SetDevice(std::shared_ptr<KC::Mobile::Device> device);

  Snapshot& State() { return m_snapshot; }
  HandOff& Requests() { return m_handOff; }
  EventPorts& Events() { return m_events; }
  // Signalled when any dial-up connection comes up or goes down
  // ("rasEventSignal", manual reset); the worker resets it.
  plat::sync::Event& RasEvent() { return m_rasEvent; }
  // Resets the snapshot and the hand-off (a device taken or lost).
  void Reset();
  // Sends one event now, on the calling thread.
  void SendEvent(const std::wstring& type, const std::wstring& id);

  void SetWorkerWait(uint64_t ms) { m_workerWaitMs = ms; }
  uint64_t GetWorkerWait() const { return m_workerWaitMs; }

 private:
  std::string Handle(const KC::CFlashCall& call);
  bool WaitForWorker(const std::function<bool()>& done);
  bool PinLockRequest(const std::wstring& pin, bool enable);
  bool ChangeTechnology(int32_t code);
  bool SendSms(const std::wstring& number, const std::wstring& text);
  bool DeleteSms(const KC::CFlashValue& indices);
  bool SetNetwork(bool automatic, const std::wstring& oper);
  bool RegisterOnInsert(const std::wstring& command);
  bool EmergencyDisconnect();
  void SetInternetState(int32_t state);

  std::wstring m_registryRoot;
  Snapshot m_snapshot;
  EventPorts m_events;
  HandOff m_handOff;
  plat::sync::Event m_rasEvent;
  std::unique_ptr<plat::ras::Notification> m_rasNotification;
  std::atomic<uint64_t> m_workerWaitMs{kWorkerWaitMs};

  mutable std::mutex m_deviceLock;
  std::shared_ptr<KC::Mobile::Device> m_device;

  std::shared_ptr<AppMbnConnectionSink> m_sink;
  KC::Mobile::WWAN::CMbnConnectionManager m_connectionManager;
  bool m_sinkRegistered = false;

  std::mutex m_workerLock;
  std::unique_ptr<boost::thread> m_worker;
  std::atomic<bool> m_workerRunning{false};
};

}  // namespace Mobile
