// The simulated service control manager with real service processes (the
// test service program), and its service side.

#include <sys/stat.h>

#include <boost/thread/thread.hpp>
#include <filesystem>

#include "platform/core/Fault.h"
#include "platform/model/Model.h"
#include "platform/shell/Folders.h"
#include "tests/platform/svc/SvcTestSupport.h"

namespace svc = plat::svc;
using kc::test::ServiceMachineTest;

namespace {

using kc::test::WaitUntil;

// Starts and controls services through handles that the helpers collect, so a test may leave at a
// failed ASSERT without closing them itself.
class SvcTest : public ServiceMachineTest {
 protected:
  // The handles are closed first, before the base class does its own clearing up.
  void TearDown() override {
    for (auto h : m_open) svc::CloseServiceHandle(h);
    ServiceMachineTest::TearDown();
  }

  // A refused open gives 0, which is returned but not stored, so tests can check for it. The
  // default right is enough to open services but not to create them.
  svc::ScHandle Manager(uint32_t access = svc::SC_MANAGER_CONNECT) {
    svc::ScHandle h = svc::OpenSCManager(L"", access);
    if (h) m_open.push_back(h);
    return h;
  }

  // Opens a manager handle of its own on each call. The default access asks for all rights and is
  // refused without elevation, so tests that run without it must name the rights to read.
  svc::ScHandle Open(const std::wstring& name, uint32_t access = svc::SERVICE_ALL_ACCESS) {
    svc::ScHandle h = svc::OpenService(Manager(), name, access);
    if (h) m_open.push_back(h);
    return h;
  }

  // A failed query is reported but does not end the test, as ASSERT cannot be used in a function
  // that returns a value.
  svc::ServiceStatusProcess Status(svc::ScHandle h) {
    svc::ServiceStatusProcess s;
    EXPECT_TRUE(svc::QueryServiceStatusEx(h, s)) << plat::GetLastError();
    return s;
  }

  bool WaitState(svc::ScHandle h, uint32_t state) {
    return WaitUntil([&] { return Status(h).status.currentState == state; });
  }

  // True means that the control was taken, not that the service has stopped: a slow service is
  // still in SERVICE_STOP_PENDING then. Use WaitState where the end matters.
  bool Stop(svc::ScHandle h) {
    svc::ServiceStatus s;
    return svc::ControlService(h, svc::SERVICE_CONTROL_STOP, s);
  }

  // Handles still to be closed by TearDown. A test that closes one itself must take it out of this
  // list.
  std::vector<svc::ScHandle> m_open;
};

bool ProcessExists(uint32_t pid) {
  // The tests' own children: a zombie counts as gone.
  std::string stat = kc::test::ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold blanks or a closing parenthesis, so
  // the last one in the line is looked for. In "12 (a) b) S 1" the state letter S then stands two
  // characters behind it. An empty read means that the process is gone.
  size_t close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

}  // namespace

TEST_F(SvcTest, StartQueryStopFollowTheProgram) {
  ASSERT_TRUE(Install(L"Alpha"));
  svc::ScHandle h = Open(L"alpha");  // names compare without regard to case
  ASSERT_NE(h, 0u);
  EXPECT_EQ(Status(h).status.currentState, svc::SERVICE_STOPPED);

  // The start can return before the service reports that it runs, hence the wait. The 3 in the log
  // line checked below counts the service's name together with the two arguments; "second arg"
  // stays one argument.
  ASSERT_TRUE(svc::StartService(h, {L"first", L"second arg"})) << plat::GetLastError();
  ASSERT_TRUE(WaitState(h, svc::SERVICE_RUNNING));
  svc::ServiceStatusProcess running = Status(h);
  EXPECT_NE(running.processId, 0u);
  EXPECT_TRUE(ProcessExists(running.processId));
  EXPECT_EQ(running.status.controlsAccepted,
            svc::SERVICE_ACCEPT_STOP | svc::SERVICE_ACCEPT_SHUTDOWN);
  // ServiceMain hears the service's name, then the arguments of the start.
  EXPECT_TRUE(Logged("main 3 Alpha first second arg"));

  // A second start is refused while it runs.
  EXPECT_FALSE(svc::StartService(h, {}));
  EXPECT_EQ(plat::GetLastError(), svc::err::kServiceAlreadyRunning);

  svc::ServiceStatus after;
  ASSERT_TRUE(svc::ControlService(h, svc::SERVICE_CONTROL_STOP, after)) << plat::GetLastError();
  EXPECT_EQ(after.currentState, svc::SERVICE_STOPPED);
  EXPECT_TRUE(Logged("control 1 Alpha"));
  // The service reports its stop before its process has ended, so the process may outlive the
  // SERVICE_STOPPED answer for a moment.
  EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(running.processId); }));
  svc::ServiceStatusProcess stopped = Status(h);
  EXPECT_EQ(stopped.status.currentState, svc::SERVICE_STOPPED);
  EXPECT_EQ(stopped.status.win32ExitCode, 0u);
  EXPECT_EQ(stopped.processId, 0u);

  // Stopping a stopped service: not active.
  EXPECT_FALSE(Stop(h));
  EXPECT_EQ(plat::GetLastError(), svc::err::kServiceNotActive);

  // It starts again.
  ASSERT_TRUE(svc::StartService(h, {}));
  ASSERT_TRUE(WaitState(h, svc::SERVICE_RUNNING));
  // A different process id shows that a new process was started.
  EXPECT_NE(Status(h).processId, running.processId);
  ASSERT_TRUE(Stop(h));
}

TEST_F(SvcTest, ControlsTheServiceDoesNotTake) {
  ASSERT_TRUE(Install(L"Alpha"));
  svc::ScHandle h = Open(L"Alpha");
  ASSERT_TRUE(svc::StartService(h, {}));
  ASSERT_TRUE(WaitState(h, svc::SERVICE_RUNNING));
  svc::ServiceStatus s;
  // Not accepted by the service's status.
  EXPECT_FALSE(svc::ControlService(h, svc::SERVICE_CONTROL_PAUSE, s));
  // The test program accepts only stop and shutdown, so a pause is refused on the strength of its
  // reported status.
  EXPECT_EQ(plat::GetLastError(), svc::err::kInvalidServiceControl);
  // Not a control a caller may send.
  EXPECT_FALSE(svc::ControlService(h, svc::SERVICE_CONTROL_DEVICEEVENT, s));
  EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidParameter);
  // Reaches the handler, whose answer is the result.
  EXPECT_FALSE(svc::ControlService(h, 200, s));
  EXPECT_EQ(plat::GetLastError(), 120u);
  EXPECT_TRUE(Logged("control 200 Alpha"));
  // Interrogating works although it is not among the accepted controls that the service reports.
  EXPECT_TRUE(svc::ControlService(h, svc::SERVICE_CONTROL_INTERROGATE, s));
  EXPECT_EQ(s.currentState, svc::SERVICE_RUNNING);
  ASSERT_TRUE(Stop(h));
}

TEST_F(SvcTest, DependenciesStartFirstAndStopLast) {
  ASSERT_TRUE(Install(L"Base"));
  // The dependency is written in lower case and still finds Base, as service names compare without
  // regard to case.
  ASSERT_TRUE(Install(L"Middle", {}, {L"base"}));
  ASSERT_TRUE(Install(L"Top", {}, {L"Middle"}));
  svc::ScHandle base = Open(L"Base");
  svc::ScHandle middle = Open(L"Middle");
  svc::ScHandle top = Open(L"Top");

  // One call starts the whole chain and waits for the lower two to run, so their states are
  // checked directly. Only Top may still be starting when it returns.
  ASSERT_TRUE(svc::StartService(top, {})) << plat::GetLastError();
  // What it depends on runs before it starts.
  EXPECT_EQ(Status(base).status.currentState, svc::SERVICE_RUNNING);
  EXPECT_EQ(Status(middle).status.currentState, svc::SERVICE_RUNNING);
  ASSERT_TRUE(WaitState(top, svc::SERVICE_RUNNING));
  auto lines = LogLines();
  ASSERT_GE(lines.size(), 3u);
  // Services started as dependencies get no arguments, so the count is 1, for the name alone.
  EXPECT_EQ(lines[0], "main 1 Base");

  // A service with running dependents does not stop.
  EXPECT_FALSE(Stop(base));
  EXPECT_EQ(plat::GetLastError(), svc::err::kDependentServicesRunning);

  // The dependents, a dependent before what it depends on; the buffer size
  // protocol first.
  std::vector<svc::EnumServiceStatus> list;
  uint32_t needed = 0;
  EXPECT_FALSE(svc::EnumDependentServices(base, svc::SERVICE_ACTIVE, 0, list, needed));
  EXPECT_EQ(plat::GetLastError(), plat::err::kMoreData);
  // Two entries of 36 bytes with their names and display names in UTF-16.
  EXPECT_EQ(needed, 2 * 36 + 2 * (4 + 12 + 7 + 15));
  ASSERT_TRUE(svc::EnumDependentServices(base, svc::SERVICE_ACTIVE, needed, list, needed));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].serviceName, L"Top");
  EXPECT_EQ(list[1].serviceName, L"Middle");
  EXPECT_EQ(list[1].displayName, L"Middle display");
  EXPECT_EQ(list[0].status.currentState, svc::SERVICE_RUNNING);

  // Top has to go first, because Middle cannot stop while its own dependent runs.
  ASSERT_TRUE(Stop(top));
  ASSERT_TRUE(Stop(middle));
  // With no running dependents nothing has to fit, so a buffer size of 0 succeeds this time.
  ASSERT_TRUE(svc::EnumDependentServices(base, svc::SERVICE_ACTIVE, 0, list, needed));
  EXPECT_TRUE(list.empty());
  // Both are listed as inactive now, and 1000 bytes are more than the 148 they need.
  ASSERT_TRUE(svc::EnumDependentServices(base, svc::SERVICE_INACTIVE, 1000, list, needed));
  EXPECT_EQ(list.size(), 2u);
  ASSERT_TRUE(Stop(base));
}

TEST_F(SvcTest, DependencyProblemsFailTheStart) {
  ASSERT_TRUE(Install(L"Orphan", {}, {L"Missing"}));
  // Installing with an unknown dependency is allowed. The missing service is noticed only when the
  // start looks for it.
  EXPECT_FALSE(svc::StartService(Open(L"Orphan"), {}));
  EXPECT_EQ(plat::GetLastError(), svc::err::kServiceDependencyDeleted);

  // A dependency whose program ends before it connects.
  ASSERT_TRUE(Install(L"Broken", {L"--exit-early"}));
  ASSERT_TRUE(Install(L"User", {}, {L"Broken"}));
  EXPECT_FALSE(svc::StartService(Open(L"User"), {}));
  EXPECT_EQ(plat::GetLastError(), svc::err::kServiceDependencyFail);
  EXPECT_EQ(Status(Open(L"User")).status.currentState, svc::SERVICE_STOPPED);

  // A cycle cannot be made.
  svc::ServiceConfigChange change;
  // The flag marks the dependency list as part of the change.
  change.changeDependencies = true;
  // User already depends on Broken, so this would close a ring. It is refused when the record is
  // changed, not at a later start.
  change.dependencies = {L"User"};
  EXPECT_FALSE(svc::ChangeServiceConfig(Open(L"Broken"), change));
  EXPECT_EQ(plat::GetLastError(), svc::err::kCircularDependency);
}

TEST_F(SvcTest, AProgramThatEndsBeforeConnectingFailsItsStart) {
  ASSERT_TRUE(Install(L"Early", {L"--exit-early"}));
  svc::ScHandle h = Open(L"Early");
  EXPECT_FALSE(svc::StartService(h, {}));
  // Two numbers describe the same failure: the caller gets a timeout error, while the service's
  // status keeps kProcessAborted as its exit code.
  EXPECT_EQ(plat::GetLastError(), svc::err::kServiceRequestTimeout);
  svc::ServiceStatus s = Status(h).status;
  EXPECT_EQ(s.currentState, svc::SERVICE_STOPPED);
  EXPECT_EQ(s.win32ExitCode, svc::err::kProcessAborted);
}

TEST_F(SvcTest, AKilledServiceShowsAsStopped) {
  ASSERT_TRUE(Install(L"Victim"));
  svc::ScHandle h = Open(L"Victim");
  ASSERT_TRUE(svc::StartService(h, {}));
  ASSERT_TRUE(WaitState(h, svc::SERVICE_RUNNING));
  uint32_t pid = Status(h).processId;
  // SIGKILL cannot be caught, so the program has no chance to report its stop. The manager must
  // notice the end of the process by itself and fill in the exit code.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(WaitState(h, svc::SERVICE_STOPPED));
  svc::ServiceStatusProcess s = Status(h);
  EXPECT_EQ(s.status.win32ExitCode, svc::err::kProcessAborted);
  EXPECT_EQ(s.processId, 0u);
  EXPECT_FALSE(Stop(h));
  EXPECT_EQ(plat::GetLastError(), svc::err::kServiceNotActive);
  // It can be started again.
  ASSERT_TRUE(svc::StartService(h, {}));
  ASSERT_TRUE(WaitState(h, svc::SERVICE_RUNNING));
  ASSERT_TRUE(Stop(h));
}

TEST_F(SvcTest, StopPendingRefusesFurtherControls) {
  // The delay is long enough for the stop control to return while the service is still on its way
  // down, which gives the test time to send a second one.
  ASSERT_TRUE(Install(L"Slow", {L"--stop-delay", L"2000"}));
  svc::ScHandle h = Open(L"Slow");
  ASSERT_TRUE(svc::StartService(h, {}));
  ASSERT_TRUE(WaitState(h, svc::SERVICE_RUNNING));
  svc::ServiceStatus s;
  ASSERT_TRUE(svc::ControlService(h, svc::SERVICE_CONTROL_STOP, s));
  EXPECT_EQ(s.currentState, svc::SERVICE_STOP_PENDING);
  EXPECT_EQ(s.checkPoint, 1u);
  // The first stop is still being worked on. A service in this state takes no further control, and
  // the error differs from the one for a stopped service.
  EXPECT_FALSE(svc::ControlService(h, svc::SERVICE_CONTROL_STOP, s));
  EXPECT_EQ(plat::GetLastError(), svc::err::kServiceCannotAcceptCtrl);
  EXPECT_TRUE(WaitState(h, svc::SERVICE_STOPPED));
  EXPECT_TRUE(Logged("stopped Slow"));
}

TEST_F(SvcTest, RightsNeedElevation) {
  ASSERT_TRUE(Install(L"Guarded"));
  // The service is installed before this line because registering needs elevation too, as the end
  // of the test shows.
  SetElevated(false);
  EXPECT_EQ(svc::OpenSCManager(L"", svc::SC_MANAGER_CREATE_SERVICE), 0u);
  EXPECT_EQ(plat::GetLastError(), plat::err::kAccessDenied);
  // All access includes the right to create services, so it is refused as a whole and not cut down
  // to what would be allowed.
  EXPECT_EQ(svc::OpenSCManager(L"", svc::SC_MANAGER_ALL_ACCESS), 0u);
  svc::ScHandle manager = Manager();
  ASSERT_NE(manager, 0u);
  EXPECT_EQ(svc::OpenService(manager, L"Guarded", svc::SERVICE_ALL_ACCESS), 0u);
  EXPECT_EQ(plat::GetLastError(), plat::err::kAccessDenied);
  EXPECT_EQ(svc::OpenService(manager, L"Guarded", svc::SERVICE_START), 0u);
  EXPECT_EQ(plat::GetLastError(), plat::err::kAccessDenied);
  // Reading is open to everyone.
  svc::ScHandle query = Open(L"Guarded", svc::SERVICE_QUERY_STATUS | svc::SERVICE_QUERY_CONFIG);
  // The handle carries only the two reading rights. The checks below use it to show that a start
  // or stop is judged by the rights of the handle.
  ASSERT_NE(query, 0u);
  EXPECT_EQ(Status(query).status.currentState, svc::SERVICE_STOPPED);
  svc::ServiceConfig config;
  ASSERT_TRUE(svc::QueryServiceConfig(query, config));
  EXPECT_EQ(config.displayName, L"Guarded display");
  // A handle without the right cannot start or stop.
  EXPECT_FALSE(svc::StartService(query, {}));
  EXPECT_EQ(plat::GetLastError(), plat::err::kAccessDenied);
  EXPECT_FALSE(Stop(query));
  EXPECT_EQ(plat::GetLastError(), plat::err::kAccessDenied);
  // A manager handle without CREATE_SERVICE cannot register.
  svc::ServiceConfig c;
  c.name = L"Other";
  c.program = plat::cp::Wide(kc::test::TestServiceProgram());
  EXPECT_EQ(svc::CreateService(manager, c, svc::SERVICE_QUERY_STATUS), 0u);
  EXPECT_EQ(plat::GetLastError(), plat::err::kAccessDenied);
  EXPECT_FALSE(Install(L"Other"));
  EXPECT_EQ(plat::GetLastError(), plat::err::kAccessDenied);
}

TEST_F(SvcTest, OnlyTheFamilysProgramsCanBeRegistered) {
  namespace fs = std::filesystem;
  std::wstring folder;
  ASSERT_EQ(plat::shell::GetFolderPath(plat::shell::CSIDL_PROGRAM_FILESX86, folder), 0);
  const std::string programFiles = plat::cp::Utf8(folder) + "/Pru";
  fs::create_directories(programFiles);
  const std::string installed = programFiles + "/kc_test_service";
  fs::copy_file(kc::test::TestServiceProgram(), installed);
  const std::string foreignCopy = Machine() + "/kc_test_service";
  fs::copy_file(kc::test::TestServiceProgram(), foreignCopy);
  // The link lies in an allowed folder but leads out of it, so the program must be judged by where
  // the path ends.
  const std::string link = programFiles + "/sleep";
  fs::create_symlink("/bin/sleep", link);
  // The same program in the same folder as the accepted copy. Only its mode, made writable for
  // everybody, sets it apart.
  const std::string writable = programFiles + "/writable";
  fs::copy_file(kc::test::TestServiceProgram(), writable);
  ::chmod(writable.c_str(), 0777);

  // The DotDot path begins with the allowed folder but climbs three levels up from it, so
  // comparing the beginning of the text would not be enough. Relative differs from the others in
  // its error: it is a bad parameter, not a denied program.
  struct Case {
    const char* name;
    std::string program;
    uint32_t error;  // 0: accepted
  } cases[] = {
      {"BuildBin", kc::test::TestServiceProgram(), 0},
      {"ProgramFiles", installed, 0},
      {"Foreign", "/bin/sleep", plat::err::kAccessDenied},
      {"CopyElsewhere", foreignCopy, plat::err::kAccessDenied},
      {"LinkOut", link, plat::err::kAccessDenied},
      {"Writable", writable, plat::err::kAccessDenied},
      {"DotDot", programFiles + "/../../../kc_test_service", plat::err::kAccessDenied},
      {"Relative", "kc_test_service", plat::err::kInvalidParameter},
      {"Missing", programFiles + "/none", plat::err::kFileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring name = plat::cp::Wide(c.name);
    bool ok = Install(name, {}, {}, c.program);
    EXPECT_EQ(ok, c.error == 0);
    // The last error says something about this call only if it failed, so it is not looked at for
    // accepted programs.
    if (!ok) {
      EXPECT_EQ(plat::GetLastError(), c.error);
    }
  }

  // The installed copy runs.
  svc::ScHandle h = Open(L"ProgramFiles");
  ASSERT_TRUE(svc::StartService(h, {}));
  ASSERT_TRUE(WaitState(h, svc::SERVICE_RUNNING));
  ASSERT_TRUE(Stop(h));
  // The service must be down before its program is swapped. If it still ran, the start below would
  // fail with kServiceAlreadyRunning and not reach the check of the program.
  ASSERT_TRUE(WaitState(h, svc::SERVICE_STOPPED));

  // A program swapped for a foreign one after registration is not started.
  fs::remove(installed);
  fs::create_symlink("/bin/sleep", installed);
  // The record is unchanged since registration, so the program has to be checked again at each
  // start for this to fail.
  EXPECT_FALSE(svc::StartService(h, {}));
  EXPECT_EQ(plat::GetLastError(), plat::err::kAccessDenied);
}

TEST_F(SvcTest, RecordsAndNames) {
  ASSERT_TRUE(Install(L"Named"));
  // Differs from the installed name only in case and is the same service.
  EXPECT_FALSE(Install(L"NAMED"));
  EXPECT_EQ(plat::GetLastError(), svc::err::kServiceExists);
  // "Named display" is taken as a display name.
  EXPECT_FALSE(Install(L"Named display"));
  EXPECT_EQ(plat::GetLastError(), svc::err::kDuplicateServiceName);
  // Refused as names: an empty one, both kinds of slash and a control character.
  for (const wchar_t* bad : {L"", L"a/b", L"a\\b", L"tab\there"}) {
    EXPECT_FALSE(Install(bad)) << plat::cp::Utf8(bad);
    EXPECT_EQ(plat::GetLastError(), svc::err::kInvalidName);
  }
  EXPECT_EQ(svc::OpenService(Manager(), L"Nothing", svc::SERVICE_QUERY_STATUS), 0u);
  EXPECT_EQ(plat::GetLastError(), svc::err::kServiceDoesNotExist);

  svc::ScHandle h = Open(L"Named");
  svc::ServiceConfig config;
  ASSERT_TRUE(svc::QueryServiceConfig(h, config));
  EXPECT_EQ(config.name, L"Named");
  EXPECT_EQ(config.program, plat::cp::Wide(kc::test::TestServiceProgram()));
  EXPECT_EQ(config.arguments, BaseArguments());
  EXPECT_EQ(config.startType, svc::SERVICE_DEMAND_START);

  svc::ServiceConfigChange change;
  change.startType = svc::SERVICE_DISABLED;
  ASSERT_TRUE(svc::ChangeServiceConfig(h, change));
  EXPECT_FALSE(svc::StartService(h, {}));
  EXPECT_EQ(plat::GetLastError(), svc::err::kServiceDisabled);
  // Boot start is refused as a setting, unlike SERVICE_DISABLED above, which is accepted and only
  // makes later starts fail.
  change.startType = svc::SERVICE_BOOT_START;
  EXPECT_FALSE(svc::ChangeServiceConfig(h, change));
  EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidParameter);

  EXPECT_TRUE(svc::CloseServiceHandle(h));
  // Taken out because the handle is closed already. Otherwise TearDown would close it a second
  // time, and the next check shows that this is an invalid handle.
  m_open.erase(std::find(m_open.begin(), m_open.end(), h));
  EXPECT_FALSE(svc::CloseServiceHandle(h));
  EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidHandle);
  svc::ServiceStatus s;
  EXPECT_FALSE(svc::QueryServiceStatus(h, s));
  EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidHandle);
}

TEST_F(SvcTest, ARecordOthersMayWriteIsIgnored) {
  ASSERT_TRUE(Install(L"Planted"));
  // The file is named after the service in lower case, although it was installed as "Planted".
  std::string record = Machine() + "/services/planted.ini";
  ASSERT_EQ(::chmod(record.c_str(), 0666), 0);
  // A record that others may write is treated as if the service did not exist, not as an access
  // error.
  EXPECT_EQ(svc::OpenService(Manager(), L"Planted", svc::SERVICE_QUERY_STATUS), 0u);
  EXPECT_EQ(plat::GetLastError(), svc::err::kServiceDoesNotExist);
  ASSERT_EQ(::chmod(record.c_str(), 0600), 0);
  // With the mode put back the service is found again, so the record had been passed over and not
  // removed.
  EXPECT_NE(Open(L"Planted", svc::SERVICE_QUERY_STATUS), 0u);
}

TEST_F(SvcTest, DeleteWaitsForTheServiceToStop) {
  ASSERT_TRUE(Install(L"Doomed"));
  svc::ScHandle h = Open(L"Doomed");
  ASSERT_TRUE(svc::StartService(h, {}));
  ASSERT_TRUE(WaitState(h, svc::SERVICE_RUNNING));
  // While the service runs the call only marks it, so it succeeds once, a second call is refused,
  // and the service can still be opened and stopped.
  ASSERT_TRUE(svc::DeleteService(h));
  EXPECT_FALSE(svc::DeleteService(h));
  EXPECT_EQ(plat::GetLastError(), svc::err::kServiceMarkedForDelete);
  EXPECT_NE(Open(L"Doomed", svc::SERVICE_QUERY_STATUS), 0u);
  ASSERT_TRUE(Stop(h));
  ASSERT_TRUE(WaitState(h, svc::SERVICE_STOPPED));
  // The service is gone as soon as it has stopped, although h and the query handle opened above
  // are still open.
  EXPECT_EQ(svc::OpenService(Manager(), L"Doomed", svc::SERVICE_QUERY_STATUS), 0u);
  EXPECT_EQ(plat::GetLastError(), svc::err::kServiceDoesNotExist);
  // The name is free again.
  EXPECT_TRUE(Install(L"Doomed"));
  EXPECT_EQ(Status(Open(L"Doomed")).status.currentState, svc::SERVICE_STOPPED);
}

TEST_F(SvcTest, DeviceEventsReachServicesThatAskForThem) {
  ASSERT_TRUE(Install(L"Listener", {L"--devices"}));
  ASSERT_TRUE(Install(L"Deaf"));
  svc::ScHandle listener = Open(L"Listener");
  svc::ScHandle deaf = Open(L"Deaf");
  ASSERT_TRUE(svc::StartService(listener, {}));
  ASSERT_TRUE(svc::StartService(deaf, {}));
  ASSERT_TRUE(WaitState(listener, svc::SERVICE_RUNNING));
  ASSERT_TRUE(WaitState(deaf, svc::SERVICE_RUNNING));

  plat::Guid cdrom{0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
  const std::wstring name = L"\\\\?\\USBSTOR#CdRom&Ven_HUAWEI&Prod_Mass_Storage#1";
  // The result counts the services that were reached. Both run, but only Listener was started with
  // --devices, so it is 1 and not 2.
  EXPECT_EQ(svc::BroadcastDeviceInterfaceEvent(svc::DBT_DEVICEARRIVAL, cdrom, name), 1);
  // The event data: class, name and the size of the Windows record.
  EXPECT_TRUE(Logged("device 32768 53F56308 " + plat::cp::Utf8(name) + " " +
                     std::to_string(32 + 2 * name.size())));
  ASSERT_TRUE(Stop(listener));
  ASSERT_TRUE(WaitState(listener, svc::SERVICE_STOPPED));
  // Deaf still runs, so the 0 shows that the stopped Listener is no longer counted.
  EXPECT_EQ(svc::BroadcastDeviceInterfaceEvent(svc::DBT_DEVICEARRIVAL, cdrom, name), 0);
  ASSERT_TRUE(Stop(deaf));
}

TEST_F(SvcTest, TheMachineModelsDeviceChangesReachServicesThatAskForThem) {
  ASSERT_TRUE(Install(L"Listener", {L"--devices"}));
  svc::ScHandle listener = Open(L"Listener");
  ASSERT_TRUE(svc::StartService(listener, {}));
  ASSERT_TRUE(WaitState(listener, svc::SERVICE_RUNNING));

  const std::wstring id = L"USBSTOR\\CDROM&VEN_HUAWEI&PROD_MASS_STORAGE&REV_2.31\\7&1&0";
  ASSERT_EQ(plat::model::AddDevice(plat::model::MakeCdrom(id, L"CD-ROM Drive")), 0u);
  plat::model::Device node;
  ASSERT_EQ(plat::model::GetDevice(id, node), 0u);
  ASSERT_EQ(node.interfaces.size(), 1u);
  const std::string path = plat::cp::Utf8(node.interfaces[0].path);
  // The size follows from the path that the model made for the device: 32 bytes and two for each
  // character, so a path of 50 characters gives 132.
  const std::string size = std::to_string(32 + 2 * node.interfaces[0].path.size());
  // Arrival, removal (unplugged) and arrival again (plugged in), in order.
  ASSERT_EQ(plat::model::SetDevicePresent(id, false), 0u);
  ASSERT_EQ(plat::model::SetDevicePresent(id, true), 0u);
  const std::vector<std::string> expected = {"device 32768 53F56308 " + path + " " + size,
                                             "device 32772 53F56308 " + path + " " + size,
                                             "device 32768 53F56308 " + path + " " + size};
  // The log also holds lines for the start and the controls, so only those beginning with "device
  // " are kept, in their order.
  auto deviceLines = [&] {
    std::vector<std::string> lines;
    for (const auto& l : LogLines())
      if (l.rfind("device ", 0) == 0) lines.push_back(l);
    return lines;
  };
  // The events arrive some time after the model calls return. Waiting for at least three lets a
  // surplus event show up in the exact comparison below, where waiting for exactly three could run
  // out.
  ASSERT_TRUE(WaitUntil([&] { return deviceLines().size() >= 3; }, "device events"));
  EXPECT_EQ(deviceLines(), expected);

  // Stopped, it hears nothing more.
  ASSERT_TRUE(Stop(listener));
  ASSERT_TRUE(WaitState(listener, svc::SERVICE_STOPPED));
  ASSERT_EQ(plat::model::SetDevicePresent(id, false), 0u);
  // Compared only after the service has stopped, so no process is left that could still write a
  // late line.
  EXPECT_EQ(deviceLines(), expected);

  // The status reports of the run, in order.
  std::vector<uint32_t> states;
  for (const auto& r : plat::test::StatusReports(L"listener")) states.push_back(r.currentState);
  // The test program reports each stage itself, so the list holds the pending states too, which a
  // look at the current status could miss.
  EXPECT_EQ(states, (std::vector<uint32_t>{svc::SERVICE_START_PENDING, svc::SERVICE_RUNNING,
                                           svc::SERVICE_STOP_PENDING, svc::SERVICE_STOPPED}));
}

TEST_F(SvcTest, AProgramStartedByHandRunsWithoutTheManager) {
  std::string out;
  // Run straight from the shell, the program has no manager to connect to, and both of its calls
  // report 0 with error 1063.
  ASSERT_EQ(kc::test::Run(kc::test::ShellQuote(kc::test::TestServiceProgram()) + " -run", &out), 0);
  EXPECT_EQ(out, "dispatcher 0 1063 handler 0 1063\n");

  // Claiming to be a service without the manager's lock does not work either.
  ASSERT_TRUE(Install(L"Claimed"));
  // The variables name an installed service, but descriptor 0 is just the standard input and not
  // the manager's lock, so the output must be the same as without them.
  ASSERT_EQ(kc::test::Run("KC_SERVICE_NAME=Claimed KC_SERVICE_LOCK_FD=0 " +
                              kc::test::ShellQuote(kc::test::TestServiceProgram()) + " -run",
                          &out),
            0);
  EXPECT_EQ(out, "dispatcher 0 1063 handler 0 1063\n");
}

TEST_F(SvcTest, SystemServicesOfTheScene) {
  // This service belongs to the scene and is not installed with the test program. The last
  // argument makes it run from the start.
  plat::test::SetSystemService(L"Wlansvc", L"WLAN AutoConfig", true);
  SetElevated(false);
  svc::ScHandle query = Open(L"WLANSVC", svc::SERVICE_QUERY_STATUS);
  ASSERT_NE(query, 0u);
  EXPECT_EQ(Status(query).status.currentState, svc::SERVICE_RUNNING);
  // The query handle was opened without elevation and stays in use, while stopping and starting
  // need a second handle with more rights.
  SetElevated(true);
  svc::ScHandle h = Open(L"Wlansvc");
  ASSERT_TRUE(Stop(h));
  // The new state is expected at once, without WaitState, through a handle other than the one that
  // gave the order.
  EXPECT_EQ(Status(query).status.currentState, svc::SERVICE_STOPPED);
  ASSERT_TRUE(svc::StartService(h, {}));
  EXPECT_EQ(Status(query).status.currentState, svc::SERVICE_RUNNING);
}

TEST_F(SvcTest, WaitingForADependencyCanBeInterrupted) {
  ASSERT_TRUE(Install(L"Stuck", {L"--stuck-start"}));
  ASSERT_TRUE(Install(L"Waiter", {}, {L"Stuck"}));
  // Opened before the thread starts, so the thread never touches m_open, which this one goes on
  // filling without a lock.
  svc::ScHandle h = Open(L"Waiter");
  bool interrupted = false;
  boost::thread t([&] {
    // The interruption arrives as an exception inside StartService. It is caught here so that the
    // test can tell it from a start that simply returned.
    try {
      svc::StartService(h, {});
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  svc::ScHandle stuck = Open(L"Stuck", svc::SERVICE_QUERY_STATUS);
  // Makes sure that the start of Stuck is under way and its program has been entered, so the
  // interruption meets a start that is held up by the dependency.
  ASSERT_TRUE(WaitUntil([&] {
    return Status(stuck).status.currentState == svc::SERVICE_START_PENDING &&
           Logged("main 1 Stuck");
  }));
  t.interrupt();
  // The flag is an ordinary bool, so it may be read only after the thread has ended.
  t.join();
  EXPECT_TRUE(interrupted);
  // The interrupted start must leave Waiter as it was, not in a pending state.
  EXPECT_EQ(Status(Open(L"Waiter", svc::SERVICE_QUERY_STATUS)).status.currentState,
            svc::SERVICE_STOPPED);
}

TEST_F(SvcTest, FaultsOfTheManager) {
  ASSERT_TRUE(Install(L"Faulty"));
  svc::ScHandle h = Open(L"Faulty");
  // The fault is used up by one call. The start fails with the given number and, as the last check
  // shows, leaves the service stopped.
  plat::test::FailNext("svc.StartService", 1053);
  EXPECT_FALSE(svc::StartService(h, {}));
  EXPECT_EQ(plat::GetLastError(), 1053u);
  plat::test::FailNext("svc.QueryServiceStatus", 6);
  svc::ServiceStatus s;
  EXPECT_FALSE(svc::QueryServiceStatus(h, s));
  EXPECT_EQ(plat::GetLastError(), 6u);
  // This query succeeds again, so the fault above did not outlast its one call.
  EXPECT_EQ(Status(h).status.currentState, svc::SERVICE_STOPPED);
}
