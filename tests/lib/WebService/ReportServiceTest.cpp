// The report and network-log clients against the spyne peer (retries, log
// entries, what reached the peer) and the reading of local date-time texts,
// with python's calendar.timegm as the reference.

#include "lib/WebService/ReportService.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>
#include <memory>
#include <string>
#include <vector>

#include "lib/WebService/Client.h"
#include "platform/clock/Clock.h"
#include "tests/lib/WebService/WsPeer.h"
#include "tests/support/Support.h"

namespace {

using KC::Logging::Severity;

TEST(ParseDateTimeTest, LocalTextsReadAsUtcFields) {
  // `valid` decides where the expected value comes from: Python for the good texts, 0 for the
  // others. The start of 1970 is valid and also gives 0, so the result alone cannot tell it from a
  // failure. One second earlier must give -1, and 03:14:08 on 19 January 2038 is 2147483648, one
  // more than a signed 32-bit number holds.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"2012-10-07 13:21:43", true},
      {"2012-09-01 01:00:00", true},
      {"2012-02-29 23:59:59", true},
      {"1970-01-01 00:00:00", true},
      {"1969-12-31 23:59:59", true},
      {"2038-01-19 03:14:08", true},
      {"", false},
      {"yesterday", false},
      {"2012-02-30 00:00:00", false},
      {"2011-02-29 00:00:00", false},
      {"2012-10-07", false},
      {"2012-10-07T13:21:43", false},
      {"2012-10-07 13:21:43 ", false},
      {"2012-10-07 24:00:00", false},
      {"2012-13-01 00:00:00", false},
      {"2012-10-07 13:60:00", false},
      {"2012-10-07 13:21:43.", false},
      {"12-10-07 13:21:43", false},
      {"2012-1-07 13:21:43", false},
  };
  std::string script =
      "import sys, calendar, datetime\n"
      "for t in sys.argv[1:]:\n"
      "  print(calendar.timegm(datetime.datetime.strptime(t, '%Y-%m-%d %H:%M:%S').timetuple()))\n";
  // Only valid texts go to Python, since strptime raises an error on one like "yesterday" and the
  // whole script would fail.
  std::vector<std::string> valid;
  for (const Case& c : cases)
    if (c.valid) valid.push_back(c.text);
  std::string out;
  ASSERT_EQ(0, kc::test::RunPython(script, valid, &out));
  auto reference = kc::test::Lines(out);
  ASSERT_EQ(valid.size(), reference.size());
  // Moves on only at valid cases, which keeps it in step with the shorter list of reference
  // values.
  size_t next = 0;
  for (const Case& c : cases) {
    int64_t expected = c.valid ? std::stoll(reference[next++]) : 0;
    EXPECT_EQ(expected, KSRS::ParseDateTime(kc::test::W(c.text))) << c.text;
  }
  EXPECT_EQ(1349616103, KSRS::ParseDateTime(L"2012-10-07 13:21:43"));
  // Fractions are cut off, not rounded: even .999 stays at second 43. They are checked apart
  // because the reference format has no fraction.
  EXPECT_EQ(1349616103, KSRS::ParseDateTime(L"2012-10-07 13:21:43.5"));
  EXPECT_EQ(1349616103, KSRS::ParseDateTime(L"2012-10-07 13:21:43.999"));
}

// Fixture with a peer and the address of its report service. Each test makes its own client, and
// the retry tests run it through OnManualClock() so that no real waiting is needed.
class ReportServiceTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    m_peer = std::make_unique<kc::test::WsPeer>(KC::WebService::kNamespaceRoot);
    ASSERT_TRUE(m_peer->Started()) << m_peer->Output();
    m_url = m_peer->Url("http", "/ksrs.asmx");
  }

  // Runs `call` on a worker on the manual clock, letting `waits` retry waits
  // pass; its result.
  bool OnManualClock(int waits, const std::function<bool()>& call) {
    // The clock is switched before the worker starts, so its first wait already depends on it. The
    // call needs a thread of its own because it blocks between attempts while this thread moves
    // the time on. `waits` must match the number of waits the call makes: with too few, nothing
    // would release the worker and join() would not return.
    plat::test::UseManualClock();
    bool result = false;
    boost::thread worker([&] { result = call(); });
    for (int i = 0; i < waits; ++i)
      EXPECT_TRUE(kc::test::AdvanceClockOnceWaiting(KC::WebService::kRetryWaitMs)) << i;
    worker.join();
    return result;
  }

  std::unique_ptr<kc::test::WsPeer> m_peer;
  std::string m_url;
  // Collects entries over the whole test, so counts taken late in a test include those of earlier
  // steps.
  kc::test::LogCapture m_log;
};

TEST_F(ReportServiceTest, SubmitReportSendsAndRetriesOnlyUnsentRequests) {
  m_peer->Values(R"({"SubmitReportResult": "ticket 7"})");
  KSRS::UserReportService client(m_url);
  _KSRS__SubmitReport request;
  request.type = L"system";
  request.report = L"<r>\u00e4</r>";
  _KSRS__SubmitReportResponse response;
  // Starts at -1 so that the 0 expected after success must have been written by the call.
  int error = -1;
  ASSERT_TRUE(client.SubmitReport(request, response, error));
  EXPECT_EQ(0, error);
  EXPECT_EQ(L"ticket 7", response.SubmitReportResult);
  EXPECT_EQ(
      "{\"op\": \"SubmitReport\", \"values\": {\"type\": \"system\", \"report\": "
      "\"<r>\u00e4</r>\"}}",
      m_peer->Received().back());
  // A successful SubmitReport logs nothing, unlike PostLogs, which marks its start and end.
  EXPECT_TRUE(m_log.Entries().empty());

  // A SOAP Fault: one warning, no second attempt.
  m_peer->Mode("fault Client");
  EXPECT_FALSE(client.SubmitReport(request, response, error));
  EXPECT_EQ(1, error);
  // One request from the success above and one from the fault; a retry would make it three.
  EXPECT_EQ(2u, m_peer->Requests().size());
  auto entries = m_log.Entries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(Severity::Warning, entries[0].severity);
  EXPECT_EQ(L"KSRS::UserReportService::SubmitReport", entries[0].location.Function);
  // A position of 0 means the description begins with this text; what follows is left open.
  EXPECT_EQ(0u, entries[0].description.find(
                    L"KSRSClient_.SubmitReport Error: 1 \r\nSOAP 1.2 fault: SOAP-ENV:Sender"));

  // Never sent: five attempts two seconds apart, each with "HTTP Error".
  KSRS::UserReportService unreachable("http://127.0.0.1:1/ksrs.asmx");
  // Five waits for five attempts: the last failure is followed by a wait too, before the call
  // gives up.
  EXPECT_FALSE(
      OnManualClock(5, [&] { return unreachable.SubmitReport(request, response, error); }));
  // The caller gets the number 29, while the log says "HTTP Error" in its place; codes such as 1
  // and 500 are logged as numbers.
  EXPECT_EQ(29, error);
  EXPECT_EQ(5u, m_log.Count(L"KSRSClient_.SubmitReport Error: HTTP Error \r\nError 29 fault"));
}

TEST_F(ReportServiceTest, PostLogsSucceedsAtTheThirdAttempt) {
  m_peer->Mode("drop 2");
  m_peer->Values(R"({"InformNetworkLogsResult": "2 stored"})");
  KSRS__cNetworkLog log;
  // Takes the text through the parser tested above, so the peer's reading below covers the whole
  // way from local text to the time on the wire.
  log.ConnectTime = KSRS::ParseDateTime(L"2012-10-07 13:21:43");
  log.ConnectNetworkName = L"Operator";
  KSRS__ArrayOfCNetworkLog logs;
  logs.cNetworkLog = {&log};
  _KSRS__InformNetworkLogs request;
  request.installationID = L"INST-0042";
  request.networkLogs = &logs;
  _KSRS__InformNetworkLogsResponse response;
  int error = -1;
  KSRS::MobileReport client(m_url);
  // The peer drops two requests, so there are two waits, and the third attempt succeeds without
  // another.
  EXPECT_TRUE(OnManualClock(2, [&] { return client.PostLogs(request, response, error); }));
  EXPECT_EQ(0, error);
  EXPECT_EQ(L"2 stored", response.InformNetworkLogsResult);
  auto received = m_peer->Received();
  // Just one set of values was read by the service, so the retries did not store the logs twice.
  ASSERT_EQ(1u, received.size());
  EXPECT_NE(std::string::npos, received[0].find("[\"ConnectTime\", \"2012-10-07T13:21:43+00:00\"]"))
      << received[0];
  EXPECT_NE(std::string::npos, received[0].find("[\"ConnectNetworkName\", \"Operator\"]"));
  auto entries = m_log.Entries();
  // Start, one warning for each dropped attempt, and the end, in that order.
  ASSERT_EQ(4u, entries.size());
  EXPECT_EQ(L"PostLogs Start...", entries[0].description);
  for (int i : {1, 2}) {
    EXPECT_EQ(Severity::Warning, entries[i].severity);
    EXPECT_EQ(0u, entries[i].description.find(L"KSRSClient_.InformNetworkLogs Error: HTTP Error "
                                              L"\r\nError 29 fault"))
        << i;
  }
  EXPECT_EQ(L"PostLogs Complete.", entries[3].description);
  EXPECT_EQ(L"KSRS::MobileReport::PostLogs", entries[3].location.Function);
}

TEST_F(ReportServiceTest, PostLogsGivesUpAtOnceOnAnHttpError) {
  m_peer->Mode("status 500");
  KSRS::MobileReport client(m_url);
  _KSRS__InformNetworkLogs request;
  _KSRS__InformNetworkLogsResponse response;
  int error = -1;
  // Called directly, without the manual clock, because an answer from the server, even status 500,
  // means the request was sent and is not tried again.
  EXPECT_FALSE(client.PostLogs(request, response, error));
  EXPECT_EQ(500, error);
  EXPECT_EQ(1u, m_peer->Requests().size());
  EXPECT_EQ(1u, m_log.Count(L"KSRSClient_.InformNetworkLogs Error: 500 \r\n"));
  // The closing entry is written after a failure as well, so it does not stand for success.
  EXPECT_EQ(1u, m_log.Count(L"PostLogs Complete."));
}

}  // namespace
