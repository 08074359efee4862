#pragma once
// Shared by the tests of the service manager and of KC::ServiceMgr: a machine
// with an elevated caller, the test service program, and clean-up of the
// service processes a test leaves behind.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/cp/CodePage.h"
#include "platform/svc/Service.h"
#include "platform/sys/SysInfo.h"
#include "tests/support/Support.h"

namespace kc::test {

inline std::string TestServiceProgram() {
  return std::string(KC_TEST_PROGRAM_DIR) + "/kc_test_service";
}

class ServiceMachineTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    plat::test::SetTimeScale(Scale());
    SetElevated(true);
    m_log = Machine() + "/service.log";
  }

  void TearDown() override {
    for (int pid : plat::test::ServiceProcesses()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    MachineTest::TearDown();
  }

  // The time scale of the test and of its service processes.
  virtual double Scale() const { return 0.05; }

  void SetElevated(bool elevated) {
    auto profile = plat::test::GetProfile();
    profile.elevated = elevated;
    plat::test::SetProfile(profile);
  }

  // The arguments every test service gets: its log and the time scale.
  std::vector<std::wstring> BaseArguments() const {
    return {L"--log", plat::cp::Wide(m_log), L"--scale", std::to_wstring(Scale())};
  }

  // Registers the test service program; answers whether it worked (the
  // error is the last error).
  bool Install(const std::wstring& name, std::vector<std::wstring> extra = {},
               std::vector<std::wstring> dependencies = {},
               const std::string& program = TestServiceProgram()) {
    plat::svc::ScHandle manager = plat::svc::OpenSCManager(L"", plat::svc::SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    plat::svc::ServiceConfig config;
    config.name = name;
    config.displayName = name + L" display";
    config.program = plat::cp::Wide(program);
    config.arguments = BaseArguments();
    config.arguments.insert(config.arguments.end(), extra.begin(), extra.end());
    config.dependencies = dependencies;
    plat::svc::ScHandle service =
        plat::svc::CreateService(manager, config, plat::svc::SERVICE_ALL_ACCESS);
    uint32_t error = plat::GetLastError();
    if (service) plat::svc::CloseServiceHandle(service);
    plat::svc::CloseServiceHandle(manager);
    plat::SetLastError(error);
    return service != 0;
  }

  // The lines of the services' log.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::string text = ReadBytes(m_log);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }

  bool Logged(const std::string& line) const {
    for (const auto& l : LogLines())
      if (l == line) return true;
    return false;
  }

  std::string m_log;
};

}  // namespace kc::test
