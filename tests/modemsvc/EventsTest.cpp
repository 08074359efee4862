// Events of the modem service to registered clients: the values, one call
// per delivery with its events in order, every port in turn, and the bounds
// that keep one client from stalling the others.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "modemsvc/Events.h"
#include "platform/clock/Clock.h"
#include "platform/config/FamilyKey.h"
#include "tests/modemsvc/EventSink.h"
#include "tests/support/Support.h"

namespace {

using Mobile::EventPorts;
using namespace kc::test::modemsvc;
namespace Event = Mobile::Event;

class EventsTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(plat::test::WriteFamilyKey(kFamilyKey));
    // Clients that answer are never given up on, however loaded the machine.
    ports.SetDeliveryTimeout(kPatientMs);
  }
  // Real time at the tests' time scale of 1/1000: 100 s.
  static constexpr uint64_t kPatientMs = 100'000'000;
  EventPorts ports;

  // A sink on a port above `port`: it is delivered to after that port.
  static std::unique_ptr<EventSink> SinkAbove(uint16_t port) {
    std::vector<std::unique_ptr<EventSink>> tried;
    for (int i = 0; i < 100; ++i) {
      tried.push_back(std::make_unique<EventSink>());
      if (tried.back()->Port() > port) return std::move(tried.back());
    }
    ADD_FAILURE() << "no port above " << port;
    return std::move(tried.back());
  }
};

TEST_F(EventsTest, ValuesHaveTheirShapes) {
  struct Case {
    KC::CFlashValue value;
    std::wstring xml;
  } cases[] = {
      {Event::Make(L"NetworkEvent", L"Change"),
       L"<object><property id=\"Id\"><string>Change</string></property>"
       L"<property id=\"Type\"><string>NetworkEvent</string></property></object>"},
      {Event::Sms(L"SendResponse", true),
       L"<object><property id=\"Id\"><string>SendResponse</string></property>"
       L"<property id=\"SendResult\"><true/></property>"
       L"<property id=\"Type\"><string>SmsEvent</string></property></object>"},
      {Event::NewSms(),
       L"<object><property id=\"Id\"><string>NewSms</string></property>"
       L"<property id=\"Type\"><string>SmsEvent</string></property></object>"},
      {Event::Signal(),
       L"<object><property id=\"Type\"><string>SignalEvent</string></property>"
       L"</object>"},
      {Event::DebugText(L"AT+CSQ <ok> & \"done\""),
       L"<object><property id=\"Text\"><string>AT+CSQ &lt;ok&gt; &amp; &quot;done&quot;"
       L"</string></property><property id=\"Type\"><string>OutputDebugString</string>"
       L"</property></object>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.GetXML(), c.xml);
}

TEST_F(EventsTest, PortsAreASetOfTcpPorts) {
  EXPECT_TRUE(ports.Register(5000));
  EXPECT_TRUE(ports.Register(4000));
  EXPECT_TRUE(ports.Register(5000));
  for (int32_t bad : {0, -1, 65536, 70000}) EXPECT_FALSE(ports.Register(bad)) << bad;
  EXPECT_EQ(ports.Ports(), (std::vector<uint16_t>{4000, 5000}));
  ports.Deregister(4000);
  ports.Deregister(4001);
  EXPECT_EQ(ports.Ports(), (std::vector<uint16_t>{5000}));
}

TEST_F(EventsTest, EveryClientGetsEveryCallInOrder) {
  EventSink a, b;
  ports.Send(Event::Signal());  // nobody registered: nothing happens
  ASSERT_TRUE(ports.Register(a.Port()));
  ASSERT_TRUE(ports.Register(b.Port()));
  ASSERT_TRUE(ports.Register(a.Port()));  // one entry, one delivery

  ports.Send(Event::Make(L"DeviceEvent", L"Connecting"));
  ports.Send({Event::Make(L"NetworkEvent", L"Change"), Event::NewSms(), Event::Signal()});
  ports.Send(Event::Make(L"DeviceEvent", L"Connection"));
  ports.Send(std::vector<KC::CFlashValue>{});  // no call at all

  for (EventSink* sink : {&a, &b}) {
    ASSERT_TRUE(sink->WaitForCalls(3));
    const auto calls = sink->Calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls) EXPECT_EQ(call.Name, L"Event");
    EXPECT_EQ(calls[1].GetArgumentCount(), 3u);  // the gathered ones: one call
    EXPECT_EQ(sink->Events(), (std::vector<std::string>{"DeviceEvent/Connecting",
                                                        "NetworkEvent/Change", "SmsEvent/NewSms",
                                                        "SignalEvent", "DeviceEvent/Connection"}));
  }
  EXPECT_EQ(ports.Ports().size(), 2u);
}

TEST_F(EventsTest, ADeadPortIsDroppedAndTheOthersStillGetTheEvent) {
  EventSink a, b;
  const uint16_t dead = DeadPort();
  for (uint16_t port : {a.Port(), dead, b.Port()}) ASSERT_TRUE(ports.Register(port));

  ports.Send(Event::Make(L"DeviceEvent", L"Removal"));
  ASSERT_TRUE(a.WaitForCalls(1));
  ASSERT_TRUE(b.WaitForCalls(1));
  const auto left = ports.Ports();
  EXPECT_EQ(std::count(left.begin(), left.end(), dead), 0);
  EXPECT_EQ(left.size(), 2u);
}

// A client that takes the call and never answers costs the others the
// delivery bound once, and is dropped; registering meanwhile does not wait.
TEST_F(EventsTest, AClientThatNeverAnswersDelaysTheOthersByTheBoundOnly) {
  plat::test::UseManualClock();
  EventSink hung(/*silent=*/true);
  const auto goodSink = SinkAbove(hung.Port());
  EventSink& good = *goodSink;
  ports.SetDeliveryTimeout(EventPorts::kDeliveryTimeoutMs);
  ASSERT_TRUE(ports.Register(good.Port()));
  ASSERT_TRUE(ports.Register(hung.Port()));

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ports.Send(Event::Make(L"InternetConnectionEvent", L"ConnectingInternet"));
    sent = true;
  });
  // The delivery waits for the silent client's reply on the clock.
  ASSERT_TRUE(hung.WaitForCalls(1));
  ASSERT_TRUE(kc::test::WaitForClockWaiters(1));
  // Meanwhile the set can be changed at once.
  EventSink late;
  EXPECT_TRUE(ports.Register(late.Port()));
  ports.Deregister(late.Port());
  EXPECT_FALSE(sent);

  // Just short of the bound nothing has given up yet ...
  plat::test::AdvanceClock(EventPorts::kDeliveryTimeoutMs - 1);
  EXPECT_FALSE(sent);
  EXPECT_TRUE(good.Calls().empty());
  // ... at the bound the silent client is given up and dropped, and the
  // other client has its event.
  plat::test::AdvanceClock(1);
  ASSERT_TRUE(kc::test::WaitUntil([&] { return sent.load(); }, "delivery"));
  sender.join();
  ASSERT_TRUE(good.WaitForCalls(1));
  EXPECT_EQ(ports.Ports(), (std::vector<uint16_t>{good.Port()}));

  // The next event goes out without any wait.
  ports.Send(Event::Signal());
  ASSERT_TRUE(good.WaitForCalls(2));
  EXPECT_EQ(hung.Calls().size(), 1u);
}

}  // namespace

namespace {

// A listener that never takes the connection: the connect itself is bounded.
TEST_F(EventsTest, AClientThatTakesNoConnectionDelaysTheOthersByTheBoundOnly) {
  plat::test::UseManualClock();
  FullPort full;
  const auto goodSink = SinkAbove(full.Port());
  EventSink& good = *goodSink;
  ports.SetDeliveryTimeout(EventPorts::kDeliveryTimeoutMs);
  ASSERT_TRUE(ports.Register(good.Port()));
  ASSERT_TRUE(ports.Register(full.Port()));

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ports.Send(Event::Make(L"DeviceEvent", L"Removal"));
    sent = true;
  });
  ASSERT_TRUE(kc::test::WaitForClockWaiters(1));
  plat::test::AdvanceClock(EventPorts::kDeliveryTimeoutMs - 1);
  EXPECT_FALSE(sent);
  plat::test::AdvanceClock(1);
  ASSERT_TRUE(kc::test::WaitUntil([&] { return sent.load(); }, "delivery"));
  sender.join();
  ASSERT_TRUE(good.WaitForCalls(1));
  EXPECT_EQ(ports.Ports(), (std::vector<uint16_t>{good.Port()}));
}

}  // namespace
