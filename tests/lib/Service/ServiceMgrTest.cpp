// KC::ServiceMgr::Service against the simulated service manager with real
// service processes (the test service program).

#include "lib/Service/ServiceMgr.h"

#include <boost/thread/thread.hpp>

#include "platform/core/Fault.h"
#include "tests/platform/svc/SvcTestSupport.h"

using KC::ServiceMgr::Service;
namespace svc = plat::svc;

namespace {

using kc::test::WaitUntil;

// Drives Service objects against real service processes and checks three things: the value each
// call returns, the entries it logs, and the state the services end in. State() reads through
// handles of its own, so its answer does not lean on the object under test. Where a test starts a
// service only as preparation, the LogCapture is created afterwards, which keeps those entries out
// of the counts. The timing fixture further down reuses these helpers with a slower clock.
class ServiceMgrTest : public kc::test::ServiceMachineTest {
 protected:
  // A smaller scale means a faster clock, so the ten-second stop timeouts below pass in a fraction
  // of that.
  double Scale() const override { return 0.1; }

  // Asks for connect and query rights only, which is why it still works after a test has dropped
  // elevation. The opens are not checked: a failed one makes the query fail, and the result is
  // then 0, which is no Windows service state.
  uint32_t State(const std::wstring& name) {
    svc::ScHandle m = svc::OpenSCManager(L"", svc::SC_MANAGER_CONNECT);
    svc::ScHandle h = svc::OpenService(m, name, svc::SERVICE_QUERY_STATUS);
    svc::ServiceStatus s;
    bool ok = svc::QueryServiceStatus(h, s);
    svc::CloseServiceHandle(h);
    svc::CloseServiceHandle(m);
    return ok ? s.currentState : 0;
  }

  // The one entry of `function` with exactly this text, in the fixed form of
  // the module's entries.
  void ExpectEntry(const kc::test::LogCapture& log, const std::wstring& text,
                   const std::wstring& function) {
    // Counts instead of stopping at the first match, so a message logged twice fails as well. A
    // test that provokes the same text twice in one function cannot use this helper for the second
    // one.
    size_t found = 0;
    for (const auto& e : log.Entries()) {
      // The function is part of the match because different methods log the same text:
      // "QueryServiceStatus() failed. GetLastError = 6" comes from both IsEnabled and Disable for
      // a missing service.
      if (e.description != text || e.location.Function != function) continue;
      ++found;
      EXPECT_EQ(e.location.Filename, L"..\\..\\Service\\ServiceMgr");
      EXPECT_EQ(e.type, KC::Logging::Type::Trace);
      EXPECT_EQ(e.severity, KC::Logging::Severity::Error);
      EXPECT_EQ(e.module, L"Core");
    }
    EXPECT_EQ(found, 1u) << plat::cp::Utf8(text);
  }

  // Where `needle` first appears in the services' log; -1 when not.
  int LogIndex(const std::string& needle) {
    // Compares whole lines, so a needle must be the full text, such as "control 1 Top".
    auto lines = LogLines();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == needle) return static_cast<int>(i);
    return -1;
  }
};

}  // namespace

TEST_F(ServiceMgrTest, TheServiceStartersRoad) {
  ASSERT_TRUE(Install(L"TarvelModemSvc"));
  kc::test::LogCapture log;
  {
    Service service(L"TarvelModemSvc", KC::ServiceMgr::SERVICE_ALL_ACCESS);
    // A stopped service answers false and also leaves an error entry.
    EXPECT_FALSE(service.IsEnabled());
    ExpectEntry(log, L"Unexpected error", L"KC::ServiceMgr::Service::IsEnabled");
    EXPECT_TRUE(service.Enable());
    EXPECT_TRUE(service.IsEnabled());
  }
  // The Service object is gone by now; closing its handles does not stop the service.
  EXPECT_EQ(State(L"TarvelModemSvc"), svc::SERVICE_RUNNING);
  EXPECT_TRUE(Logged("running"));

  // Once it runs, a second start fails: the wanted state, answered false.
  Service again(L"TarvelModemSvc", KC::ServiceMgr::SERVICE_ALL_ACCESS);
  EXPECT_FALSE(again.Enable());
  ExpectEntry(log, L"StartService() failed. GetLastError = 1056",
              L"KC::ServiceMgr::Service::Enable");
  // The refused start is reported by its own entry, without the message that a start which never
  // finishes gives.
  EXPECT_EQ(log.Count(L"Service could not start"), 0u);
  EXPECT_TRUE(again.Disable(false));
}

// Timing against the 2-second window: a slower clock, so that a busy machine
// does not stall a service for a whole window.
class ServiceMgrTimingTest : public ServiceMgrTest {
 protected:
  double Scale() const override { return 0.5; }
};

TEST_F(ServiceMgrTimingTest, EnableWaitsWhileTheCheckPointGrows) {
  struct Case {
    const wchar_t* name;
    std::vector<std::wstring> args;
    bool runs;
    uint64_t minMs, maxMs;  // scaled time Enable took
  } cases[] = {
      // 20 check points 150 ms apart: 3 s, past the 2 s without progress.
      {L"Growing", {L"--checkpoints", L"20", L"--interval", L"150"}, true, 2900, 60000},
      // No progress: given up once 2 s have passed without it (the time
      // includes starting the process).
      {L"Stuck", {L"--stuck-start"}, false, 2000, 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::cp::Utf8(c.name));
    ASSERT_TRUE(Install(c.name, c.args));
    // One capture for each case, so the count at the end of the loop covers a single Enable().
    kc::test::LogCapture log;
    Service service(c.name, KC::ServiceMgr::SERVICE_ALL_ACCESS);
    uint64_t start = plat::clock::Ticks();
    EXPECT_EQ(service.Enable(), c.runs);
    uint64_t took = plat::clock::Ticks() - start;
    // The lower bounds carry the test. Growing needs 20 * 150 = 3000 ms, so 2900 shows that Enable
    // outlasted one 2-second window; 2000 shows that Stuck was not given up early. The upper
    // bounds are wide because process start is included.
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    EXPECT_EQ(log.Count(L"Service could not start"), c.runs ? 0u : 1u);
  }
}

TEST_F(ServiceMgrTest, AServiceThatCannotBeOpened) {
  kc::test::LogCapture log;
  // A failed open does not throw. The object stays usable, and each later call fails with an entry
  // of its own.
  Service missing(L"Nowhere", KC::ServiceMgr::SERVICE_ALL_ACCESS);
  ExpectEntry(log, L"OpenServiceW() failed. GetLastError = 1060",
              L"KC::ServiceMgr::Impl::Service::Construct");
  EXPECT_FALSE(missing.IsEnabled());
  ExpectEntry(log, L"QueryServiceStatus() failed. GetLastError = 6",
              L"KC::ServiceMgr::Service::IsEnabled");
  // The failed open left no manager handle either.
  EXPECT_FALSE(missing.Enable());
  // Enable opens the service again. Error 6, the invalid handle code, instead of 1060 shows that
  // this went through a manager handle that no longer exists.
  ExpectEntry(log, L"OpenServiceW() failed. GetLastError = 6", L"KC::ServiceMgr::Service::Enable");
  EXPECT_FALSE(missing.Disable(true));
  ExpectEntry(log, L"QueryServiceStatus() failed. GetLastError = 6",
              L"KC::ServiceMgr::Service::Disable");

  plat::test::FailNext("svc.OpenSCManager", 5);
  Service noManager(L"Nowhere", KC::ServiceMgr::SERVICE_QUERY_STATUS);
  ExpectEntry(log, L"OpenSCManager() failed. GetLastError = 5",
              L"KC::ServiceMgr::Impl::Service::Construct");
  // Still the one entry from `missing`: without a manager the constructor does not go on to open
  // the service, which would have logged 1060 a second time.
  EXPECT_EQ(log.Count(L"OpenServiceW() failed. GetLastError = 1060"), 1u);
}

TEST_F(ServiceMgrTest, WithoutElevationOnlyTheStateCanBeRead) {
  ASSERT_TRUE(Install(L"Guarded"));
  SetElevated(false);
  kc::test::LogCapture log;
  Service full(L"Guarded", KC::ServiceMgr::SERVICE_ALL_ACCESS);
  ExpectEntry(log, L"OpenServiceW() failed. GetLastError = 5",
              L"KC::ServiceMgr::Impl::Service::Construct");
  EXPECT_FALSE(full.Enable());
  EXPECT_EQ(State(L"Guarded"), svc::SERVICE_STOPPED);

  Service query(L"Guarded", KC::ServiceMgr::SERVICE_QUERY_STATUS);
  EXPECT_FALSE(query.IsEnabled());
  // Shows that false came from a successful query of a stopped service; a refused query would have
  // logged a QueryServiceStatus() failure instead.
  EXPECT_EQ(log.Count(L"Unexpected error"), 1u);
}

TEST_F(ServiceMgrTest, DisableAStoppedServiceSendsNothing) {
  ASSERT_TRUE(Install(L"Idle"));
  kc::test::LogCapture log;
  Service service(L"Idle", KC::ServiceMgr::SERVICE_ALL_ACCESS);
  uint64_t start = plat::clock::Ticks();
  EXPECT_TRUE(service.Disable(true));
  // Below two seconds, so an already stopped service costs no long wait.
  EXPECT_LT(plat::clock::Ticks() - start, 2000u);
  EXPECT_TRUE(log.Entries().empty());
}

TEST_F(ServiceMgrTest, DisableStopsDependentsFirst) {
  ASSERT_TRUE(Install(L"Base"));
  ASSERT_TRUE(Install(L"Middle", {}, {L"Base"}));
  ASSERT_TRUE(Install(L"Top", {}, {L"Middle"}));
  // Starting Top brings up Middle and Base too, as the next check confirms for Base.
  ASSERT_TRUE(Service(L"Top", KC::ServiceMgr::SERVICE_ALL_ACCESS).Enable());
  ASSERT_EQ(State(L"Base"), svc::SERVICE_RUNNING);

  kc::test::LogCapture log;
  Service base(L"Base", KC::ServiceMgr::SERVICE_ALL_ACCESS);
  // Without its dependents the manager refuses the stop.
  EXPECT_FALSE(base.Disable(false));
  ExpectEntry(log, L"ControlService() failed. GetLastError = 1051",
              L"KC::ServiceMgr::Service::Disable");
  EXPECT_EQ(State(L"Base"), svc::SERVICE_RUNNING);

  EXPECT_TRUE(base.Disable(true));
  ExpectEntry(log, L"Service Base stopped successfully.", L"KC::ServiceMgr::Service::Disable");
  for (const wchar_t* name : {L"Base", L"Middle", L"Top"})
    EXPECT_EQ(State(name), svc::SERVICE_STOPPED) << plat::cp::Utf8(name);
  // The stop controls reached the programs, each dependent before what it
  // depends on (the services share one log).
  int top = LogIndex("control 1 Top");
  int middle = LogIndex("control 1 Middle");
  int bottom = LogIndex("control 1 Base");
  // LogIndex gives -1 for a line that is absent, which would pass as "earlier". With top at 0 or
  // above, the two comparisons that follow also prove that the other lines exist.
  ASSERT_GE(top, 0);
  EXPECT_LT(top, middle);
  EXPECT_LT(middle, bottom);
  // Each had stopped before the next heard its control.
  EXPECT_LT(LogIndex("stopped Top"), middle);
  EXPECT_LT(LogIndex("stopped Middle"), bottom);
}

TEST_F(ServiceMgrTest, StopsThatDoNotEnd) {
  ASSERT_TRUE(Install(L"Stubborn", {L"--no-stop"}));
  ASSERT_TRUE(Service(L"Stubborn", KC::ServiceMgr::SERVICE_ALL_ACCESS).Enable());
  kc::test::LogCapture log;
  Service service(L"Stubborn", KC::ServiceMgr::SERVICE_ALL_ACCESS);
  uint64_t start = plat::clock::Ticks();
  EXPECT_FALSE(service.Disable(false));
  uint64_t took = plat::clock::Ticks() - start;
  // Disable gives the service 10 seconds; the margin up to 16 covers the work around the wait.
  EXPECT_GE(took, 10000u);
  EXPECT_LT(took, 16000u);
  ExpectEntry(log, L"Timeout reached", L"KC::ServiceMgr::Service::Disable");
  // The control did arrive, so the failure is a timeout and not a refused stop.
  EXPECT_TRUE(Logged("control 1 Stubborn"));
  // Now it is found stopping: the wait of step 2 with its own message.
  EXPECT_FALSE(service.Disable(false));
  ExpectEntry(log, L"Timeout reached. Could not stop service.",
              L"KC::ServiceMgr::Service::Disable");
  // Giving up leaves the service as it was, still stopping.
  EXPECT_EQ(State(L"Stubborn"), svc::SERVICE_STOP_PENDING);
}

TEST_F(ServiceMgrTest, ADependentThatDoesNotStop) {
  ASSERT_TRUE(Install(L"Base"));
  ASSERT_TRUE(Install(L"Stubborn", {L"--no-stop"}, {L"Base"}));
  ASSERT_TRUE(Service(L"Stubborn", KC::ServiceMgr::SERVICE_ALL_ACCESS).Enable());
  kc::test::LogCapture log;
  Service base(L"Base", KC::ServiceMgr::SERVICE_ALL_ACCESS);
  EXPECT_FALSE(base.Disable(true));
  ExpectEntry(log, L"Timeout reached", L"KC::ServiceMgr::Service::Disable");
  // The timeout on the dependent ends the whole call before Base is stopped.
  EXPECT_EQ(State(L"Base"), svc::SERVICE_RUNNING);
}

TEST_F(ServiceMgrTest, FailuresOfTheStopPath) {
  ASSERT_TRUE(Install(L"Base"));
  ASSERT_TRUE(Install(L"Dep", {}, {L"Base"}));
  ASSERT_TRUE(Service(L"Dep", KC::ServiceMgr::SERVICE_ALL_ACCESS).Enable());
  kc::test::LogCapture log;

  // A handle opened only for queries cannot stop.
  Service query(L"Base", KC::ServiceMgr::SERVICE_QUERY_STATUS);
  // Query rights are enough for the status check that comes first, so the failure shows up only at
  // the control.
  EXPECT_FALSE(query.Disable(false));
  ExpectEntry(log, L"ControlService() failed. GetLastError = 5",
              L"KC::ServiceMgr::Service::Disable");
  // Nor list the dependents.
  EXPECT_FALSE(query.Disable(true));
  ExpectEntry(log, L"EnumDependentServices() failed. GetLastError = 5",
              L"KC::ServiceMgr::Service::Disable");

  Service base(L"Base", KC::ServiceMgr::SERVICE_ALL_ACCESS);
  // The injected failure is meant for the status query inside Disable. State() makes the same
  // query, so calling it between these two lines would use the failure up.
  plat::test::FailNext("svc.QueryServiceStatus", 6);
  EXPECT_FALSE(base.Disable(true));
  EXPECT_EQ(log.Count(L"QueryServiceStatus() failed. GetLastError = 6"), 1u);
  plat::test::FailNext("svc.EnumDependentServices", 8);
  EXPECT_FALSE(base.Disable(true));
  EXPECT_EQ(log.Count(L"EnumDependentServices() failed. GetLastError = 8"), 1u);
  EXPECT_EQ(State(L"Base"), svc::SERVICE_RUNNING);
  EXPECT_EQ(State(L"Dep"), svc::SERVICE_RUNNING);
  // The same object succeeds once the injected failures are spent, so neither failure harmed its
  // handles.
  EXPECT_TRUE(base.Disable(true));
}

TEST_F(ServiceMgrTest, AnInterruptedStopEndsItsWait) {
  ASSERT_TRUE(Install(L"Stubborn", {L"--no-stop"}));
  ASSERT_TRUE(Service(L"Stubborn", KC::ServiceMgr::SERVICE_ALL_ACCESS).Enable());
  plat::test::UseManualClock();  // the stop's wait ends only by the interrupt
  // Written by the worker and read only after join(), so it needs no lock.
  bool interrupted = false;
  // The exception has to be caught here to be seen: boost::thread ends quietly on
  // thread_interrupted and would not pass it to join().
  boost::thread worker([&] {
    try {
      Service(L"Stubborn", KC::ServiceMgr::SERVICE_ALL_ACCESS).Disable(false);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  // Waits until the stop control has taken effect, so that the interrupt does not hit the worker
  // before the stop has begun.
  ASSERT_TRUE(WaitUntil([&] { return State(L"Stubborn") == svc::SERVICE_STOP_PENDING; }));
  worker.interrupt();
  worker.join();
  EXPECT_TRUE(interrupted);
}
