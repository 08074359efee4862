// The connections folder's walk.

#include "lib/Network/ICS.h"

#include <string>
#include <vector>

#include "lib/Com/COM.h"
#include "lib/System/Exception.h"
#include "platform/core/Fault.h"
#include "platform/model/Model.h"
#include "tests/support/Support.h"

namespace {

namespace model = plat::model;
using KC::Network::ICS::Manager;
using KC::Network::ICS::NCME_DEFAULT;
using KC::Network::ICS::Properties;

// Builds a distinct GUID from n, which goes into both the first field and the last byte: G(2)
// starts with B0000002 and ends in 02. Tests use the same call to set up an adapter and to
// recognise it in the walk.
plat::Guid G(uint32_t n) {
  return plat::Guid{
      0xB0000000u + n, 0x0001, 0x4002, {0x80, 3, 4, 5, 6, 7, 8, static_cast<uint8_t>(n)}};
}

// Keeps a COM apartment open for the length of a test, because a Manager cannot be built without
// one. Tests that need connections call AddConnections themselves, so the folder starts out empty.
class ICSTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    m_com = std::make_unique<KC::COM::Init>(KC::COM::COINIT_APARTMENTTHREADED);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the apartment goes before the machine beneath it is torn down. A
    // test may have reset the pointer already, and a second reset does nothing.
    m_com.reset();
    MachineTest::TearDown();
  }

  // Three LAN adapters (the second disabled) and a dial-up connection.
  static void AddConnections() {
    // Indexed with n - 1 below, because the GUIDs count from 1. The order matters, since the tests
    // expect the walk to return connections in the order they were added.
    const wchar_t* names[] = {L"Local Area Connection", L"Local Area Connection 2",
                              L"Wireless Network Connection"};
    for (uint32_t n = 1; n <= 3; ++n) {
      model::Adapter a;
      a.guid = G(n);
      a.connectionName = names[n - 1];
      a.description = L"NIC " + std::to_wstring(n);
      a.characteristics = 0x8;
      const std::wstring id = L"PCI\\VEN_8086&DEV_10F5\\3&0&" + std::to_wstring(n);
      // A fatal assertion in a helper returns only from the helper. The calling test would go on
      // with fewer connections and fail later on its own counts.
      ASSERT_EQ(model::AddNetworkAdapter(model::MakeNetDevice(id, a.description), a), 0u);
    }
    // Disabling does not take the adapter out of the folder. The walk still returns it as the
    // second connection, with status 5 instead of 2.
    ASSERT_EQ(model::SetAdapterEnabled(G(2), false), 0u);
    model::Adapter dialup;
    // The dial-up connection has no device node, so it goes in through AddAdapter alone. Its PPP
    // type and phone medium are what the walk later reports as media type 4 with the dial-up class
    // id.
    dialup.guid = G(4);
    dialup.connectionName = L"Tarvel Mobile";
    dialup.description = L"WAN Miniport (PPP)";
    dialup.ifType = model::kIfPpp;
    dialup.mediaType = model::kMediaPhone;
    dialup.status = model::kStatusDisconnected;
    ASSERT_EQ(model::AddAdapter(dialup), 0u);
  }

  // The names of the walk's connections.
  static std::vector<std::wstring> Walk(Manager& manager) {
    std::vector<std::wstring> names;
    // Starts a new enumeration, so a walk the manager was in the middle of is dropped.
    manager.EnumConnections(NCME_DEFAULT);
    while (manager.EnumConnectionsNext()) {
      Properties properties;
      EXPECT_GE(properties.Load(*manager.GetConnection()), 0);
      // A connection without data is skipped, so a failed load shows up as a shorter list and not
      // as a null access.
      if (properties.GetData() != nullptr) names.push_back(properties.GetData()->name);
    }
    return names;
  }

  // Owned here and not by the tests, so that one of them can close the apartment early.
  std::unique_ptr<KC::COM::Init> m_com;
};

TEST_F(ICSTest, EmptyFolder) {
  Manager manager;
  // An empty folder is no error: the enumeration succeeds, and only the first step reports that
  // there is nothing.
  EXPECT_EQ(manager.EnumConnections(NCME_DEFAULT), 0);
  EXPECT_FALSE(manager.EnumConnectionsNext());
  EXPECT_EQ(manager.GetConnection(), nullptr);
}

TEST_F(ICSTest, WalkReadsEveryConnectionAndRestarts) {
  AddConnections();
  Manager manager;
  ASSERT_EQ(manager.EnumConnections(NCME_DEFAULT), 0);
  std::vector<KC::Network::ICS::NETCON_PROPERTIES> seen;
  while (manager.EnumConnectionsNext()) {
    Properties properties;
    // There is no data until Load has succeeded, hence the null check before the call.
    EXPECT_EQ(properties.GetData(), nullptr);
    ASSERT_EQ(properties.Load(*manager.GetConnection()), 0);
    // Copied out, because the Properties object ends with this pass of the loop.
    seen.push_back(*properties.GetData());
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].guidId, G(1));
  EXPECT_EQ(seen[0].name, L"Local Area Connection");
  EXPECT_EQ(seen[0].deviceName, L"NIC 1");
  EXPECT_EQ(seen[0].status, 2u);
  EXPECT_EQ(seen[0].mediaType, 3u);
  EXPECT_EQ(seen[0].characteristics, 0x8u);
  EXPECT_EQ(seen[0].clsidThisObject, plat::netcon::kClsidLanConnection);
  EXPECT_EQ(seen[0].clsidUiObject, plat::netcon::kClsidLanConnectionUi);
  EXPECT_EQ(seen[1].status, 5u);  // disabled
  EXPECT_EQ(seen[3].name, L"Tarvel Mobile");
  EXPECT_EQ(seen[3].mediaType, 4u);
  EXPECT_EQ(seen[3].clsidThisObject, plat::netcon::kClsidDialupConnection);

  // Half a walk, then a new one starts from the first connection again.
  ASSERT_EQ(manager.EnumConnections(NCME_DEFAULT), 0);
  // Two of four connections are consumed here. If the position survived, the walk below would
  // return only the last two names.
  ASSERT_TRUE(manager.EnumConnectionsNext());
  ASSERT_TRUE(manager.EnumConnectionsNext());
  EXPECT_EQ(Walk(manager),
            (std::vector<std::wstring>{L"Local Area Connection", L"Local Area Connection 2",
                                       L"Wireless Network Connection", L"Tarvel Mobile"}));
  // After the end the walk stays ended.
  EXPECT_FALSE(manager.EnumConnectionsNext());
}

TEST_F(ICSTest, StepBeforeEnumerationThrows) {
  Manager manager;
  kc::test::LogCapture log;
  try {
    // No EnumConnections came first, so there is no enumerator to step. This is a misuse that
    // throws, unlike the end of a walk, which returns false.
    manager.EnumConnectionsNext();
    FAIL() << "no exception";
  } catch (const KC::Exception& e) {
    // The exception and the log entry name different functions for the same failure, so both texts
    // are checked separately.
    EXPECT_EQ(e.GetFunction(), L"KC::Device::Impl::NetConnectionManager::EnumConnectionsNext");
    EXPECT_EQ(e.GetFile(), "..\\..\\Network\\ICS");
  }
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].description, L"pEnum has not been initialized");
  EXPECT_EQ(entries[0].location.Function, L"KC::Network::ICS::Manager::EnumConnectionsNext");
  EXPECT_EQ(entries[0].location.Filename, L"..\\..\\Network\\ICS");
  EXPECT_EQ(entries[0].severity, KC::Logging::Severity::Error);
  EXPECT_EQ(entries[0].type, KC::Logging::Type::Trace);
  EXPECT_EQ(entries[0].module, L"Core");
}

TEST_F(ICSTest, WithoutApartmentTheConstructorThrows) {
  // Closes the apartment the fixture opened, before the Manager is constructed.
  m_com.reset();
  kc::test::LogCapture log;
  try {
    Manager manager;
    FAIL() << "no exception";
  } catch (const KC::Exception& e) {
    EXPECT_EQ(e.GetFunction(), L"KC::Device::Impl::NetConnectionManager::CreateInstance");
  }
  // The code is logged as a signed decimal: -2147221008 is 0x800401F0, COM's answer when it has
  // not been initialised on the thread.
  EXPECT_EQ(log.Count(L"CoCreateInstance() failed. Return = -2147221008"), 1u);

  // An apartment of either kind will do.
  KC::COM::Init mta(KC::COM::COINIT_MULTITHREADED);
  EXPECT_NO_THROW(Manager());
}

TEST_F(ICSTest, FailuresOfTheFolder) {
  AddConnections();
  Manager manager;
  kc::test::LogCapture log;

  // The walk is refused.
  plat::test::FailNext("netcon.EnumConnections", 0x80004005u);
  try {
    manager.EnumConnections(NCME_DEFAULT);
    FAIL() << "no exception";
  } catch (const KC::Exception& e) {
    EXPECT_EQ(e.GetFunction(), L"KC::Device::Impl::NetConnectionManager::EnumConnections");
  }
  // 0x80004005 read as a signed 32-bit number is -2147467259.
  EXPECT_EQ(log.Count(L"pManager->EnumConnections() failed. Return = -2147467259"), 1u);
  // ... and no walk is left over from it.
  EXPECT_THROW(manager.EnumConnectionsNext(), KC::Exception);

  // A failing step ends the walk without a word.
  const size_t before = log.Entries().size();
  ASSERT_EQ(manager.EnumConnections(NCME_DEFAULT), 0);
  ASSERT_TRUE(manager.EnumConnectionsNext());
  // Set after the first step has succeeded, so the failure hits the second one.
  plat::test::FailNext("netcon.Next", 0x80004005u);
  EXPECT_FALSE(manager.EnumConnectionsNext());
  EXPECT_EQ(manager.GetConnection(), nullptr);
  EXPECT_EQ(log.Entries().size(), before);

  // A connection whose adapter went away during the walk.
  ASSERT_EQ(manager.EnumConnections(NCME_DEFAULT), 0);
  ASSERT_TRUE(manager.EnumConnectionsNext());
  // Removed while the walk stands on this very connection. The connection object still exists, but
  // its properties can no longer be read.
  ASSERT_EQ(model::RemoveAdapter(G(1)), 0u);
  Properties properties;
  // The inner cast makes the code negative and the outer one widens it, so the comparison also
  // holds where long has 64 bits.
  EXPECT_EQ(properties.Load(*manager.GetConnection()),
            static_cast<long>(static_cast<int32_t>(0x80070002u)));
  EXPECT_EQ(properties.GetData(), nullptr);
  ASSERT_TRUE(manager.EnumConnectionsNext());
  // The same Properties object loads again after a failure, and the walk goes on to the second
  // adapter.
  EXPECT_EQ(properties.Load(*manager.GetConnection()), 0);
  EXPECT_EQ(properties.GetData()->guidId, G(2));
}

TEST_F(ICSTest, LibraryThatDoesNotLoad) {
  AddConnections();
  kc::test::LogCapture log;
  plat::test::FailNext("netcon.LoadLibrary", 126);
  Manager manager;  // goes on without the library
  EXPECT_EQ(log.Count(L"LoadLibraryW(netshell.dll) failed. GetLastError = 126"), 1u);
  ASSERT_EQ(manager.EnumConnections(NCME_DEFAULT), 0);
  ASSERT_TRUE(manager.EnumConnectionsNext());
  KC::Network::ICS::NETCON_PROPERTIES p;
  ASSERT_EQ(manager.GetConnection()->GetProperties(p), 0);
  // The name is still there afterwards, which shows that the call left the structure alone.
  manager.FreeProperties(&p);  // nothing to release them with
  EXPECT_EQ(p.name, L"Local Area Connection");

  Manager loaded;
  // This manager got the library, as the failure was used up by the first one. It clears a
  // structure that was filled through the other manager's connection.
  loaded.FreeProperties(&p);
  EXPECT_EQ(p.name, L"");

  plat::test::FailNext("netcon.LoadLibrary", 126);
  Properties properties;
  // Properties looks up the release function itself, so the same load failure is reported here
  // under another text. Loading and reading properties still work below.
  EXPECT_EQ(log.Count(L"GetProcAddress(NcFreeNetconProperties) failed. GetLastError = 126"), 1u);
  const auto entries = log.Entries();
  EXPECT_EQ(entries.back().location.Function, L"KC::Network::ICS::Properties::Properties");
  EXPECT_EQ(properties.Load(*manager.GetConnection()), 0);
  EXPECT_EQ(properties.GetData()->name, L"Local Area Connection");
}

TEST_F(ICSTest, ConnectAndDisconnect) {
  AddConnections();
  Manager manager;
  manager.EnumConnections(NCME_DEFAULT);
  // Shared pointers keep the connections usable after the walk has moved past them.
  std::vector<std::shared_ptr<KC::Network::ICS::INetConnection>> connections;
  while (manager.EnumConnectionsNext()) connections.push_back(manager.GetConnection());
  ASSERT_EQ(connections.size(), 4u);

  KC::Network::ICS::NETCON_PROPERTIES p;
  EXPECT_EQ(connections[0]->Disconnect(), 0);
  EXPECT_EQ(connections[0]->Disconnect(), 0);  // already disabled
  ASSERT_EQ(connections[0]->GetProperties(p), 0);
  EXPECT_EQ(p.status, 5u);
  // The second adapter is the one AddConnections disabled, so this turns it on.
  EXPECT_EQ(connections[1]->Connect(), 0);
  ASSERT_EQ(connections[1]->GetProperties(p), 0);
  EXPECT_EQ(p.status, 2u);
  // A dial-up connection is not dialled from here.
  EXPECT_EQ(connections[3]->Connect(), plat::hr::kNotImplemented);

  model::Adapter a;
  // Checks the model too, so that a changed status is known to come from a changed adapter.
  ASSERT_EQ(model::GetAdapter(G(1), a), 0u);
  EXPECT_FALSE(a.effectiveEnabled);
  ASSERT_EQ(model::GetAdapter(G(2), a), 0u);
  EXPECT_TRUE(a.effectiveEnabled);
}

}  // namespace
